"""The server's peak resident size under a flood without any login, each
figure against the idle figure of the same run.

Run by bench/burst/run-inside against the real executable, after
burst_bench.py, on the same server. Before each flood the peak (VmHWM) is
reset through /proc/PID/clear_refs, and a sampler reads VmRSS every 5 ms
meanwhile, so each peak is that flood's own. The floods, one after the other:
four simultaneous API bodies of 64 MiB with no token on 127.0.0.1:8080 (read
whole: the local listener's limit is 64 MiB) and on the bridge listener
(refused with 413 from their header), then 1,000 connections that send half
a request header and wait, on each listener (the bridge's keeps 32 of one
address and closes the others at once).
"""
import socket
import threading
import time

from proc_status import Peak, arguments, print_peaks, status_kib

LOOPBACK = ("127.0.0.1", 8080)
BRIDGE = ("10.199.0.1", 8081)
BODY = 64 * 1024 * 1024


def body_without_token(addr):
    """Sends one 64 MiB body; the response's status line (or what ended it)."""
    try:
        with socket.create_connection(addr, timeout=120) as s:
            s.sendall(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % BODY)
            piece = b"x" * (1 << 20)
            try:
                for _ in range(BODY // len(piece)):
                    s.sendall(piece)
            except (BrokenPipeError, ConnectionResetError):
                pass
            return s.recv(4096).split(b"\r\n", 1)[0].decode()
    except OSError as e:
        return repr(e)


def bodies(addr, count=4):
    results = [None] * count

    def one(i):
        results[i] = body_without_token(addr)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(300)
    return results


def half_open(addr, count):
    """`count` connections that each send half a header; (connections, how many the server kept)."""
    held = []
    for _ in range(count):
        try:
            s = socket.create_connection(addr, timeout=10)
            s.sendall(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Le")
            held.append(s)
        except OSError:
            break
    time.sleep(1)
    kept = 0
    for s in held:
        s.setblocking(False)
        try:
            kept += s.recv(1) != b""
        except BlockingIOError:
            kept += 1
        except OSError:
            pass
    return held, kept


def main(args):
    time.sleep(args.idle_seconds)
    idle = status_kib(args.pid, "VmRSS")
    rows = []
    for name, addr in (("127.0.0.1:8080", LOOPBACK), ("bridge :8081", BRIDGE)):
        peak = Peak(args.pid)
        results = bodies(addr)
        rows.append((f"4 bodies of 64 MiB, no token, {name}", peak.stop(), status_kib(args.pid, "VmRSS"),
                     ", ".join(sorted(set(results)))))
    for name, addr in (("127.0.0.1:8080", LOOPBACK), ("bridge :8081", BRIDGE)):
        peak = Peak(args.pid)
        held, kept = half_open(addr, args.half_open)
        during = status_kib(args.pid, "VmRSS")
        for s in held:
            s.close()
        rows.append((f"{args.half_open} half-open connections, {name}", peak.stop(), during,
                     f"{kept} kept open"))
        time.sleep(1)

    print_peaks("flood", "flood", idle, rows)


if __name__ == "__main__":
    p = arguments(password=False)
    p.add_argument("--half-open", type=int, default=1000)
    main(p.parse_args())
