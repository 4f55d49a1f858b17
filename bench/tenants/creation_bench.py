"""Tenant creation through the console on the real LXD, Apache, iptables and
MariaDB + Kamailio, against LXD's own container launch, measured in one run.

Run by bench/tenants/run-inside (inside tests/sandbox/run, with the peers up,
the tenant image imported and the server listening on 127.0.0.1:8080).

- One creation: "create-container" sent to its completion push (the body:
  container made, limited and started, first configuration, SIP rows, site and
  Apache reload, firewall rebuild, facts, add-on row, key pushed), the median
  of RUNS, each started more than 5 s after the last reload of Kamailio's
  dispatcher, then again right after a removal (which waits out the rest of
  Kamailio's 5 s between two reloads); each tenant is removed again
  afterwards (its removal is timed too).
  Baseline: `lxc launch` of the same image with the same memory limit (LXD
  alone making and starting a container), the median of RUNS.
- QUEUED creations sent at once: the time from the first request to the last
  completion, against QUEUED times the single creation's median; meanwhile a
  second connection, from a process of its own, asks "containers" every
  50 ms, whose latency is set against the same requests on the idle server
  before the creations and after them with the queued tenants stored.
"""
import argparse
import asyncio
import json
import multiprocessing
import os
import statistics
import subprocess
import time

import websockets

URL = "ws://127.0.0.1:8080/"
# Kamailio's shortest time between two reloads of its dispatcher (its stock
# reload_delta).
RELOAD_WINDOW_S = 5
LXC_ENV = dict(os.environ, LXD_CONF="/run/lxd-sandbox/client")


class Console:
    def __init__(self, ws):
        self.ws = ws
        self.next_id = 0
        self.replies = {}
        self.completed = {}
        self.failed = {}
        self.pushes = asyncio.Queue()
        self.reader = asyncio.ensure_future(self._read())

    @classmethod
    async def login(cls, password):
        ws = await websockets.connect(URL, max_size=None)
        await ws.recv()  # the greeting
        c = cls(ws)
        reply = await c.ask("authenticate", username="admin", password=password)
        assert reply["status"] == "success", reply
        return c

    async def _read(self):
        async for text in self.ws:
            m = json.loads(text)
            now = time.monotonic()
            if "message_id" in m:
                self.replies[m["message_id"]].set_result(m)
            elif m.get("status") == "completed":
                self.completed[m["task_id"]] = now
            elif m.get("event") == "error":
                self.failed[m["data"]["task_id"]] = m["data"]["reason"]

    async def ask(self, action, **members):
        self.next_id += 1
        future = asyncio.get_running_loop().create_future()
        self.replies[self.next_id] = future
        await self.ws.send(json.dumps({"action": action, "message_id": self.next_id, **members}))
        return await asyncio.wait_for(future, 600)

    async def until_done(self, task_ids, timeout=1800):
        deadline = time.monotonic() + timeout
        while not all(t in self.completed or t in self.failed for t in task_ids):
            if time.monotonic() > deadline:
                raise TimeoutError("tasks did not end")
            await asyncio.sleep(0.01)
        failures = {t: self.failed[t] for t in task_ids if t in self.failed}
        if failures:
            raise RuntimeError(f"tasks failed: {failures}")
        return max(self.completed[t] for t in task_ids)


def request(name, image):
    return {"item": {"name": name, "image": image, "diskspace": 4, "memory": 0.5, "cpu": 0.5},
            "services": [{"name": "SIP", "internal_port": 5060}],
            "whitelist": [{"address": "198.51.100.7", "description": "office", "enabled": [True]}],
            "apps": {"extensions": 20}}


async def create_one(c, name, image):
    """Seconds from "create-container" to its completion push."""
    start = time.monotonic()
    reply = await c.ask("create-container", **request(name, image))
    assert reply["status"] == "pending", reply
    return await c.until_done([reply["task_id"]]) - start


async def remove_only_tenant(c):
    """Seconds from "remove-container" of the one stored tenant to its completion push."""
    tid = (await c.ask("containers"))["data"][0]["uuid"]
    start = time.monotonic()
    reply = await c.ask("remove-container", uuid=tid)
    return await c.until_done([reply["task_id"]]) - start


def launch_baseline(image, runs):
    times = []
    for i in range(runs):
        name = f"bench-launch{i}"
        start = time.monotonic()
        subprocess.run(["lxc", "launch", image, name, "-c", "limits.memory=512MiB"], env=LXC_ENV, check=True,
                       capture_output=True, timeout=300)
        times.append(time.monotonic() - start)
        subprocess.run(["lxc", "delete", "--force", name], env=LXC_ENV, check=True, capture_output=True, timeout=300)
    return times


async def idle_listings(c, count=100):
    """The latencies of COUNT listings sent one after the other."""
    out = []
    for _ in range(count):
        start = time.monotonic()
        assert (await c.ask("containers"))["status"] == "success"
        out.append(time.monotonic() - start)
    return out


async def listing_latencies(c, stop, every=0.05):
    """Each listing's (time sent, latency)."""
    out = []
    while not stop.is_set():
        start = time.monotonic()
        reply = await c.ask("containers")
        assert reply["status"] == "success", reply
        out.append((start, time.monotonic() - start))
        await asyncio.sleep(every)
    return out


def summary(times_s):
    ms = sorted(t * 1000 for t in times_s)
    p95 = ms[min(len(ms) - 1, int(len(ms) * 0.95))]
    return statistics.median(ms), p95, ms[-1]


async def main(args):
    admin = await Console.login(args.password)
    watcher = await Console.login(args.password)

    # The idle server's listing.
    idle = await idle_listings(watcher)

    launch = launch_baseline(args.image, args.runs)

    single, after_removal, removal = [], [], []
    for i in range(args.runs):
        # Kamailio refuses a dispatcher reload within 5 s of the last one, and a
        # removal reloads it: a creation started later than that is measured
        # alone, one started at once also waits out the rest of the window.
        await asyncio.sleep(RELOAD_WINDOW_S + 1)
        single.append(await create_one(admin, f"bench-one{i}", args.image))
        removal.append(await remove_only_tenant(admin))
        after_removal.append(await create_one(admin, f"bench-next{i}", args.image))
        removal.append(await remove_only_tenant(admin))

    launch_med, single_med = statistics.median(launch), statistics.median(single)
    next_med = statistics.median(after_removal)
    print(f"tenant creation through the console, {args.runs} runs each, Release build")
    print(f"  one creation (median), more than {RELOAD_WINDOW_S} s after the last reload: {single_med:.2f} s "
          f"({', '.join(f'{t:.2f}' for t in single)}); "
          f"lxc launch alone {launch_med:.2f} s ({', '.join(f'{t:.2f}' for t in launch)}); "
          f"ratio {single_med / launch_med:.2f}")
    print(f"  one creation (median) right after a removal: {next_med:.2f} s "
          f"({', '.join(f'{t:.2f}' for t in after_removal)}); ratio {next_med / launch_med:.2f}")
    print(f"  one removal (median): {statistics.median(removal):.2f} s", flush=True)
    if args.queued > 0:
        await queued_run(args, admin, watcher, idle, single_med)
    for c in (admin, watcher):
        await c.ws.close()


def list_in_own_process(password, ready, stop, results):
    """The listings during the queued creations, from a process of their own:
    in the driver's event loop they would also wait for its reading of the
    creations' pushes and replies."""
    async def run():
        c = await Console.login(password)
        ready.set()
        timed = await listing_latencies(c, stop)
        await c.ws.close()
        return timed
    results.put(asyncio.run(run()))


async def queued_run(args, admin, watcher, idle, single_med):
    loop = asyncio.get_running_loop()
    spawn = multiprocessing.get_context("spawn")
    stop, ready, results = spawn.Event(), spawn.Event(), spawn.Queue()
    # A daemon: a failed run does not wait for it.
    lister = spawn.Process(target=list_in_own_process, args=(args.password, ready, stop, results), daemon=True)
    lister.start()
    await loop.run_in_executor(None, ready.wait)
    await asyncio.sleep(0.5)
    start = time.monotonic()
    tasks, checks = [], []
    for i in range(args.queued):
        sent = time.monotonic()
        reply = await admin.ask("create-container", **request(f"bench-q{i:02d}", args.image))
        assert reply["status"] == "pending", reply
        checks.append(time.monotonic() - sent)
        tasks.append(reply["task_id"])
    # Until here the requests' checks ran (each with the capacity check);
    # afterwards only the queued bodies.
    checked = time.monotonic()
    checks_took = checked - start
    queued_total = await admin.until_done(tasks) - start
    stop.set()
    timed = await loop.run_in_executor(None, results.get)
    lister.join()
    busy = [t for _, t in timed]
    if args.samples:
        # Each listing's send time as seconds of the day (local time, as
        # strace -tt prints them) and its latency, for bench/tenants/steps.py.
        offset = time.time() - time.monotonic()
        with open(args.samples, "w") as f:
            for at, took in timed:
                local = time.localtime(at + offset)
                of_day = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec + (at + offset) % 1
                f.write(f"{of_day:.6f} {took:.6f}\n")
    during_checks = [t for at, t in timed if at < checked]
    after_checks = [t for at, t in timed if at >= checked]

    # A listing's cost grows with the tenants it lists: the same requests again
    # with every queued tenant stored and nothing running.
    idle_full = await idle_listings(watcher)
    listed = (await admin.ask("containers"))["data"]
    start = time.monotonic()
    removals = [(await admin.ask("remove-container", uuid=t["uuid"]))["task_id"] for t in listed]
    removed_total = await admin.until_done(removals) - start

    print(f"  {args.queued} creations sent at once: last completion after {queued_total:.1f} s; "
          f"{args.queued} x one creation {args.queued * single_med:.1f} s; "
          f"ratio {queued_total / (args.queued * single_med):.2f}")
    i_med, i_p95, i_max = summary(idle)
    f_med, f_p95, f_max = summary(idle_full)
    b_med, b_p95, b_max = summary(busy)
    print(f"  \"containers\" latency, idle ({len(idle)} requests): median {i_med:.1f} ms, p95 {i_p95:.1f} ms, "
          f"max {i_max:.1f} ms")
    print(f"  \"containers\" latency, idle with the {len(listed)} tenants stored ({len(idle_full)} requests): "
          f"median {f_med:.1f} ms, p95 {f_p95:.1f} ms, max {f_max:.1f} ms")
    print(f"  \"containers\" latency during the {args.queued} creations ({len(busy)} requests): median {b_med:.1f} ms, "
          f"p95 {b_p95:.1f} ms, max {b_max:.1f} ms; median ratio {b_med / i_med:.2f}, "
          f"p95 against the idle server with the tenants {b_p95 / f_p95:.2f}")
    c_med, c_p95, c_max = summary(checks)
    print(f"  the {args.queued} \"create-container\" replies (the requests' checks), sent one after the other: "
          f"median {c_med:.1f} ms, max {c_max:.1f} ms, all within {checks_took:.2f} s")
    for label, part in (("while those requests were checked", during_checks),
                        ("after them, while only the bodies ran", after_checks)):
        if part:
            p_med, p_p95, p_max = summary(part)
            print(f"  \"containers\" {label} ({len(part)} requests): median {p_med:.1f} ms, "
                  f"p95 {p_p95:.1f} ms, max {p_max:.1f} ms")
    print(f"  {len(removals)} removals sent at once: last completion after {removed_total:.1f} s")


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--password-file", required=True)
    p.add_argument("--image", required=True)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--queued", type=int, default=20)
    p.add_argument("--samples", help="write each listing's time and latency during the queued creations here")
    a = p.parse_args()
    a.password = open(a.password_file).read().strip("\n")
    asyncio.run(main(a))
