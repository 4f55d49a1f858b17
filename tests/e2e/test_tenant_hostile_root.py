"""What a tenant's root does to its own package tools never takes the tenant
out of the operator's hands: against the real server and its real peers (LXD
with the tenant test image, Apache, iptables, MariaDB + Kamailio), on one
tenant the cases pass on, in this order:

- a rename onto a name that an unsettled row of the journal gives is refused,
  whatever its letter case;
- with the tenant's dpkg-query answering nonsense, a cut of its memory
  completes (the package it cannot read is a warning);
- with its apt-get refusing an add-on's install and every removal, an update
  that adds add-ons fails and its undo pass cannot take the first add-on's
  package away, so its row and mark stay; the System Owner's stop, start and
  removal of the tenant then complete: the tenant gone, no row left;
- a rename killed half way (held at its helper's start), and the settlement
  at the next start-up runs in a container without dpkg-query: the row is
  settled and the tenant can be stopped and started again.
"""
import asyncio
import json
import os
import shlex
import signal
import sqlite3
import uuid

from apache_support import apache, web_front  # noqa: F401
from conftest import STATE_DIR
from console_support import Console, wait_first_scan
from crash_support import Hold, sql, wait_settled


def write(db, statement, args=()):
    """One statement on the server's database file, committed."""
    with sqlite3.connect(db, timeout=10) as c:
        c.execute(statement, args)
from lxd_support import lxd  # noqa: F401
from tenant_support import DEBIAN, tenant_images  # noqa: F401
from test_crash_restart import crash_peers  # noqa: F401

NAME = "crashroot"
KILLED, KILLED_RENAMED = "crashrena", "crashrenb"
STEP_TIMEOUT = 30
SETTLE_TIMEOUT = 180
# The tenant image's stand-ins (tests/images/tenant/usr/bin), kept beside the
# scripts root puts in their place.
NONSENSE_DPKG_QUERY = "#!/bin/sh\necho 'dpkg-query of root'\nexit 3\n"
REFUSING_APT_GET = ("#!/bin/sh\n"
                    "case \" $* \" in\n"
                    "  *' remove '*|*' supervision '*) echo 'E: refused by root' >&2; exit 100;;\n"
                    "esac\n"
                    "exec /usr/bin/apt-get.kept \"$@\"\n")


def put_file(lxd, name, path, text):
    lxd.lxc("exec", name, "--", "sh", "-c", f"printf %s {shlex.quote(text)} >{path} && chmod 755 {path}")


async def ask_task(c, action, **members):
    reply = await c.ask(action, **members)
    assert reply["status"] == "pending", reply
    return reply["task_id"]


def console(password, body):
    async def run():
        c = await Console.login("admin", password)
        try:
            return await body(c)
        finally:
            await c.close()
    return asyncio.run(run())


def records(server, event):
    found = []
    for line in server.stdout().splitlines():
        if line.startswith("{"):
            r = json.loads(line)
            if r.get("event") == event:
                found.append(r)
    return found


def start(server_factory, db):
    server = server_factory(args=["-d", "--scan=1h"], db=db)
    wait_first_scan(server.proc, server.stderr_path, SETTLE_TIMEOUT)
    return server


def start_with_tenant(server_factory, db, name):
    """A server on the database `db` with the tenant `name` created through the
    console: the server, the admin's password and the tenant's identifier."""
    server = start(server_factory, db)
    password = (STATE_DIR / "init_password").read_text().strip("\n")
    write(db, "replace into settings(name, value) values ('interface', 'eth0')")
    assert console(password, lambda c: create(c, name)) == "completed", server.stderr()[-3000:]
    return server, password, sql(db, "select uuid from containers where name = ?", (name,))[0][0]


async def create(c, name):
    task = await ask_task(c, "create-container",
                          item={"name": name, "image": DEBIAN, "diskspace": 4, "memory": 0.75, "cpu": 0.5,
                                "company_name": "Root Ltd"},
                          apps={"extensions": 10, "quastor": -1})
    return await c.until_done(task)


def test_a_rename_killed_is_settled_in_a_container_without_dpkg_query(server_factory, tmp_path,
                                                                       crash_peers):  # noqa: F811
    lxd = crash_peers
    db = tmp_path / "vo.db"
    server, password, tid = start_with_tenant(server_factory, db, KILLED)
    lxd.lxc("exec", KILLED, "--", "rm", "/usr/bin/dpkg-query")

    async def rename(c):
        request = await c.current(tid)
        request["item"]["name"] = KILLED_RENAMED
        return await ask_task(c, "update-container", **request)
    hold = Hold("start", "after")
    try:
        console(password, rename)
        hold.wait(STEP_TIMEOUT)
        os.kill(server.proc.pid, signal.SIGKILL)
        server.proc.wait(STEP_TIMEOUT)
    finally:
        hold.release()
    assert sql(db, "select kind from tenant_tasks") == [("update",)]

    server = start(server_factory, db)
    wait_settled(db, SETTLE_TIMEOUT)
    name = sql(db, "select name from containers where uuid = ?", (tid,))[0][0]
    assert name in (KILLED, KILLED_RENAMED) and name in lxd.names()
    settled = [json.loads(d) for (d,) in sql(db, "select data from events where type = 'tenant-task-recovered'")]
    assert settled and settled[-1]["task"] == "update", settled
    for action, status in (("stop-container", "Stopped"), ("start-container", "Running")):
        async def step(c):
            return await c.until_done(await ask_task(c, action, uuid=tid))
        assert console(password, step) == "completed", (action, server.stderr()[-3000:])
        assert lxd.state(name)["status"] == status
    async def remove(c):
        return await c.until_done(await ask_task(c, "remove-container", uuid=tid))
    assert console(password, remove) == "completed"
    assert sql(db, "select * from tenant_tasks") == []
    server.stop()


def test_the_tenants_root_never_takes_it_out_of_the_operators_hands(server_factory, tmp_path,
                                                                     crash_peers):  # noqa: F811
    lxd = crash_peers
    db = tmp_path / "vo.db"
    server, password, tid = start_with_tenant(server_factory, db, NAME)

    # A row of an unsettled task gives the name "crashgone"; the rename onto
    # it is refused, whatever its letter case, and nothing changes.
    ghost = str(uuid.uuid4())
    write(db, "insert into tenant_tasks(uuid, kind, name, new_name, user) values (?, 'update', 'crashold', "
            "'crashgone', 'admin')", (ghost,))

    async def rename(c, to):
        request = await c.current(tid)
        request["item"]["name"] = to
        return await c.ask("update-container", **request)
    for to in ("crashgone", "CrashGone"):
        reply = console(password, lambda c: rename(c, to))
        assert reply["status"] == "error", reply
        assert reply["message"] == f"Tenant name {to} is held by an interrupted task that is not settled yet"
    assert sql(db, "select name from containers where uuid = ?", (tid,)) == [(NAME,)]
    write(db, "delete from tenant_tasks where uuid = ?", (ghost,))

    # dpkg-query answers nonsense: the cut of the memory completes.
    lxd.lxc("exec", NAME, "--", "mv", "/usr/bin/dpkg-query", "/usr/bin/dpkg-query.kept")
    put_file(lxd, NAME, "/usr/bin/dpkg-query", NONSENSE_DPKG_QUERY)

    async def cut(c):
        request = await c.current(tid)
        request["item"]["memory"] = 0.5
        return await c.until_done(await ask_task(c, "update-container", **request))
    assert console(password, cut) == "completed", server.stderr()[-3000:]
    assert sql(db, "select memory from containers where uuid = ?", (tid,)) == [(0.5,)]
    warned = records(server, "tenant-package-unreadable")
    assert warned and warned[-1]["level"] == "WARN" and warned[-1]["package"] == "quastor", warned

    # apt-get refuses the second add-on and every removal: the update fails,
    # and its undo pass cannot remove the first add-on's package.
    lxd.lxc("exec", NAME, "--", "mv", "/usr/bin/apt-get", "/usr/bin/apt-get.kept")
    put_file(lxd, NAME, "/usr/bin/apt-get", REFUSING_APT_GET)

    async def add_ons(c):
        request = await c.current(tid)
        request["apps"].update({"performance": -1, "supervision": -1})
        return await c.until_done(await ask_task(c, "update-container", **request))
    outcome = console(password, add_ons)
    assert outcome.startswith("failed: "), outcome
    assert sql(db, "select kind from tenant_tasks where uuid = ?", (tid,)) == [("update",)]

    # The System Owner's stop, start and removal complete.
    for action in ("stop-container", "start-container", "remove-container"):
        async def step(c):
            return await c.until_done(await ask_task(c, action, uuid=tid))
        assert console(password, step) == "completed", (action, server.stderr()[-3000:])
        if action == "stop-container":
            assert lxd.state(NAME)["status"] == "Stopped"
        if action == "start-container":
            assert lxd.state(NAME)["status"] == "Running"
    assert sql(db, "select 1 from containers where uuid = ?", (tid,)) == []
    assert sql(db, "select * from tenant_tasks") == []
    assert NAME not in lxd.names()
    server.stop()
