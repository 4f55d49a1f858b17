"""The soak run: many logged-in console connections and integration API clients
against the running server for a fixed time, every failure counted, and the
server's resident size and open descriptors before, during and after.

Run by bench/soak/run-inside (inside tests/sandbox/run, the Release server
listening on 127.0.0.1:8080 with its real peers). Everything goes to loopback;
every loop ends at the run's deadline and every wait has a time limit.

Console connections (CONNECTIONS, default 1,000): each logs in (most as
"admin", a tenth as one of a few resellers) and then, until the deadline,
sends one read after the other (a random pick of the reads its role may make:
the probe at set-up keeps the ones that answer "success") with a short random
pause. One more "operator" connection makes the writes meanwhile: the demo
tenant stopped and started again (each step pushes its events and completion
to every System Owner connection), a settings write ("set") and the DID
routes replaced (one tenant's pattern; at most one dial plan rebuild per
REBUILD_SECONDS, as Kamailio refuses a reload within 5 s of the last).
Every System Owner connection must receive exactly the pushes the operator
received; a missed push is an error.

Integration API clients (API_CLIENTS, default 64): each logs in with
"authenticate" and then asks "version", "status" and "tenants" in turn. This
part runs only when the endpoint answers "version" with its API version; until
then it is reported as skipped.

Errors: a reply other than the expected one, a request unanswered within
REQUEST_TIMEOUT seconds, a connection that closes or fails, an "error" push,
a missed push, an HTTP failure.
"""
import argparse
import asyncio
import collections
import json
import multiprocessing
import os
import random
import sys
import time
import urllib.request

import aiohttp
import websockets

WS_URL = "ws://127.0.0.1:8080/"
API_URL = "http://127.0.0.1:8080/"
REQUEST_TIMEOUT = 60
RESELLERS = 4
RESELLER_PASSWORD = "Soak-Reseller-Pass-71"

# The reads a console makes; the probe keeps those each role may make.
def console_reads(tenant):
    reads = [("ping", {}), ("version", {}), ("containers", {}), ("search", {"query": "demo"}),
             ("settings", {}), ("whitelist-services", {}), ("host-whitelist", {}), ("did-routing", {}),
             ("events", {"amount": 20}), ("resource-plans", {}), ("resellers", {}), ("apps", {}),
             ("auth-settings", {}), ("radius-servers", {}), ("profile", {}), ("images", {})]
    if tenant:
        reads += [("container", {"uuid": tenant}), ("container-did-routing", {"uuid": tenant})]
    return reads


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def figures(pid):
    return {"rss_kib": rss_kib(pid), "fds": descriptors(pid), "threads": threads(pid)}


class Console:
    """One console connection: a reader task files replies by message id and
    counts pushes (those after `counting` is set)."""

    def __init__(self, ws, errors):
        self.ws = ws
        self.errors = errors
        self.next_id = 0
        self.waiting = {}
        self.pushes = 0
        self.counting = False
        self.push_log = []  # kept only for the operator
        self.keep_pushes = False
        self.closed = False
        self.reader = asyncio.ensure_future(self._read())

    @classmethod
    async def open(cls, errors):
        ws = await asyncio.wait_for(websockets.connect(WS_URL, max_size=None, ping_interval=None,
                                                       close_timeout=5), REQUEST_TIMEOUT)
        greeting = json.loads(await asyncio.wait_for(ws.recv(), REQUEST_TIMEOUT))
        if "version" not in greeting:
            errors["greeting without version"] += 1
        return cls(ws, errors)

    async def _read(self):
        try:
            async for text in self.ws:
                m = json.loads(text)
                waiter = self.waiting.pop(m.get("message_id"), None) if "message_id" in m else None
                if waiter is not None:
                    if not waiter.done():
                        waiter.set_result(m)
                    continue
                if "message_id" in m:
                    self.errors["reply to no request"] += 1
                    continue
                if m.get("event") == "error":
                    self.errors["error push: " + str(m.get("data", {}).get("reason"))[:80]] += 1
                if self.counting:
                    self.pushes += 1
                    if self.keep_pushes:
                        self.push_log.append(m)
        except websockets.ConnectionClosed:
            pass
        finally:
            self.closed = True
            for w in self.waiting.values():
                if not w.done():
                    w.set_exception(ConnectionError("connection closed"))

    async def ask(self, action, **members):
        """The reply, or None after counting why there is none."""
        if self.closed:
            self.errors["request on a closed connection"] += 1
            return None
        self.next_id += 1
        mid = self.next_id
        waiter = asyncio.get_running_loop().create_future()
        self.waiting[mid] = waiter
        try:
            await self.ws.send(json.dumps({"action": action, "message_id": mid, **members}))
            return await asyncio.wait_for(waiter, REQUEST_TIMEOUT)
        except asyncio.TimeoutError:
            self.errors[f"{action}: no reply within {REQUEST_TIMEOUT} s"] += 1
        except (ConnectionError, websockets.ConnectionClosed, OSError) as e:
            self.errors[f"{action}: connection failed ({type(e).__name__})"] += 1
        self.waiting.pop(mid, None)
        return None

    async def close(self):
        try:
            await asyncio.wait_for(self.ws.close(), 10)
        except (asyncio.TimeoutError, OSError, websockets.WebSocketException):
            self.errors["close failed"] += 1
        self.reader.cancel()


def expect(errors, action, reply, status="success"):
    if reply is None:
        return False
    if reply.get("status") != status:
        errors[f"{action}: {reply.get('status')} {str(reply.get('message', ''))[:80]}"] += 1
        return False
    return True


async def login(errors, username, password):
    c = await Console.open(errors)
    if not expect(errors, "authenticate", await c.ask("authenticate", username=username, password=password)):
        return c, False
    return c, True


# --- one process of console connections -----------------------------------

def console_worker(index, accounts, reads_by_role, pause, go, deadline, done, out):
    """Opens `accounts` (username, password, role) connections, reports ready,
    waits for `go`, reads until `deadline`, then waits for `done` and reports."""
    asyncio.run(_console_worker(index, accounts, reads_by_role, pause, go, deadline, done, out))


async def _console_worker(index, accounts, reads_by_role, pause, go, deadline, done, out):
    errors = collections.Counter()
    conns = []
    opened = 0
    sem = asyncio.Semaphore(32)

    async def open_one(account):
        nonlocal opened
        async with sem:
            try:
                c, ok = await login(errors, account[0], account[1])
            except (OSError, asyncio.TimeoutError, websockets.WebSocketException) as e:
                errors[f"connect failed ({type(e).__name__})"] += 1
                return
            conns.append((c, account[2]))
            opened += ok

    await asyncio.gather(*(open_one(a) for a in accounts))
    out.put(("ready", index, opened))
    while not go.is_set():
        await asyncio.sleep(0.02)
    for c, _ in conns:
        c.counting = True
    end = deadline.value
    requests = collections.Counter()

    async def loop(c, role):
        reads = reads_by_role[role]
        while time.time() < end and not c.closed:
            action, members = random.choice(reads)
            if expect(errors, action, await c.ask(action, **members)):
                requests[action] += 1
            await asyncio.sleep(random.uniform(0, pause))

    await asyncio.gather(*(loop(c, role) for c, role in conns))
    while not done.is_set():
        await asyncio.sleep(0.05)
    closed_early = sum(1 for c, _ in conns if c.closed)
    if closed_early:
        errors["connections closed by the server"] += closed_early
    pushes = {"admin": [c.pushes for c, role in conns if role == "admin"],
              "reseller": [c.pushes for c, role in conns if role == "reseller"]}
    await asyncio.gather(*(c.close() for c, _ in conns))
    out.put(("result", index, {"errors": dict(errors), "requests": dict(requests), "pushes": pushes}))


# --- integration API clients ------------------------------------------------

STATES = {"idle", "waiting", "active", "completed", "cancelled", "failed", "unknown"}


def api_answers():
    """Whether the endpoint answers "version" with its API version."""
    try:
        req = urllib.request.Request(API_URL, data=b'{"action":"version"}', method="POST",
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read() or b"null") == {"apiversion": 2}
    except (OSError, ValueError):
        return False


def api_worker(clients, password, go, deadline, out):
    asyncio.run(_api_worker(clients, password, go, deadline, out))


async def _api_worker(clients, password, go, deadline, out):
    errors = collections.Counter()
    requests = collections.Counter()
    limits = aiohttp.TCPConnector(limit=clients + 4)
    timeout = aiohttp.ClientTimeout(total=REQUEST_TIMEOUT)
    async with aiohttp.ClientSession(connector=limits, timeout=timeout) as http:
        async def call(body):
            try:
                async with http.post(API_URL, json=body) as r:
                    if r.status != 200:
                        errors[f"{body['action']}: HTTP {r.status}"] += 1
                        return None
                    return json.loads(await r.read())
            except (aiohttp.ClientError, asyncio.TimeoutError, ValueError) as e:
                errors[f"{body['action']}: {type(e).__name__}"] += 1
                return None

        async def client(n):
            reply = await call({"action": "authenticate", "username": "admin", "password": password})
            if not reply or reply.get("status") != "success" or not reply.get("token"):
                errors[f"authenticate: {reply}"[:100]] += 1
                return
            token = reply["token"]
            while not go.is_set():
                await asyncio.sleep(0.02)
            turn = n
            while time.time() < deadline.value:
                action = ("version", "status", "tenants")[turn % 3]
                turn += 1
                body = {"action": action, "token": token}
                if action == "status":
                    body["task_id"] = random.randint(1, 99999)
                reply = await call(body)
                if reply is None:
                    continue
                good = (reply == {"apiversion": 2} if action == "version" else
                        reply.get("status") in STATES if action == "status" else
                        reply.get("status") == "success")
                if good:
                    requests[action] += 1
                else:
                    errors[f"{action}: {str(reply)[:80]}"] += 1

        tasks = [asyncio.ensure_future(client(n)) for n in range(clients)]
        out.put(("ready", "api", clients))
        await asyncio.gather(*tasks)
    out.put(("result", "api", {"errors": dict(errors), "requests": dict(requests)}))


# --- the operator's writes ---------------------------------------------------

async def operator(c, tenant, end, rebuild_seconds, errors, counts):
    """Writes until `end`: tenant stop/start, settings, DID routes."""
    last_rebuild = 0.0
    stopped = False
    while time.time() < end:
        if tenant:
            action = "start-container" if stopped else "stop-container"
            reply = await c.ask(action, uuid=tenant)
            if expect(errors, action, reply, "pending"):
                task = reply["task_id"]
                limit = time.time() + 120
                while time.time() < limit:
                    if any(m.get("status") == "completed" and m.get("task_id") == task for m in c.push_log):
                        counts[action] += 1
                        break
                    if any(m.get("event") == "error" and m.get("data", {}).get("task_id") == task
                           for m in c.push_log):
                        break  # counted by the reader
                    await asyncio.sleep(0.05)
                else:
                    errors[f"{action}: task {task} not completed within 120 s"] += 1
                stopped = not stopped
        if expect(errors, "set", await c.ask("set", values={"system_whitelist_notification_dismissed": stopped})):
            counts["set"] += 1
        if tenant and time.time() - last_rebuild >= rebuild_seconds:
            last_rebuild = time.time()
            routes = [{"uuid": tenant, "pattern": f"0049{random.randint(0, 9999):04d}*"}]
            if expect(errors, "update-did-routing",
                      await c.ask("update-did-routing", did_routes_enabled=True, did_routes=routes)):
                counts["update-did-routing"] += 1
        await asyncio.sleep(0.5)
    if tenant and stopped:  # leave the tenant running
        reply = await c.ask("start-container", uuid=tenant)
        if expect(errors, "start-container", reply, "pending"):
            limit = time.time() + 120
            while time.time() < limit and not any(
                    m.get("task_id") == reply["task_id"] and m.get("status") == "completed" for m in c.push_log):
                await asyncio.sleep(0.05)
            counts["start-container"] += 1


# --- set-up and the run -------------------------------------------------------

async def set_up(password):
    """Resellers made, the demo tenant found, and each role's reads probed."""
    errors = collections.Counter()
    c, ok = await login(errors, "admin", password)
    if not ok:
        raise SystemExit(f"soak: admin login failed: {dict(errors)}")
    listed = await c.ask("containers")
    tenants = (listed or {}).get("data") or []
    tenant = tenants[0]["uuid"] if tenants else ""
    have = {r["name"] for r in ((await c.ask("resellers")) or {}).get("data") or []}
    for n in range(1, RESELLERS + 1):
        name = f"soakres{n}"
        if name in have:
            continue
        reply = await c.ask("create-reseller", item={"name": name, "displayname": f"Soak Reseller {n}",
                                                     "company_name": f"Soak {n} Ltd", "password": RESELLER_PASSWORD})
        if not expect(errors, "create-reseller", reply):
            raise SystemExit(f"soak: reseller not made: {reply}")
    reseller, ok = await login(errors, "soakres1", RESELLER_PASSWORD)
    if not ok:
        raise SystemExit(f"soak: reseller login failed: {dict(errors)}")
    reads = console_reads(tenant)
    by_role = {}
    for role, conn in (("admin", c), ("reseller", reseller)):
        kept = []
        for action, members in reads:
            reply = await conn.ask(action, **members)
            if reply and reply.get("status") == "success":
                kept.append((action, members))
        by_role[role] = kept
    await c.close()
    await reseller.close()
    return tenant, by_role


def accounts_for(n, password):
    accounts = []
    for i in range(n):
        if i % 10 == 9:
            r = (i // 10) % RESELLERS + 1
            accounts.append((f"soakres{r}", RESELLER_PASSWORD, "reseller"))
        else:
            accounts.append(("admin", password, "admin"))
    return accounts


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pid", type=int, required=True, help="the server's process identifier")
    ap.add_argument("--password-file", required=True)
    ap.add_argument("--connections", type=int, default=int(os.environ.get("CONNECTIONS", 1000)))
    ap.add_argument("--api-clients", type=int, default=int(os.environ.get("API_CLIENTS", 64)))
    ap.add_argument("--seconds", type=float, default=float(os.environ.get("SOAK_SECONDS", 60)))
    ap.add_argument("--processes", type=int, default=int(os.environ.get("SOAK_PROCESSES", 4)))
    ap.add_argument("--pause", type=float, default=float(os.environ.get("SOAK_PAUSE", 0.05)),
                    help="the longest pause between two reads of one connection, in seconds")
    ap.add_argument("--idle-wait", type=float, default=float(os.environ.get("IDLE_WAIT", 60)),
                    help="seconds of idling before the idle figures (the hub's workers end after 30)")
    ap.add_argument("--rebuild-seconds", type=float, default=7.0)
    ap.add_argument("--json", help="where to write the figures as JSON")
    args = ap.parse_args()
    pid = args.pid
    password = open(args.password_file).read().strip("\n")

    tenant, reads_by_role = asyncio.run(set_up(password))
    print(f"soak: tenant for the writes: {tenant or 'none'}; reads: admin {len(reads_by_role['admin'])}, "
          f"reseller {len(reads_by_role['reseller'])}", flush=True)
    time.sleep(args.idle_wait)
    before = figures(pid)

    ctx = multiprocessing.get_context("fork")
    go, done = ctx.Event(), ctx.Event()
    deadline = ctx.Value("d", 0.0)
    out = ctx.Queue()
    accounts = accounts_for(args.connections, password)
    workers = []
    for i in range(args.processes):
        share = accounts[i::args.processes]
        p = ctx.Process(target=console_worker, args=(i, share, reads_by_role, args.pause, go, deadline, done, out))
        p.start()
        workers.append(p)
    run_api = args.api_clients > 0 and api_answers()
    if run_api:
        p = ctx.Process(target=api_worker, args=(args.api_clients, password, go, deadline, out))
        p.start()
        workers.append(p)

    opened = 0
    open_limit = time.time() + 300
    for _ in workers:
        kind, index, n = out.get(timeout=max(1, open_limit - time.time()))
        if index != "api":
            opened += n
    while_open = figures(pid)
    print(f"soak: {opened} console connections logged in"
          f"{f', {args.api_clients} API clients logged in' if run_api else ''}; running {args.seconds:.0f} s",
          flush=True)

    async def run_operator():
        errors, counts = collections.Counter(), collections.Counter()
        c, ok = await login(errors, "admin", password)
        c.keep_pushes = True
        deadline.value = time.time() + args.seconds
        c.counting = True
        go.set()
        samples = []

        async def sample():
            while time.time() < deadline.value:
                samples.append(figures(pid))
                await asyncio.sleep(1)

        sampler = asyncio.ensure_future(sample())
        await asyncio.sleep(1)  # every connection has seen `go` before the first push
        if ok:
            await operator(c, tenant, deadline.value, args.rebuild_seconds, errors, counts)
        await sampler
        await asyncio.sleep(2)  # the last pushes reach every connection
        pushes = c.pushes
        await c.close()
        return errors, counts, samples, pushes

    op_errors, op_counts, samples, reference_pushes = asyncio.run(run_operator())
    done.set()
    results = []
    for _ in workers:
        kind, index, r = out.get(timeout=120)
        results.append((index, r))
    for p in workers:
        p.join(30)
        if p.is_alive():
            p.kill()
    after_close = figures(pid)
    time.sleep(args.idle_wait)
    after = figures(pid)
    alive = os.path.exists(f"/proc/{pid}")

    errors = collections.Counter(op_errors)
    console_requests = collections.Counter()
    api_requests = collections.Counter()
    admin_pushes, reseller_pushes = [], []
    for index, r in results:
        errors.update(r["errors"])
        if index == "api":
            api_requests.update(r["requests"])
        else:
            console_requests.update(r["requests"])
            admin_pushes += r["pushes"]["admin"]
            reseller_pushes += r["pushes"]["reseller"]
    missed = sum(max(0, reference_pushes - n) for n in admin_pushes)
    if missed:
        errors["pushes missed by System Owner connections"] += missed
    if opened < args.connections:
        errors["console connections not logged in"] += args.connections - opened
    if not alive:
        errors["server ended"] += 1

    during_rss = max(s["rss_kib"] for s in samples) if samples else 0
    during_fds = max(s["fds"] for s in samples) if samples else 0
    report = {
        "connections": args.connections, "api_clients": args.api_clients if run_api else 0,
        "api_skipped": not run_api, "seconds": args.seconds,
        "console_requests": sum(console_requests.values()), "api_requests": sum(api_requests.values()),
        "operator": dict(op_counts), "pushes_per_system_owner_connection": reference_pushes,
        "pushes_min_max": [min(admin_pushes, default=0), max(admin_pushes, default=0)],
        "errors": sum(errors.values()), "error_kinds": dict(errors),
        "before": before, "all_open": while_open, "during_max": {"rss_kib": during_rss, "fds": during_fds},
        "after_close": after_close, "after": after,
    }
    mib = lambda k: f"{k / 1024:.1f} MiB"  # noqa: E731
    print(f"soak: {args.seconds:.0f} s, {args.connections} console connections "
          f"({sum(console_requests.values())} reads answered, "
          f"{sum(console_requests.values()) / args.seconds:.0f}/s), operator writes {dict(op_counts)}")
    print(f"soak: pushes per System Owner connection {reference_pushes} "
          f"(received min {report['pushes_min_max'][0]}, max {report['pushes_min_max'][1]})")
    if run_api:
        print(f"soak: {args.api_clients} API clients, {sum(api_requests.values())} requests answered "
              f"({sum(api_requests.values()) / args.seconds:.0f}/s): {dict(api_requests)}")
    else:
        print("soak: integration API clients SKIPPED: the endpoint does not answer \"version\" with its "
              "API version (not built in this tree)")
    print(f"soak: errors {report['errors']}" + (f": {dict(errors)}" if errors else ""))
    for label, f in (("before (idle)", before), ("all connections open", while_open),
                     ("during (max)", report["during_max"]), ("just after closing", after_close),
                     (f"after ({args.idle_wait:.0f} s idle)", after)):
        extra = f", {f['threads']} threads" if "threads" in f else ""
        print(f"soak: server {label}: resident {mib(f['rss_kib'])}, {f['fds']} descriptors{extra}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(report, f, indent=1)
    return 0 if report["errors"] == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
