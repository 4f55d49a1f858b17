"""A kill with a second fault on top, against the real server and its real
peers (LXD with the tenant test image, Apache, iptables, MariaDB + Kamailio),
on a few tenants that the cases pass on, in this order:

- a database file copied while a creation runs (held at one of its helper
  calls) and put back once the creation has finished: the first scan keeps
  the working tenant, its container, site, SIP proxy rows and key;
- the same, and the restart's settlement ended at the tenant's new key file
  (made a directory inside the container, so that LXD refuses the write, as
  a kill right there ends it): the next restart gives the tenant a key whose
  file holds it;
- an update that renames and then fails (the resize helper fails), killed
  inside its undo pass's rename back, at two of its helper calls;
- a settlement killed part way (the restart's rename back of a killed rename,
  the removal of a killed removal's container, the undo of a killed
  creation), then a second restart;
- a store copy taken before a rename and put back after it: the first scan
  renames the stored tenant as LXD has it, keeping everything it had.

After each case every tenant is whole or gone and the store, LXD, the SIP
proxy, the site, the firewall, the key and the inside of the container agree
(crash_support.host_inconsistencies), and the settled row wrote its event.
"""
import asyncio
import json
import os
import pathlib
import shutil
import signal
import sqlite3
import time

from api_support import add_reseller
from apache_support import apache, web_front  # noqa: F401
from conftest import STATE_DIR
from console_support import Console, wait_first_scan
from crash_support import BLOCK_FILE, Hold, host_inconsistencies, sql
from lxd_support import lxd  # noqa: F401
from tenant_support import DEBIAN, tenant_images  # noqa: F401
from test_crash_restart import crash_peers, kept, limits_problems, table_inconsistencies  # noqa: F401

PREFIX = "crashtwo"
NAME, RENAMED, COPIED, UNDONE = "crashtwo", "crashtwob", "crashtwoc", "crashtwod"
STEP_TIMEOUT = 30
SETTLE_TIMEOUT = 180
FAIL_FILE = pathlib.Path("/run/standins/qorn-lxc.fail")
KEY_FILE = "/etc/qorn/qz.conf"
BASE64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="
SIP = {"services": [{"name": "SIP", "internal_port": 5060}],
       "whitelist": [{"address": "198.51.100.97", "description": "office", "enabled": [True]}]}


# --- the server and its requests ---------------------------------------------

def start(server_factory, db, scan=True):
    server = server_factory(args=["-d"], db=db)
    if scan:
        wait_first_scan(server.proc, server.stderr_path, SETTLE_TIMEOUT)
    return server


def kill(server):
    os.kill(server.proc.pid, signal.SIGKILL)
    server.proc.wait(STEP_TIMEOUT)


def tenant_id(db, *names):
    found = sql(db, f"select uuid from containers where name in ({','.join('?' * len(names))})", names)
    return found[0][0] if found else None


async def ask_task(c, action, **members):
    reply = await c.ask(action, **members)
    assert reply["status"] == "pending", reply
    return reply["task_id"]


async def create(c, name):
    return await ask_task(c, "create-container", item={"name": name, "image": DEBIAN, "diskspace": 4,
                                                        "memory": 0.5, "cpu": 0.5, "company_name": "Two Ltd"},
                          apps={"extensions": 10}, **SIP)


async def update(c, tid, name=None, memory=None, lists=None):
    """An update of the tenant as the console shows it, with another name
    and memory when given, and these services and whitelist (else its own)."""
    request = await c.current(tid)
    if name:
        request["item"]["name"] = name
    if memory:
        request["item"]["memory"] = memory
    request.update(lists or {})
    return await ask_task(c, "update-container", **request)


def operation(password, body, wait):
    """Runs `body(console)`, which asks for one task; waits for its end when `wait`."""
    async def run():
        c = await Console.login("admin", password)
        try:
            task = await body(c)
            if wait:
                assert await c.until_done(task) == "completed"
        finally:
            await c.close()
    asyncio.run(run())


def killed_at(server, hold, password, body):
    """Starts the task of `body`, kills the server once `hold` holds its
    helper call, and lets the call fail."""
    try:
        operation(password, body, wait=False)
        hold.wait(STEP_TIMEOUT)
        kill(server)
    finally:
        hold.release()


# --- what the cases check ------------------------------------------------------

def recovered(db, seen, kind, done_word):
    """The event rows of settled rows after the first `seen`: one of `kind`
    whose "done" says `done_word`."""
    rows = sql(db, "select data from events where type = 'tenant-task-recovered' order by id")[seen:]
    events = [json.loads(d) for (d,) in rows]
    if any(e.get("task") == kind and done_word in e.get("done", "") for e in events):
        return []
    return [f"no event row of the settled {kind} that says {done_word!r}: {events}"]


def recovered_count(db):
    return sql(db, "select count(*) from events where type = 'tenant-task-recovered'")[0][0]


def memory_problems(db, lxd, tid):
    name, memory = sql(db, "select name, memory from containers where uuid = ?", (tid,))[0]
    limit = lxd.instance(name)["expanded_config"].get("limits.memory", "")
    return [] if limit == f"{memory * 1024:.0f}MiB" else [f"tenant {name}: stored memory {memory}, LXD {limit}"]


def whole(db, lxd, kamailio, tid, before=None):
    """What keeps the tenant from being whole: stored under the one name LXD
    runs it under, every piece agreeing, the stored details as `before`."""
    found = host_inconsistencies(db, lxd, kamailio, PREFIX) + table_inconsistencies(db)
    rows = sql(db, "select name, status from containers where uuid = ?", (tid,))
    if not rows:
        return found + ["the tenant is gone"]
    name, status = rows[0]
    if name not in lxd.names() or lxd.state(name)["status"] != "Running" or status != "running":
        found.append(f"tenant {name} is stored {status}, LXD has {sorted(lxd.names())}")
        return found
    if before is not None and kept(db, tid) != before:
        found.append(f"stored details changed: {before} -> {kept(db, tid)}")
    return found + limits_problems(db, lxd, tid) + memory_problems(db, lxd, tid)


def gone(db, lxd, kamailio, name):
    found = host_inconsistencies(db, lxd, kamailio, PREFIX) + table_inconsistencies(db)
    if sql(db, "select 1 from containers where name = ?", (name,)):
        found.append(f"tenant {name} is still stored")
    if name in lxd.names():
        found.append(f"container {name} is still there")
    return found


# --- a database copied while a creation runs ---------------------------------------

STORE_SUFFIXES = ("", "-journal", "-wal")


def copy_store(db, to):
    """A file copy of the store as a backup takes it: the database file and
    the journal beside it, if there is one."""
    to.mkdir()
    for suffix in STORE_SUFFIXES:
        if os.path.exists(f"{db}{suffix}"):
            shutil.copy2(f"{db}{suffix}", to / f"{db.name}{suffix}")


def put_back(db, copy):
    for suffix in STORE_SUFFIXES + ("-shm",):
        pathlib.Path(f"{db}{suffix}").unlink(missing_ok=True)
    for suffix in STORE_SUFFIXES:
        if (copy / f"{db.name}{suffix}").exists():
            shutil.copy2(copy / f"{db.name}{suffix}", f"{db}{suffix}")


def created_with_a_copy_taken(server, password, name, hold, copy, db):
    """The creation of `name`, the store copied while `hold` holds its helper
    call ("slow": the call then goes on and succeeds); then the server stopped."""
    async def run():
        c = await Console.login("admin", password)
        try:
            task = await create(c, name)
            await asyncio.get_running_loop().run_in_executor(None, hold.wait, STEP_TIMEOUT)
            copy_store(db, copy)
            BLOCK_FILE.unlink()
            assert await c.until_done(task) == "completed"
        finally:
            await c.close()
    try:
        asyncio.run(run())
    finally:
        hold.release()
    server.stop()


class KeyFileRefused:
    """The key file inside the container made a directory: a write of the
    key file fails (the key file as it was is put back by `back`)."""

    def __init__(self, lxd, name):
        self.lxd, self.name = lxd, name
        self.saved = self.sh(f"cat {KEY_FILE}")
        assert self.saved and set(self.saved) <= set(BASE64), "the key file is not Base64 text"
        self.sh(f"rm -f {KEY_FILE} && mkdir {KEY_FILE}")

    def sh(self, script):
        return self.lxd.lxc("exec", self.name, "--", "sh", "-c", script).stdout

    def back(self):
        self.sh(f"rmdir {KEY_FILE} && printf %s '{self.saved}' >{KEY_FILE}")


# --- the cases -------------------------------------------------------------------

class Cases:
    """The server of the test, restarted by the cases, and what they found."""

    def __init__(self, server_factory, tmp_path, lxd, kamailio):
        self.server_factory, self.tmp_path, self.lxd, self.kamailio = server_factory, tmp_path, lxd, kamailio
        self.db = tmp_path / "vo.db"
        self.server = start(server_factory, self.db)
        self.password = (STATE_DIR / "init_password").read_text().strip("\n")
        with sqlite3.connect(self.db) as c:
            c.execute("replace into settings(name, value) values ('interface', 'eth0')")
        self.report = []
        self.started = time.monotonic()

    def note(self, case, found):
        self.report.extend(f"{case}: {f}" for f in found)
        print(f"{case}: {time.monotonic() - self.started:.1f} s, {len(found)} problems, "
              f"tenants {sql(self.db, 'select name, status from containers')}")

    def restart(self, scan=True):
        self.server = start(self.server_factory, self.db, scan)

    def killed_at(self, hold, body):
        killed_at(self.server, hold, self.password, body)

    def settlement_killed(self, hold):
        """Starts the server, kills it once the settlement's helper call is
        held, then starts it again."""
        self.restart(scan=False)
        try:
            hold.wait(SETTLE_TIMEOUT)
            kill(self.server)
        finally:
            hold.release()
        self.restart()

    def name_of(self, tid):
        return sql(self.db, "select name from containers where uuid = ?", (tid,))[0][0]

    def other_name(self, tid):
        return RENAMED if self.name_of(tid) == NAME else NAME

    def copied_at_init(self):
        """A copy taken before the creation made the container: the tenant
        is stored "uninitialized", without its whitelist, address or key."""
        case = "store copied at the creation's init"
        seen = recovered_count(self.db)
        created_with_a_copy_taken(self.server, self.password, NAME, Hold("init", "slow"), self.tmp_path / "c1",
                                  self.db)
        put_back(self.db, self.tmp_path / "c1")
        self.restart()
        tid = tenant_id(self.db, NAME)
        if not tid:
            self.note(case, ["the working tenant was removed"])
            return None
        # The whitelist came after the copy: the store holds no port mapping,
        # so the firewall rightly has no NAT rule (and the whitelist check of
        # table_inconsistencies fails); an update gives it back.
        assert sql(self.db, "select 1 from network_mappings where container = ?", (tid,)) == []
        found = [f for f in whole(self.db, self.lxd, self.kamailio, tid)
                 if "NAT rule" not in f and "entries []" not in f]
        self.note(case, recovered(self.db, seen, "create", "tenant kept") + found)
        operation(self.password, lambda c: update(c, tid, lists=SIP), wait=True)
        self.note("whitelist given back", whole(self.db, self.lxd, self.kamailio, tid))
        return tid

    def copied_at_second_start_and_failed_at_the_key(self):
        """A copy taken after the whitelist, before the key; the restart's
        settlement gives the kept tenant a key, and the key file cannot be
        written (as when it is killed right there); a second restart once it
        can."""
        case = "store copied at the creation's second start, the settlement's key file refused"
        seen = recovered_count(self.db)
        created_with_a_copy_taken(self.server, self.password, COPIED, Hold("start", "slow", 2), self.tmp_path / "c2",
                                  self.db)
        put_back(self.db, self.tmp_path / "c2")
        refused = KeyFileRefused(self.lxd, COPIED)
        try:
            self.restart()
            kept_row = sql(self.db, "select kind from tenant_tasks")
            kill(self.server)
        finally:
            refused.back()
        self.restart()
        tid = tenant_id(self.db, COPIED)
        if not tid:
            self.note(case, ["the working tenant was removed"])
            return None
        found = [] if kept_row == [("create",)] else [f"the row of the creation did not stay: {kept_row}"]
        self.note(case, found + recovered(self.db, seen, "create", "tenant kept") +
                  whole(self.db, self.lxd, self.kamailio, tid))
        return tid

    def rename_back_killed(self, tid, held):
        """An update that renames, then fails to set the limits (the resize
        helper fails): its undo pass renames back, and is killed inside that
        rename back."""
        case = f"the undo's rename back killed at {held}"
        before, seen, other = kept(self.db, tid), recovered_count(self.db), self.other_name(tid)
        FAIL_FILE.write_text("res\n")
        try:
            self.killed_at(Hold(*held), lambda c: update(c, tid, name=other, memory=0.75))
        finally:
            FAIL_FILE.unlink(missing_ok=True)
        self.restart()
        self.note(case, recovered(self.db, seen, "update", "site, firewall and dial plan rebuilt") +
                  whole(self.db, self.lxd, self.kamailio, tid, before))

    def rename_settlement_killed(self, tid):
        case = "rename killed at its start, the settlement's rename back killed"
        before, seen, other = kept(self.db, tid), recovered_count(self.db), self.other_name(tid)
        self.killed_at(Hold("start", "after"), lambda c: update(c, tid, name=other))
        self.settlement_killed(Hold("start", "before"))
        self.note(case, recovered(self.db, seen, "update", "rebuilt") +
                  whole(self.db, self.lxd, self.kamailio, tid, before))

    def removal_settlement_killed(self, tid):
        case = "removal killed at its delete, the settlement killed after its delete"
        seen = recovered_count(self.db)
        self.killed_at(Hold("delete", "before"), lambda c: ask_task(c, "remove-container", uuid=tid))
        self.settlement_killed(Hold("delete", "after"))
        self.note(case, recovered(self.db, seen, "remove", "removal finished") +
                  gone(self.db, self.lxd, self.kamailio, COPIED))

    def creation_settlement_killed(self):
        case = "creation killed at its init, the settlement killed at its delete"
        seen = recovered_count(self.db)
        self.killed_at(Hold("init", "after"), lambda c: create(c, UNDONE))
        self.settlement_killed(Hold("delete", "before"))
        self.note(case, recovered(self.db, seen, "create", "creation undone") +
                  gone(self.db, self.lxd, self.kamailio, UNDONE))


def test_a_kill_with_a_second_fault_leaves_every_tenant_whole_or_gone(server_factory, tmp_path,
                                                                      crash_peers, kamailio):  # noqa: F811
    cases = Cases(server_factory, tmp_path, crash_peers, kamailio)
    tid = cases.copied_at_init()
    assert tid, cases.report
    copied = cases.copied_at_second_start_and_failed_at_the_key()
    assert copied, cases.report
    for held in (("stop", "after", 2), ("start", "after", 2)):
        cases.rename_back_killed(tid, held)
    cases.rename_settlement_killed(tid)
    cases.removal_settlement_killed(copied)
    cases.creation_settlement_killed()
    assert cases.report == [], "\n".join(cases.report)


# --- a store copy from before a rename -------------------------------------------

ROUTE = "5557788"


async def owned_and_routed(c, tid, owner):
    """The tenant given to `owner`, with a DID route."""
    request = await c.current(tid)
    request["item"]["owner"] = owner
    assert await c.until_done(await ask_task(c, "update-container", **request)) == "completed"
    reply = await c.do("update-did-routing", did_routes_enabled=True, did_routes=[{"uuid": tid, "pattern": ROUTE}])
    assert reply == {"status": "success"}, reply


async def renamed(c, tid, name):
    """The tenant renamed, everything else (its DID route too) as it is."""
    request = await c.current(tid)
    request["item"]["name"] = name
    request["did_routes"] = [{"pattern": ROUTE}]
    return await ask_task(c, "update-container", **request)


def test_a_store_copy_from_before_a_rename_put_back_keeps_the_tenant_under_its_new_name(
        server_factory, tmp_path, crash_peers, kamailio):  # noqa: F811
    """The copy names the tenant as it was; LXD, the SIP rows and the site carry
    the new name, and the container its creation mark: the first scan after
    the copy is put back renames the stored tenant, with its identifier,
    owner, DID route, whitelist and key, and adopts nothing."""
    cases = Cases(server_factory, tmp_path, crash_peers, kamailio)
    db = cases.db
    owner = add_reseller(db, cases.password, "crashtwors")
    operation(cases.password, lambda c: create(c, NAME), wait=True)
    tid = tenant_id(db, NAME)
    operation(cases.password, lambda c: owned_and_routed(c, tid, owner), wait=False)
    before = kept(db, tid)
    assert before["tenant"][0][1] == owner and before["DID routes"] == [(ROUTE,)] and before["whitelist"]
    copy_store(db, tmp_path / "before-rename")
    operation(cases.password, lambda c: renamed(c, tid, RENAMED), wait=True)
    assert kept(db, tid) == before
    assert sql(db, "select name from containers where uuid = ?", (tid,)) == [(RENAMED,)]
    cases.server.stop()
    put_back(db, tmp_path / "before-rename")
    assert sql(db, "select name from containers where uuid = ?", (tid,)) == [(NAME,)]
    try:
        cases.restart()
        assert sql(db, "select uuid, name from containers") == [(tid, RENAMED)]
        assert whole(db, crash_peers, kamailio, tid, before) == []
        records = [json.loads(line) for line in cases.server.stdout().splitlines() if line.startswith("{")]
        assert [(r["tenant"], r["former_name"]) for r in records
                if r.get("event") == "tenant-name-follows-container"] == [({"uuid": tid, "name": RENAMED}, NAME)]
    finally:
        for (left,) in sql(db, "select uuid from containers where name in (?, ?)", (NAME, RENAMED)):
            operation(cases.password, lambda c: ask_task(c, "remove-container", uuid=left), wait=True)
