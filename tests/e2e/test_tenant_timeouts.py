"""Commands inside a tenant container that never end, on the sandbox's LXD with
the tenant test images: each is ended at its time limit and counts as failed,
and neither the adapter nor the server waits for it any longer.

The limits are shortened for these tests through the environment the server
and the driver read at start (VO_TEST_TENANT_COMMAND_TIME for every command,
VO_TEST_TENANT_PACKAGE_TIME for the package manager's upgrades, installs and
removals), so that a command that never ends costs seconds, not minutes. Every
wait for an outcome is bounded, so that a command that is never ended fails
the test instead of holding it.
"""
import asyncio
import json
import os
import re
import sqlite3
import subprocess
import time

import pytest

from apache_support import apache, link, site  # noqa: F401
from conftest import STATE_DIR
from console_support import Console
from lxd_support import lxd  # noqa: F401  (fixture)
from tenant_support import DEBIAN, drive, tenant_images, tenants  # noqa: F401  (fixtures)

COMMAND_TIME, PACKAGE_TIME = 2, 3
LIMITS = {"VO_TEST_TENANT_COMMAND_TIME": f"{COMMAND_TIME}s", "VO_TEST_TENANT_PACKAGE_TIME": f"{PACKAGE_TIME}s"}
# The longest any one call here may take once commands are ended in time
# (a limit, the moment an ended command is given, and the call's own work); a
# command that is never ended makes the call fail after it.
CALL_BOUND = 60


def timed_out(seconds):
    return f"the command did not end within {seconds}s and was ended"


# A program that never ends and whose own child holds its output: the signal
# that ends the program leaves the child, which keeps LXD's operation open.
NEVER_ENDS = "#!/bin/sh\nsleep 100000\necho late\n"


def never_ending(tenants, name, path):
    tenants.sh(name, f"printf '%s' '{NEVER_ENDS}' >{path} && chmod 755 {path}")


def fifo_serial(tenants, name):
    tenants.sh(name, "rm -f /etc/qorn/serial && mkfifo /etc/qorn/serial")


def processes(tenants, name):
    return tenants.sh(name, "ps")


def audits(drive):
    return [r for r in drive.records() if r.get("event") == "exec_command"]


def test_a_command_past_its_time_is_ended_and_fails_with_its_record(tenants, drive):
    drive.env.update(LIMITS)
    name = tenants.make("endless")
    out = drive("exec", name, "sleep", "100001", timeout=CALL_BOUND)
    assert out["result"] == {"code": -1, "output": "", "error": timed_out(COMMAND_TIME)}
    # The command itself was ended inside the container.
    assert "sleep 100001" not in processes(tenants, name)
    # Its output so far is dropped, like any failed command's.
    out = drive("exec", name, "sh", "-c", "echo early; exec sleep 100002", timeout=CALL_BOUND)
    assert out["result"] == {"code": -1, "output": "", "error": timed_out(COMMAND_TIME)}
    [first, second] = audits(drive)
    assert first["command"] == "sleep 100001" and first["container"] == name
    assert first["error"] == (f"Error while executing command 'sleep 100001' in container '{name}' - "
                              f"{timed_out(COMMAND_TIME)}\n")
    assert second["command"] == "sh -c echo early; exec sleep 100002"
    # A command within its time is untouched.
    assert drive.ok("exec", name, "sh", "-c", "sleep 1; echo done") == {"code": 0, "output": "done", "error": None}


def test_the_facts_stop_at_the_first_that_never_ends_and_keep_those_before(tenants, drive):
    drive.env.update(LIMITS)
    fifo, endless = tenants.make("fifofacts"), tenants.make("trelkfacts")
    fifo_serial(tenants, fifo)
    never_ending(tenants, endless, "/usr/bin/trelk")
    # The system name is read before the serial; what follows the serial is not read.
    out = drive("facts", fifo, "va", "calls", timeout=CALL_BOUND)
    assert out["result"] == {"system-name": "Acme Corp", "serial": "", "version": "", "extensions": 0,
                             "metrics": [0], "va-minutes": 0}, out
    # The tool never ends: no fact after its first call is read, and its
    # process left running is the container's own.
    out = drive("facts", endless, "va", "calls", timeout=CALL_BOUND)
    assert out["result"] == {"system-name": "", "serial": "", "version": "", "extensions": 0, "metrics": [0],
                             "va-minutes": 0}, out
    # One record each, naming the command that did not end.
    assert [(r["container"], r["command"]) for r in audits(drive)] == [
        (fifo, "cat /etc/qorn/serial"), (endless, "trelk system-name")]
    # The single fact readers are ended the same way.
    assert drive.ok("serial", fifo) == ""
    assert drive.ok("system-name", endless) == ""


def test_upgrades_installs_and_removals_that_never_end_fail_after_the_package_time(tenants, drive):
    drive.env.update(LIMITS)
    upgrade, install = tenants.make("hangupgrade"), tenants.make("hanginstall")
    never_ending(tenants, upgrade, "/usr/bin/apt")
    out = drive("upgrade", upgrade, timeout=CALL_BOUND)
    # The step ended at its time says so, rather than pointing to the tenant's log.
    assert out["error"] == timed_out(PACKAGE_TIME), out
    never_ending(tenants, install, "/usr/bin/apt-get")
    for operation in ("install", "uninstall"):
        out = drive(operation, install, "pbx-addon", timeout=CALL_BOUND)
        assert out["error"] == timed_out(PACKAGE_TIME), out
    assert [r["command"].split()[0] for r in audits(drive)] == ["apt", "apt-get", "apt-get"]
    # A package read is a read: it has the command time.
    never_ending(tenants, install, "/usr/bin/dpkg-query")
    out = drive("package", install, "pbx-addon", timeout=CALL_BOUND)
    assert out["result"] == "unreadable" and timed_out(COMMAND_TIME) in out["reason"], out


def test_provisioning_stops_at_a_step_that_never_ends(tenants, drive):
    drive.env.update(LIMITS)
    name = tenants.make("hangprov")
    api = "/usr/share/drevane/scripts/api_get"
    # The host look-up answers; its change never ends (and is logged as the
    # stand-in's calls are).
    wrapper = ("#!/bin/sh\nif [ \"$1\" = modify_endpoint_host ]; then . /usr/lib/standin.sh; log_call \"$@\"; "
               f"sleep 100000; fi\nexec /usr/share/drevane/real/api_get \"$@\"\n")
    tenants.sh(name, f"mkdir -p /usr/share/drevane/real && cp {api} /usr/share/drevane/real/api_get && "
                     f"printf '%s' '{wrapper}' >{api}")
    assert drive("provision", name, "voice.example.com", timeout=CALL_BOUND)["error"] is None
    called = [c[1] for c in tenants.calls(name) if c[0] == "api_get"]
    assert called == ["find_endpoint_host", "modify_endpoint_host"]
    assert ["apply_config"] not in tenants.calls(name)
    warnings = [line for line in drive.stderr.splitlines() if "Warning" in line]
    assert len(warnings) == 1 and warnings[0].endswith(
        f"in container '{name}': {timed_out(COMMAND_TIME)}") and "modify_endpoint_host" in warnings[0]


# The server: tenants whose root made a command never end (containers it
# adopts), then another tenant's creation through the console, once while the
# server runs and once after it was started again. The storage pool holds one
# created tenant beside them, so the first is removed before the second.

HANG_FIFO, HANG_TRELK = "hangfifo", "hangtrelk"
AFTER, AFTER_RESTART = "afterhang", "afterstart"
NAMES = (HANG_FIFO, HANG_TRELK, AFTER, AFTER_RESTART)
BASE_RULES = "*nat\n:PREROUTING ACCEPT [0:0]\nCOMMIT\n*filter\n:FORWARD ACCEPT [0:0]\nCOMMIT\n"
# A task's own time here, with room for a busy machine: the task must end
# within it plus the time of the scan it waits behind (each hung tenant's
# facts cost one command time, the moment an ended command is given, and the
# tenant's other reads). A command that is never ended holds the scan, and the
# task behind it, for ever.
TASK_BOUND = 120


def create_request(name):
    return {"item": {"name": name, "image": DEBIAN, "diskspace": 4, "memory": 0.5, "cpu": 0.5,
                     "company_name": "Hang Ltd"},
            "services": [], "whitelist": [], "apps": {"extensions": 5}}


def cleanup(lxd):
    lxd.cleanup(*NAMES)
    for name in NAMES:
        for p in (site(name), link(name)):
            if p.is_symlink() or p.exists():
                p.unlink()


@pytest.fixture
def hung_road(server_factory, tmp_path, tenants, apache, kamailio):  # noqa: F811
    cleanup(tenants.lxd)
    subprocess.run(["iptables-restore"], input=BASE_RULES, text=True, check=True)
    db = tmp_path / "vo.db"

    def start(scan):
        server = server_factory(args=["-d", "--scan", scan], db=db, env=LIMITS)
        with sqlite3.connect(db) as c:
            c.execute("replace into settings(name, value) values ('interface', 'eth0')")
        c.close()
        server.password = (STATE_DIR / "init_password").read_text().strip("\n")
        return server

    yield start
    cleanup(tenants.lxd)


async def task(server, action, **members):
    """Runs one tenant task through the console: "completed" or "failed: ...",
    within TASK_BOUND."""
    c = await Console.login("admin", server.password)
    try:
        reply = await c.ask(action, **members)
        assert reply["status"] == "pending", reply
        return await asyncio.wait_for(c.until_done(reply["task_id"]), TASK_BOUND)
    finally:
        await c.close()


def lxd_connections(pid, socket_path):
    """The server's connections to LXD's socket: its sockets whose peer is one
    that LXD accepted on that path."""
    mine = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        m = re.fullmatch(r"socket:\[(\d+)\]", target)
        if m:
            mine.add(m.group(1))
    listing = subprocess.run(["ss", "-xan"], capture_output=True, text=True, check=True).stdout.splitlines()
    local_of, peer_of = {}, {}
    for line in listing[1:]:
        fields = line.split()
        if len(fields) < 8:
            continue
        local_of[fields[5]] = fields[4]
        peer_of[fields[5]] = fields[7]
    return [i for i in mine if local_of.get(peer_of.get(i, ""), "") == socket_path]


def ended_commands(server):
    records = [json.loads(line) for line in server.stdout().splitlines() if line.startswith("{")]
    return {(r["container"], r["command"]) for r in records
            if r.get("event") == "exec_command" and timed_out(COMMAND_TIME) in r["error"]}


def test_tenants_whose_commands_never_end_hold_no_other_tenant_creation(hung_road, tenants):
    lxd = tenants.lxd
    tenants.make(HANG_FIFO)
    tenants.make(HANG_TRELK)
    fifo_serial(tenants, HANG_FIFO)
    never_ending(tenants, HANG_TRELK, "/usr/bin/trelk")
    hung = {(HANG_FIFO, "cat /etc/qorn/serial"), (HANG_TRELK, "trelk system-name")}

    # Its first scan, queued at its start and again each second, meets both.
    server = hung_road("1s")
    assert asyncio.run(task(server, "create-container", **create_request(AFTER))) == "completed", \
        server.stderr()[-3000:]
    assert hung <= ended_commands(server)
    with sqlite3.connect(server.db) as c:
        uuid = c.execute("select uuid from containers where name = ?", (AFTER,)).fetchone()[0]
    c.close()
    assert asyncio.run(task(server, "remove-container", uuid=uuid)) == "completed", server.stderr()[-3000:]
    server.stop()

    # Started again: its first scan meets them at once; no scan after it.
    server = hung_road("1h")
    assert asyncio.run(task(server, "create-container", **create_request(AFTER_RESTART))) == "completed", \
        server.stderr()[-3000:]
    assert hung <= ended_commands(server)
    # Nothing of the commands that were ended keeps a connection to LXD.
    assert lxd_connections(server.proc.pid, lxd.socket) == []
    # The tenants were adopted and kept, with the facts the scan could read.
    with sqlite3.connect(server.db) as c:
        stored = dict(c.execute("select name, status from containers").fetchall())
    c.close()
    assert stored == {HANG_FIFO: "running", HANG_TRELK: "running", AFTER_RESTART: "running"}
