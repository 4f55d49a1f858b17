"""The real server killed with SIGKILL in the middle of bursts of writes, then
started again on the same database, round after round, with its real peers
(LXD with the tenant test image, Apache, iptables, MariaDB + Kamailio).

Each burst runs, side by side on their own console connections: logins,
settings writes and resource plan lists, global whitelist services, the DID
routes, resellers made and removed, the RADIUS server list, API keys added and
deleted (with the administration proof the client modes send), and one tenant
operation: a creation with a whitelist, or, once the storage pool holds two
tenants, their removal. Most kills come at a random moment of the burst; every
fifth round's comes when the tenant operation's task reaches a step (the new
tenant running, its address stored, a removed tenant's row gone).

After every restart the database must hold together: SQLite's integrity
check; every tenant with its details row and with the whitelist entry,
service link and port mapping its creation asked for (the first scan after a
restart undoes a killed creation, so no tenant stays "uninitialized"); no row that names a
tenant, entry, server or owner that is gone; what the console reports from the
store's caches (users, RADIUS servers, API keys) and tables equal to the
tables read directly; and the host agrees with the store (crash_support.py:
containers, sites, forwarding rules, SIP proxy rows, API keys and key files).

A second test kills the server at chosen host steps of one tenant's tasks
(the host helper stand-in holds its call there): a creation, renaming and
resizing updates, a stop, a start and a removal; after each restart the
tenant is whole, with every stored detail it had, under one name that the
store and LXD agree on, and running when it ran before, or gone without
residue; and the settled task wrote its event row and audit record.
"""
import asyncio
import hashlib
import json
import os
import random
import signal
import sqlite3
import subprocess
import time

import pytest
import websockets

from apache_support import apache, web_front  # noqa: F401
from cli_support import KEY_PATH
from conftest import STATE_DIR
from console_support import Console as TaskConsole, wait_first_scan
from crash_support import Hold, alive, host_inconsistencies, running_helpers, wait_settled
from lxd_support import lxd  # noqa: F401
from tenant_support import DEBIAN, tenant_images  # noqa: F401

URL = "ws://127.0.0.1:8080/"
ROUNDS = int(os.environ.get("CRASH_ROUNDS", 20))
RESELLER_PASSWORD = "Crash-Reseller-Pass-27"
RADIUS_SECRET = "crash-radius-secret-27"
BASE_RULES = "*nat\n:PREROUTING ACCEPT [0:0]\nCOMMIT\n*filter\n:FORWARD ACCEPT [0:0]\nCOMMIT\n"
# The longest a round waits for anything.
STEP_TIMEOUT = 30
# The longest the first scan after a restart may take to settle what the
# killed server left (a rename back restarts a container).
SETTLE_TIMEOUT = 180


class Console:
    """A console connection that files replies by message id; pushes are dropped."""

    def __init__(self, ws):
        self.ws, self.next_id, self.waiting = ws, 0, {}
        self.reader = asyncio.ensure_future(self._read())

    @classmethod
    async def open(cls):
        ws = await asyncio.wait_for(websockets.connect(URL, max_size=None, ping_interval=None), STEP_TIMEOUT)
        await asyncio.wait_for(ws.recv(), STEP_TIMEOUT)  # the greeting
        return cls(ws)

    async def _read(self):
        try:
            async for text in self.ws:
                m = json.loads(text)
                w = self.waiting.pop(m.get("message_id"), None)
                if w is not None and not w.done():
                    w.set_result(m)
        except websockets.ConnectionClosed:
            pass
        finally:
            for w in self.waiting.values():
                if not w.done():
                    w.set_exception(ConnectionError("closed"))

    async def ask(self, action, **members):
        if self.reader.done():
            raise ConnectionError("closed")
        self.next_id += 1
        w = asyncio.get_running_loop().create_future()
        self.waiting[self.next_id] = w
        await self.ws.send(json.dumps({"action": action, "message_id": self.next_id, **members}))
        return await asyncio.wait_for(w, STEP_TIMEOUT)

    async def close(self):
        self.reader.cancel()
        try:
            await asyncio.wait_for(self.ws.close(), 5)
        except (OSError, asyncio.TimeoutError, websockets.WebSocketException):
            pass


async def logged_in(username, password):
    c = await Console.open()
    reply = await c.ask("authenticate", username=username, password=password)
    return c, reply["status"] == "success"


def sql(db, statement, args=()):
    c = sqlite3.connect(db, timeout=10)
    try:
        rows = c.execute(statement, args).fetchall()
        c.commit()
        return rows
    finally:
        c.close()


def proof():
    """A nonce and token made under the administration key, as the client modes make them."""
    key = KEY_PATH.read_bytes()
    raw = os.urandom(32)
    return {"nonce": raw.hex(), "token": hashlib.sha256(bytes(x ^ y for x, y in zip(key, raw))).hexdigest()}


# --- the checks ---------------------------------------------------------------

ORPHANS = {
    "details of no tenant": "select uuid from container_details where uuid not in (select uuid from containers)",
    "whitelist entries of no tenant":
        "select uuid from container_whitelists where container not in (select uuid from containers)",
    "service links of no entry":
        "select whitelist from whitelist_service_mappings where whitelist not in (select uuid from container_whitelists)",
    "port mappings of no tenant":
        "select external_port from network_mappings where container not in (select uuid from containers)",
    "tenant services of no tenant":
        "select uuid from whitelist_services where container != '' and container not in (select uuid from containers)",
    "add-on rows of no tenant": "select name from container_apps where container not in (select uuid from containers)",
    "DID routes of no tenant": "select pattern from did_routing where uuid not in (select uuid from containers)",
    "tenants owned by no reseller":
        "select name from containers where owner != '' and owner not in "
        "(select uuid from users where is_system_owner = 0)",
    "RADIUS attributes of no server": "select key from radius_vsas where server_id not in (select id from radius_servers)",
}


def table_inconsistencies(db):
    found = []
    check = sql(db, "PRAGMA integrity_check")
    if check != [("ok",)]:
        found.append(f"integrity_check: {check}")
    for what, statement in ORPHANS.items():
        rows = sql(db, statement)
        if rows:
            found.append(f"{what}: {rows}")
    for uuid, name in sql(db, "select uuid, name from containers where uuid not in (select uuid from container_details)"):
        found.append(f"tenant {name} without its details row")
    # Every creation of this test asks for one entry that enables SIP; once a
    # restart has settled the killed tasks no creation is under way, so no
    # tenant is "uninitialized".
    for uuid, name, status in sql(db, "select uuid, name, status from containers"):
        entries = sql(db, "select uuid from container_whitelists where container = ?", (uuid,))
        links = sql(db, "select m.service from whitelist_service_mappings m join container_whitelists w "
                        "on m.whitelist = w.uuid where w.container = ?", (uuid,))
        ports = sql(db, "select internal_port from network_mappings where container = ?", (uuid,))
        if len(entries) != 1 or len(links) != 1 or ports != [(5060,)]:
            found.append(f"tenant {name} ({status}): entries {entries}, links {links}, mapped ports {ports}")
    return found


async def cache_inconsistencies(db, password):
    """What the console reports against the tables read directly."""
    found = []
    c, ok = await logged_in("admin", password)
    assert ok, "admin login refused after a restart"

    def differ(what, reported, stored):
        if reported != stored:
            found.append(f"{what}: console {reported} != table {stored}")

    resellers = (await c.ask("resellers"))["data"]
    stored_resellers = sorted(sql(db, "select uuid, username, displayname from users where is_system_owner = 0"))
    differ("resellers", sorted((r["uuid"], r["name"], r["displayname"]) for r in resellers), stored_resellers)
    for _, username, _ in stored_resellers:
        r, ok = await logged_in(username, RESELLER_PASSWORD)
        await r.close()
        if not ok:
            found.append(f"reseller {username} is stored but cannot log in")
    radius = (await c.ask("radius-servers"))["data"]
    differ("RADIUS servers", [(s["name"], s["address"], s["authentication"]) for s in radius],
           sql(db, "select name, address, authentication from radius_servers order by id"))
    keys = (await c.ask("api_keys_list", **proof()))["data"] or []
    differ("API keys", sorted((k["Name"], k["Key"], k["Role"]) for k in keys),
           sorted(sql(db, "select name, key, role from api_keys")))
    settings = (await c.ask("settings"))["data"]["settings"]
    differ("settings", settings, dict(sql(db, "select name, value from settings where name not in "
                                             "('version', 'oidc_client_secret')")))
    services = (await c.ask("whitelist-services"))["data"]
    differ("whitelist services", sorted((s["uuid"], s["name"], s["internal_port"]) for s in services),
           sorted(sql(db, "select uuid, name, internal_port from whitelist_services where container = ''")))
    routes = (await c.ask("did-routing"))["data"] or []
    differ("DID routes", sorted((r["uuid"], r["pattern"]) for r in routes),
           sorted(sql(db, "select uuid, pattern from did_routing")))
    tenants = (await c.ask("containers"))["data"] or []
    differ("tenants", sorted((t["uuid"], t["name"], t["status"]) for t in tenants),
           sorted(sql(db, "select uuid, name, status from containers")))
    plans = (await c.ask("resource-plans"))["data"] or []
    differ("resource plans", sorted((p["uuid"], p["name"]) for p in plans),
           sorted(sql(db, "select uuid, name from resource_limits")))
    await c.close()
    return found


# --- the burst ----------------------------------------------------------------

class Burst:
    """The writers of one round; each runs until its connection dies."""

    def __init__(self, rnd, db, password, rng):
        self.round, self.db, self.password, self.rng = rnd, db, password, rng
        self.writes = 0
        self.operation = None

    async def writer(self, body):
        try:
            c, ok = await logged_in("admin", self.password)
            assert ok
            for n in range(10_000):  # bounded; the kill ends it long before
                await body(c, n)
                self.writes += 1
        except (ConnectionError, OSError, websockets.WebSocketException, asyncio.TimeoutError):
            pass  # the server was killed

    async def logins(self, _c, n):
        c, _ = await logged_in("admin" if n % 2 else self.reseller_name(), self.password if n % 2 else
                               RESELLER_PASSWORD)
        await c.close()

    def reseller_name(self):
        names = [u for (u,) in sql(self.db, "select username from users where is_system_owner = 0")]
        return names[0] if names else "admin"

    async def settings(self, c, n):
        if n % 2:
            await c.ask("set", values={"system_whitelist_notification_dismissed": bool(n % 4)})
        else:
            plans = [{"name": p, "description": "", "diskspace": 4 + i, "memory": 0.5, "cpu": 0.5}
                     for i, p in enumerate(("S", "M", "L", f"X{self.round}-{n}"))]
            await c.ask("update-resource-plans", items=plans)

    async def services(self, c, n):
        extra = [{"name": f"svc{self.round}-{n}-{i}", "internal_port": 6000 + i} for i in range(self.rng.randint(0, 3))]
        await c.ask("update-whitelist-services", services=extra)

    async def did_routes(self, c, n):
        tenants = [t for (t,) in sql(self.db, "select uuid from containers")]
        routes = [{"uuid": t, "pattern": f"00{self.round:02d}{n:04d}{i}*"} for i, t in enumerate(tenants)]
        await c.ask("update-did-routing", did_routes_enabled=bool(n % 2), did_routes=routes)
        await asyncio.sleep(0.2)

    async def resellers(self, c, n):
        if n % 2 == 0:
            await c.ask("create-reseller", item={"name": f"crash{self.round}r{n}", "displayname": f"Crash {self.round}/{n}",
                                                 "company_name": "Crash Ltd", "password": RESELLER_PASSWORD})
        else:
            stored = sql(self.db, "select uuid from users where is_system_owner = 0 order by username")
            if len(stored) > 2:
                await c.ask("remove-reseller", uuid=stored[0][0])

    async def radius(self, c, n):
        servers = [{"name": f"r{self.round}-{n}-{i}", "address": f"127.0.0.{i + 2}", "shared_secret": RADIUS_SECRET,
                    "authentication": "plain", "vsas": {"64999-1": f"t{i}"}} for i in range(1 + n % 3)]
        await c.ask("update-radius-servers", servers=servers)

    async def api_keys(self, c, n):
        name = f"crash{self.round}k{n // 2}"
        if n % 2 == 0:
            await c.ask("api_key_add", name=name, key=f"crash-key-{self.round}-{n}", role=2, **proof())
        elif n % 4 == 1:  # every other key stays
            await c.ask("api_key_del", name=name, **proof())

    async def tenants(self, c, n):
        """One tenant operation a round: a creation, or, once the storage pool
        holds two tenants, their removal."""
        if n > 0:  # the operation is queued: wait for the kill
            await asyncio.wait_for(asyncio.shield(c.reader), STEP_TIMEOUT)
            raise ConnectionError("closed")
        stored = [t for (t,) in sql(self.db, "select uuid from containers")]
        if len(stored) >= 2:
            for uuid in stored:
                self.operation = ("remove-container", (await c.ask("remove-container", uuid=uuid))["status"])
            return
        reply = await c.ask("create-container", item={"name": f"crash{self.round}", "image": DEBIAN,
                                                      "diskspace": 4, "memory": 0.5, "cpu": 0.25},
                            services=[{"name": "SIP", "internal_port": 5060}],
                            whitelist=[{"address": f"198.51.100.{self.round + 1}", "description": "office",
                                        "enabled": [True]}],
                            apps={"extensions": 10})
        self.operation = ("create-container", reply["status"])

    def bodies(self):
        return [self.logins, self.settings, self.services, self.did_routes, self.resellers, self.radius,
                self.api_keys, self.tenants]


# Steps of a tenant operation's task, as the tenant rows show them, at which a
# round may kill the server: of a creation, the new tenant's row (or the whole
# creation, its journal row gone); of a removal, the rows left.
MILESTONES = {
    "created": "select 1 from containers where name = ? and status = 'running' "
               "and not exists (select 1 from tenant_tasks)",
    "running": "select 1 from containers where name = ? and status = 'running'",
    "address": "select 1 from containers where name = ? and ip4_address != ''",
    "removed": "select 1 where (select count(*) from containers where name != ?) < 2",
}


async def kill_at(burst, pid, delay, milestone):
    """Kills after `delay` seconds, or, with a milestone, as soon as the
    round's tenant operation has reached it (within STEP_TIMEOUT)."""
    await asyncio.sleep(delay)
    if milestone:
        deadline = time.monotonic() + (SETTLE_TIMEOUT if milestone == "created" else STEP_TIMEOUT)
        while time.monotonic() < deadline and not sql(burst.db, MILESTONES[milestone], (f"crash{burst.round}",)):
            await asyncio.sleep(0.01)
    os.kill(pid, signal.SIGKILL)


async def burst_then_kill(burst, pid, delay, milestone):
    writers = [asyncio.ensure_future(burst.writer(b)) for b in burst.bodies()]
    await kill_at(burst, pid, delay, milestone)
    _, pending = await asyncio.wait(writers, timeout=STEP_TIMEOUT)
    stuck = [b.__name__ for b, w in zip(burst.bodies(), writers) if w in pending]
    for w in pending:
        w.cancel()
    assert not stuck, f"writers still running {STEP_TIMEOUT} s after the kill: {stuck}"


def settled_host_inconsistencies(db, containers, kamailio):
    """The host against the store once the scan at start-up, which runs beside
    the checks, has had a few seconds to follow what the containers report."""
    for _ in range(5):
        found = host_inconsistencies(db, containers, kamailio, "crash")
        if not found:
            break
        time.sleep(1)
    return found


@pytest.fixture
def crash_peers(tenant_images, web_front, kamailio):  # noqa: F811
    subprocess.run(["iptables-restore"], input=BASE_RULES, text=True, check=True)
    yield tenant_images
    made = [n for n in tenant_images.names() if n.startswith("crash")]
    deadline = time.time() + 120
    while made and time.time() < deadline:
        tenant_images.cleanup(*made)
        made = [n for n in tenant_images.names() if n.startswith("crash")]
        if made:
            time.sleep(1)
    subprocess.run(["iptables-restore"], input=BASE_RULES, text=True, check=True)


def test_killed_during_bursts_of_writes_the_server_restarts_on_a_consistent_store(server_factory, tmp_path,
                                                                                  crash_peers, kamailio):
    db = tmp_path / "vo.db"
    server = server_factory(db=db)
    password = (STATE_DIR / "init_password").read_text().strip("\n")
    sql(db, "replace into settings(name, value) values ('interface', 'eth0')")

    seed = int(os.environ.get("CRASH_SEED", time.time()))
    rng = random.Random(seed)
    print(f"crash test seed {seed}")
    report = []
    total_writes = 0
    operations = []
    left = []  # the helper calls the killed server left running
    started = time.monotonic()
    for rnd in range(ROUNDS):
        if rnd:
            # Started again at once: the start ends what the killed server's
            # helpers still do before it settles anything.
            server = server_factory(db=db)
            wait_settled(db, SETTLE_TIMEOUT)
            report += [f"round {rnd}: helper {pid} of the killed server runs after the settlement"
                       for pid in left if alive(pid)]
        print(f"round {rnd} at {time.monotonic() - started:.1f} s: tenants {sql(db, 'select name, status from containers')}")
        try:
            found = table_inconsistencies(db) + asyncio.run(cache_inconsistencies(db, password))
        except ConnectionError:
            time.sleep(1)
            pytest.fail(f"the server restarted for round {rnd} stopped serving (exit status {server.proc.poll()}):\n"
                        f"{server.stderr()[-4000:]}")
        found += settled_host_inconsistencies(db, crash_peers, kamailio)
        report += [f"round {rnd}: {f}" for f in found]
        burst = Burst(rnd, db, password, rng)
        # Every fifth round is killed at a step of its tenant operation's
        # task, and every fifth after a whole creation (so that the store comes
        # to hold two tenants and a later round removes them); the others at a
        # random moment of the burst.
        milestone = None
        creating = len(sql(db, "select uuid from containers")) < 2
        if rnd % 5 == 1:
            milestone = ("running", "address")[(rnd // 4) % 2] if creating else "removed"
        elif rnd % 5 == 3 and creating:
            milestone = "created"
        delay = 0.2 if milestone else rng.uniform(0.3, 2.5)
        asyncio.run(burst_then_kill(burst, server.proc.pid, delay, milestone))
        server.proc.wait(STEP_TIMEOUT)
        assert server.proc.returncode == -signal.SIGKILL, server.stderr()
        left = running_helpers()
        total_writes += burst.writes
        operations.append(burst.operation[0] if burst.operation else None)
        print(f"  burst {delay:.1f} s {milestone or ''}, {burst.writes} writes, operation {burst.operation}, "
              f"{time.monotonic() - started:.1f} s")
    server = server_factory(db=db)
    wait_settled(db, SETTLE_TIMEOUT)
    report += [f"after the last round: {f}" for f in
               table_inconsistencies(db) + asyncio.run(cache_inconsistencies(db, password)) +
               settled_host_inconsistencies(db, crash_peers, kamailio)]
    tenants = sql(db, "select name, status from containers")
    print(f"crash test: {ROUNDS} rounds killed with SIGKILL, {total_writes} writes answered, "
          f"{len(report)} inconsistencies; tenants left {tenants} (seed {seed})")
    assert report == [], f"seed {seed}:\n" + "\n".join(report)
    assert total_writes > ROUNDS * 5, "the bursts hardly wrote anything"
    # Each container has its own serial, so a second creation is whole and the
    # rounds that follow remove the two.
    if ROUNDS >= 10:
        assert "remove-container" in operations, f"no round reached a removal: {operations}"


# --- kills at the host steps of tenant tasks ------------------------------------

STEP_NAME, STEP_RENAMED = "crashstep", "crashstepb"
DID_PATTERN = "0049301*"
# What a tenant keeps through an interrupted update: its row but the name and
# the limits, its details, whitelist, port mappings, add-on rows, DID routes
# and key.
KEPT = {
    "tenant": "select uuid, owner, resource_plan, system_name, serial, api_key_name from containers where uuid = ?",
    "details": "select company_name, contact_name, phone, address, email, notes from container_details where uuid = ?",
    "whitelist": "select address, description from container_whitelists where container = ?",
    "ports": "select internal_port from network_mappings where container = ?",
    "add-ons": "select name, max from container_apps where container = ? order by name",
    "DID routes": "select pattern from did_routing where uuid = ?",
    "key": "select k.name, k.role from api_keys k join containers c on k.name = c.api_key_name where c.uuid = ?",
}
# Each case: the operation, the helper call held (subcommand, "before" or
# "after" its work; None: the task runs to its end) and what the tenant must be
# after the restart. They run in this order, each on what the one before left.
STEP_CASES = [
    ("create", ("init", "after"), "gone"),    # the container made, the row "uninitialized"
    ("create", ("start", "before"), "gone"),  # the first configuration's start
    ("create", None, "whole"),
    ("rename", ("start", "before"), "whole"),  # LXD carries the new name, stopped, SIP rows the old
    ("rename", ("start", "after"), "whole"),   # running under the new name, its configuration not made
    ("disk", ("res", "before"), "whole"),      # stopped by the update for the new disk
    ("disk", ("start", "before"), "whole"),    # new limits stored, not yet running again
    ("rename", None, "whole"),
    ("stop", ("stop", "after"), "whole"),
    ("start", ("start", "after"), "whole"),
    ("remove", ("delete", "before"), "gone"),  # site and key gone, container still there
]


KINDS = {"rename": "update", "disk": "update"}


class StepConsole(TaskConsole):
    async def request(self, op, tid, owner):
        """The operation's request; its task's identifier."""
        if op == "create":
            reply = await self.ask("create-container", item={
                "name": STEP_NAME, "image": DEBIAN, "diskspace": 4, "memory": 0.5, "cpu": 0.5, "owner": owner,
                "company_name": "Step Ltd", "contact_name": "Ann Step", "email": "ann@step.example"},
                services=[{"name": "SIP", "internal_port": 5060}],
                whitelist=[{"address": "198.51.100.99", "description": "office", "enabled": [True]}],
                apps={"extensions": 10})
        elif op in ("rename", "disk"):
            data = (await self.ask("container", uuid=tid))["data"]
            c = data["container"]
            keys = ("uuid", "name", "system_name", "owner", "resource_plan", "diskspace", "memory", "cpu",
                    "company_name", "contact_name", "phone", "address", "email", "notes")
            item = {k: c[k] for k in keys}
            if op == "rename":
                item["name"] = STEP_RENAMED if c["name"] == STEP_NAME else STEP_NAME
            else:
                item["diskspace"] = 9 - c["diskspace"]  # 4 <-> 5 GiB
            reply = await self.ask("update-container", item=item, services=data["services"],
                                   whitelist=data["whitelist"], did_routes=[{"pattern": DID_PATTERN}],
                                   apps={k: v["max"] for k, v in c["apps"].items() if v["active"]})
        else:
            reply = await self.ask(f"{op}-container", uuid=tid)
        assert reply["status"] == "pending", reply
        return reply["task_id"]


def step_tenant(db):
    found = sql(db, "select uuid from containers where name in (?, ?)", (STEP_NAME, STEP_RENAMED))
    return found[0][0] if found else None


def kept(db, tid):
    return {what: sorted(sql(db, statement, (tid,))) for what, statement in KEPT.items()}


def limits_problems(db, containers, tid):
    name, disk, cpu = sql(db, "select name, diskspace, cpu from containers where uuid = ?", (tid,))[0]
    inst = containers.instance(name)
    size = inst["expanded_devices"]["root"].get("size", "")
    allowance = inst["expanded_config"].get("limits.cpu.allowance", "")
    if size != f"{disk:.0f}GiB" or allowance != f"100ms/{cpu * 100:.0f}ms":
        return [f"tenant {name}: stored disk {disk} and CPU {cpu}, LXD {size} and {allowance}"]
    return []


def step_server(server_factory, db):
    server = server_factory(args=["-d"], db=db)
    wait_first_scan(server.proc, server.stderr_path, SETTLE_TIMEOUT)
    return server


def recovery_problems(db, server, kind, seen):
    """The event row and the audit record of the settled task: a row after
    the first `seen` ones."""
    found = []
    rows = sql(db, "select data from events where type = 'tenant-task-recovered' order by id")[seen:]
    events = [json.loads(d) for (d,) in rows]
    if not any(e.get("task") == kind and e.get("uuid") and e.get("found") and e.get("done") for e in events):
        found.append(f"no event row of the recovered {kind}: {events}")
    records = [json.loads(line) for line in server.stdout().splitlines() if line.startswith("{")]
    if not any(r.get("event") == "tenant-task-recovered" and r.get("task") == kind for r in records):
        found.append(f"no audit record of the recovered {kind}")
    return found


def recovered_count(db):
    return sql(db, "select count(*) from events where type = 'tenant-task-recovered'")[0][0]


async def start_operation(password, op, tid, owner, wait):
    c = await StepConsole.login("admin", password)
    try:
        task = await c.request(op, tid, owner)
        if wait:
            assert await c.until_done(task) == "completed"
    finally:
        await c.close()


def test_killed_at_a_host_step_of_a_tenant_task_the_restart_leaves_the_tenant_whole_or_gone(
        server_factory, tmp_path, crash_peers, kamailio):
    containers = crash_peers
    db = tmp_path / "vo.db"
    server = step_server(server_factory, db)
    password = (STATE_DIR / "init_password").read_text().strip("\n")
    sql(db, "replace into settings(name, value) values ('interface', 'eth0')")

    async def make_owner():
        c = await StepConsole.login("admin", password)
        reply = await c.ask("create-reseller", item={"name": "stepowner", "displayname": "Step Owner",
                                                    "company_name": "Step Ltd", "password": RESELLER_PASSWORD})
        assert reply["status"] == "success", reply
        await c.close()
    asyncio.run(make_owner())
    owner = sql(db, "select uuid from users where username = 'stepowner'")[0][0]

    report = []
    started = time.monotonic()
    for op, held, outcome in STEP_CASES:
        tid = step_tenant(db)
        if tid and not sql(db, "select 1 from did_routing where uuid = ?", (tid,)):
            # The route the updates send, stored before the first of them.
            sql(db, "insert into did_routing(uuid, pattern) values (?, ?)", (tid, DID_PATTERN))
        before = kept(db, tid) if tid else None
        seen = recovered_count(db)
        hold = Hold(*held) if held else None
        try:
            asyncio.run(start_operation(password, op, tid, owner, wait=hold is None))
            if hold:
                hold.wait(STEP_TIMEOUT)
                os.kill(server.proc.pid, signal.SIGKILL)
                server.proc.wait(STEP_TIMEOUT)
        finally:
            if hold:
                hold.release()
        if hold:
            server = step_server(server_factory, db)
        case = f"{op} held at {held}"
        after = step_tenant(db)
        found = host_inconsistencies(db, containers, kamailio, "crash") + table_inconsistencies(db)
        if outcome == "gone" and after:
            found.append(f"the tenant is still stored: {sql(db, 'select name, status from containers')}")
        if outcome == "whole":
            if after is None:
                found.append("the tenant is gone")
            else:
                if before is not None and kept(db, after) != before:
                    found.append(f"stored details changed: {before} -> {kept(db, after)}")
                found += limits_problems(db, containers, after)
                if op != "stop" and containers.state(sql(db, "select name from containers where uuid = ?",
                                                         (after,))[0][0])["status"] != "Running":
                    found.append("the tenant ran before and does not run now")
        if hold:
            found += recovery_problems(db, server, KINDS.get(op, op), seen)
        report += [f"{case}: {f}" for f in found]
        print(f"{case}: {time.monotonic() - started:.1f} s, tenant {sql(db, 'select name, status from containers')}")
    assert report == [], "\n".join(report)


# --- a second fault on top of the kill --------------------------------------------

MYSQL_SOCKET = "/var/run/mysqld/mysqld.sock"


class SipDatabaseAway:
    """MariaDB unreachable for the server: its socket moved aside (the
    database keeps running, so Kamailio and the test's checks still reach it
    once it is back)."""

    def __enter__(self):
        os.rename(MYSQL_SOCKET, MYSQL_SOCKET + ".away")
        return self

    def back(self):
        if os.path.exists(MYSQL_SOCKET + ".away"):
            os.rename(MYSQL_SOCKET + ".away", MYSQL_SOCKET)

    def __exit__(self, *exc):
        self.back()


def test_a_rename_killed_then_mariadb_down_at_the_first_scan_then_a_start_keeps_the_tenant_whole(
        server_factory, tmp_path, crash_peers, kamailio):
    """Killed while the rename's container starts under the new name; the
    restart's first scan cannot read the SIP proxy's rows, so it keeps the
    row; a start asked for before the next scan settles the row first. The
    tenant ends whole under one name, its container set up for it."""
    containers = crash_peers
    db = tmp_path / "vo.db"
    server = step_server(server_factory, db)
    password = (STATE_DIR / "init_password").read_text().strip("\n")
    sql(db, "replace into settings(name, value) values ('interface', 'eth0')")
    asyncio.run(start_operation(password, "create", None, "", wait=True))
    tid = step_tenant(db)
    before = kept(db, tid)

    hold = Hold("start", "after")
    try:
        asyncio.run(start_operation(password, "rename", tid, "", wait=False))
        hold.wait(STEP_TIMEOUT)
        os.kill(server.proc.pid, signal.SIGKILL)
        server.proc.wait(STEP_TIMEOUT)
    finally:
        hold.release()

    with SipDatabaseAway() as away:
        server = step_server(server_factory, db)
        rows = sql(db, "select kind from tenant_tasks where uuid = ?", (tid,))
        assert rows == [("update",)], "the row of the rename must stay while its SIP rows cannot be read"
        records = [json.loads(line) for line in server.stdout().splitlines() if line.startswith("{")]
        failed = [r for r in records if r.get("event") == "tenant-task-recovery-failed"]
        assert failed and "could not be read" in failed[0].get("found", ""), failed
        away.back()
        asyncio.run(start_operation(password, "start", tid, "", wait=True))

    found = host_inconsistencies(db, containers, kamailio, "crash") + table_inconsistencies(db)
    assert sql(db, "select count(*) from tenant_tasks")[0][0] == 0
    assert step_tenant(db) == tid
    assert kept(db, tid) == before
    assert found == []
