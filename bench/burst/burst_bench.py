"""A "ping"'s latency and the server's peak resident size during bursts.

Run by bench/burst/run-inside against the real executable on 127.0.0.1:8080.
Baseline: the same connection's pings while nothing else runs, measured in
the same run. Then a burst of LOGINS simultaneous logins, FRAMES frames one
byte past 64 KiB and FRAMES frames of 64 MiB from connections without a login
(each refused: closed with 1009), and FRAMES simultaneous "ping" frames of 64
MiB from logged-in connections, each while the connection keeps pinging.
Resident sizes from /proc/PID/status: VmRSS now and VmHWM (the peak so far).
"""
import asyncio
import statistics
import time

import burst_support
from proc_status import arguments, status_kib


def figures(latencies):
    ms = sorted(x * 1000 for x in latencies)
    p99 = ms[min(len(ms) - 1, int(len(ms) * 0.99))]
    return statistics.median(ms), p99, ms[-1]


async def main(args):
    password = open(args.password_file).read().strip("\n")
    watcher, reply = await burst_support.login(password)
    assert reply["status"] == "success", reply

    idle = burst_support.Pinger(watcher, pause=0.01).start()
    await asyncio.sleep(args.idle_seconds)
    baseline = await idle.stop()
    rows = [("idle", len(baseline), *figures(baseline), 0.0)]
    peaks = [("idle", status_kib(args.pid, "VmRSS"), status_kib(args.pid, "VmHWM"))]

    def answered(r):
        return r == "success" or (isinstance(r, dict) and r.get("status") == "success")

    def too_big(r):
        return r == 1009

    def refused(r):
        # A 64 MiB frame may still be going out when the hub closes: then the
        # close frame can be lost to the reset.
        return r == 1009 or (isinstance(r, str) and any(w in r for w in ("Reset", "BrokenPipe", "IncompleteRead")))

    small = 64 * 1024 + 1
    bursts = (
        (f"{args.logins} simultaneous logins", lambda: burst_support.login_burst(password, args.logins), answered),
        (f"{args.frames} frames of 64 KiB + 1, no login", lambda: burst_support.frames_before_login(args.frames, small),
         too_big),
        (f"{args.frames} frames of 64 MiB, no login",
         lambda: burst_support.frames_before_login(args.frames, burst_support.LARGEST_FRAME), refused),
        (f"{args.frames} simultaneous 64 MiB frames", lambda: burst_support.largest_frames(args.frames, password),
         answered),
    )
    for name, burst, expected in bursts:
        pinger = burst_support.Pinger(watcher, pause=0.01).start()
        start = time.monotonic()
        results = await burst()
        took = time.monotonic() - start
        latencies = await pinger.stop()
        bad = [r for r in results if not expected(r)]
        assert not bad and not pinger.failures, (bad[:3], pinger.failures[:3])
        rows.append((name, len(latencies), *figures(latencies), took))
        peaks.append((f"after {name}", status_kib(args.pid, "VmRSS"), status_kib(args.pid, "VmHWM")))
    await watcher.close()

    base_median = rows[0][2]
    print(f"burst benchmark: {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}")
    print(f"{'during':34} {'pings':>6} {'median ms':>10} {'p99 ms':>8} {'max ms':>8} {'x idle':>7} {'burst s':>8}")
    for name, n, median, p99, worst, took in rows:
        print(f"{name:34} {n:6d} {median:10.2f} {p99:8.2f} {worst:8.2f} {median / base_median:7.2f} {took:8.2f}")
    print(f"{'resident size':34} {'now MiB':>10} {'peak MiB':>10}")
    for name, rss, hwm in peaks:
        print(f"{name:34} {rss / 1024:10.0f} {hwm / 1024:10.0f}")


if __name__ == "__main__":
    p = arguments()
    p.add_argument("--logins", type=int, default=1000)
    p.add_argument("--frames", type=int, default=4)
    asyncio.run(main(p.parse_args()))
