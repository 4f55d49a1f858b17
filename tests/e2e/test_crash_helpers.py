"""Host helper calls slower than the restart: the real server killed with
SIGKILL while a helper call of a tenant task still runs, then started again at
once, without waiting for the helper (real LXD with the tenant test image,
Apache, iptables, MariaDB + Kamailio).

The helper stand-in (tests/standins/bin/qorn-lxc) holds the call "slow": once
let go, it does its work and succeeds, as a helper slower than its killed
caller does. The new server ends the killed server's helpers before it
settles the task, so the held call never acts after the settlement: the
undone creation stays undone (no container of no tenant), and the update's
stop does not stop the tenant that the settlement left running.
"""
import asyncio
import json
import os
import signal
import sqlite3
import time

from apache_support import apache, web_front  # noqa: F401
from conftest import STATE_DIR
from console_support import Console, wait_first_scan
from crash_support import BLOCK_FILE, BLOCKED_FILE, Hold, alive, host_inconsistencies, sql, wait_settled
from lxd_support import lxd  # noqa: F401
from tenant_support import DEBIAN, tenant_images  # noqa: F401
from test_crash_restart import crash_peers  # noqa: F401

NAME = "crashslow"
STEP_TIMEOUT = 30
SETTLE_TIMEOUT = 180
# Each case: the operation, the helper subcommand held and what the tenant
# must be once the held call has been let go; in this order, each on what the
# one before left.
CASES = [
    ("create", "init", "gone"),       # the creation undone at the restart
    ("create", None, "running"),
    ("disk", "stop", "running"),      # the resize settled as "running as before"
]


async def operation(password, db, op, wait):
    """Starts the operation on the tenant `NAME` (waits for its end when `wait`)."""
    c = await Console.login("admin", password)
    try:
        if op == "create":
            reply = await c.ask("create-container", item={"name": NAME, "image": DEBIAN, "diskspace": 4,
                                                          "memory": 0.5, "cpu": 0.5},
                                services=[{"name": "SIP", "internal_port": 5060}],
                                whitelist=[{"address": "198.51.100.98", "description": "office", "enabled": [True]}],
                                apps={})
        else:
            tid = sql(db, "select uuid from containers where name = ?", (NAME,))[0][0]
            data = (await c.ask("container", uuid=tid))["data"]
            t = data["container"]
            keys = ("uuid", "name", "system_name", "owner", "resource_plan", "diskspace", "memory", "cpu",
                    "company_name", "contact_name", "phone", "address", "email", "notes")
            item = {k: t[k] for k in keys}
            item["diskspace"] = 9 - t["diskspace"]  # 4 <-> 5 GiB: the update stops the tenant
            reply = await c.ask("update-container", item=item, services=data["services"],
                                whitelist=data["whitelist"], did_routes=[],
                                apps={k: v["max"] for k, v in t["apps"].items() if v["active"]})
        assert reply["status"] == "pending", reply
        if wait:
            assert await c.until_done(reply["task_id"]) == "completed"
    finally:
        await c.close()


def start_server(server_factory, db):
    server = server_factory(args=["-d"], db=db)
    wait_first_scan(server.proc, server.stderr_path, SETTLE_TIMEOUT)
    return server


def outcome_problems(db, containers, outcome):
    stored = sql(db, "select status from containers where name = ?", (NAME,))
    if outcome == "gone":
        found = [f"the tenant is still stored {stored[0][0]}"] if stored else []
        if NAME in containers.names():
            found.append(f"container {NAME} of the undone creation: {containers.state(NAME)['status']}")
        return found
    if not stored or NAME not in containers.names():
        return [f"the tenant is gone (stored {stored})"]
    state = containers.state(NAME)["status"]
    return [] if stored[0][0] == "running" and state == "Running" else [f"stored {stored[0][0]}, container {state}"]


def test_a_helper_call_of_a_killed_server_never_acts_after_the_restart(server_factory, tmp_path, crash_peers,  # noqa: F811
                                                                        kamailio):
    containers = crash_peers
    db = tmp_path / "vo.db"
    server = start_server(server_factory, db)
    password = (STATE_DIR / "init_password").read_text().strip("\n")
    with sqlite3.connect(db) as c:
        c.execute("replace into settings(name, value) values ('interface', 'eth0')")
    report = []
    for op, held, outcome in CASES:
        case = f"{op} with its {held} slower than the restart"
        if held is None:
            asyncio.run(operation(password, db, op, wait=True))
        else:
            server, helper, problem = killed_while_held(server_factory, server, db, password, op, held)
            report += [f"{case}: {problem}"] if problem else []
        found = outcome_problems(db, containers, outcome)
        found += host_inconsistencies(db, containers, kamailio, NAME)
        report += [f"{case}: {f}" for f in found]
    assert report == [], "\n".join(report)


def killed_while_held(server_factory, server, db, password, op, held):
    """Starts the operation, kills the server once its `held` helper call is
    held, starts the server again at once and lets the call go once the
    restart has settled the task. The new server; the held call's pid; what
    went wrong."""
    problem = None
    hold = Hold(held, "slow")
    try:
        asyncio.run(operation(password, db, op, wait=False))
        hold.wait(STEP_TIMEOUT)
        helper = json.loads(BLOCKED_FILE.read_text())["pid"]
        os.kill(server.proc.pid, signal.SIGKILL)
        server.proc.wait(STEP_TIMEOUT)
        # Started again at once: the held call still waits.
        assert alive(helper)
        server = start_server(server_factory, db)
        wait_settled(db, SETTLE_TIMEOUT)
        if alive(helper):
            problem = "the killed server's helper call still runs after the settlement"
    finally:
        # Let go: a call that still runs does its work now.
        BLOCK_FILE.unlink(missing_ok=True)
    deadline = time.monotonic() + STEP_TIMEOUT
    while alive(helper) and time.monotonic() < deadline:
        time.sleep(0.05)
    BLOCKED_FILE.unlink(missing_ok=True)
    return server, helper, problem
