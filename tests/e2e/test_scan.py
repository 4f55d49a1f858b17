"""The container scan against the real LXD in the sandbox, with Apache,
iptables and MariaDB + Kamailio: one server (debug log, a scan every second)
for the whole module, one tenant made through the console and one container
made behind the system's back, each then changed behind its back.

The server reaches LXD through a symbolic link to the daemon's socket, so a
test can take LXD away from the server alone and give it back."""
import asyncio
import json
import os
import pathlib
import re
import shlex
import sqlite3
import subprocess
import threading
import time

import pytest
import websockets

from apache_support import HOST_DOMAIN, apache, configtest, link, site  # noqa: F401
from conftest import STATE_DIR, Server
from lxd_support import lxd  # noqa: F401
from tenant_support import DEBIAN, serial_of, tenant_images  # noqa: F401

URL = "ws://127.0.0.1:8080/"
MADE = "scanpbx"      # made through the console
FOUND = "scanfound"   # made behind the system's back
LXD_LINK = pathlib.Path("/run/vo-scan-lxd.socket")
BASE_RULES = "*nat\n:PREROUTING ACCEPT [0:0]\nCOMMIT\n*filter\n:FORWARD ACCEPT [0:0]\nCOMMIT\n"


class Pushes:
    """An admin console connection on a thread of its own: every message it
    receives is kept; `ask` sends a request and waits for its reply."""

    def __init__(self, password):
        self.messages = []
        self.lock = threading.Lock()
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()
        async def connect():
            return await websockets.connect(URL, max_size=None)
        self.ws = self._run(connect())
        self._run(self.ws.recv())  # the greeting
        self.reader = asyncio.run_coroutine_threadsafe(self._read(), self.loop)
        self.next_id = 0
        assert self.ask("authenticate", username="admin", password=password)["status"] == "success"

    def _run(self, coroutine, timeout=60):
        return asyncio.run_coroutine_threadsafe(coroutine, self.loop).result(timeout)

    async def _read(self):
        async for frame in self.ws:
            with self.lock:
                self.messages.append(json.loads(frame))

    def ask(self, action, **members):
        self.next_id += 1
        n = self.next_id
        self._run(self.ws.send(json.dumps({"action": action, "message_id": n, **members})))
        return self.wait(lambda m: m.get("message_id") == n)

    def wait(self, match, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline:
            with self.lock:
                for m in self.messages:
                    if match(m):
                        return m
            time.sleep(0.1)
        raise TimeoutError("no such message")

    def events(self, event, name=None):
        with self.lock:
            return [m["data"] for m in self.messages
                    if m.get("event") == event and name in (None, m["data"].get("name"))]

    def close(self):
        self._run(self.ws.close())
        self.reader.result(10)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)


class Scanned:
    def __init__(self, server, lxd, console):
        self.server = server
        self.lxd = lxd
        self.console = console

    def rows(self, sql, *args):
        with sqlite3.connect(self.server.db) as c:
            return c.execute(sql, args).fetchall()

    def tenant(self, name):
        r = self.rows("select uuid, status, serial, version, extensions, ip4_address, system_name, owner "
                      "from containers where name = ?", name)
        if not r:
            return None
        return dict(zip(("uuid", "status", "serial", "version", "extensions", "address", "system_name", "owner"),
                        r[0]))

    def completed_scans(self):
        return self.server.stderr().count("Container scan completed")

    def wait_scans(self, n=2, timeout=60):
        """Waits until n more scans have completed."""
        start = self.completed_scans()
        deadline = time.time() + timeout
        while self.completed_scans() < start + n:
            assert time.time() < deadline, self.server.stderr()[-2000:]
            time.sleep(0.1)

    def sh(self, name, script):
        return self.lxd.lxc("exec", name, "--", "sh", "-c", script).stdout

    def address(self, name):
        for a in self.lxd.state(name)["network"]["eth0"]["addresses"]:
            if a["family"] == "inet" and a["scope"] == "global":
                return a["address"]
        return ""


def iptables():
    return subprocess.run(["iptables-save"], capture_output=True, text=True, check=True).stdout


def qorn_lxc(*args):
    r = subprocess.run(["qorn-lxc", *args], capture_output=True, text=True, timeout=180)
    assert r.returncode == 0, r.stderr


def clean_host(lxd):
    lxd.cleanup(MADE, FOUND)
    for name in (MADE, FOUND):
        for p in (site(name), link(name)):
            if p.is_symlink() or p.exists():
                p.unlink()


@pytest.fixture(scope="module")
def scanned(tenant_images, apache, kamailio_peers, tmp_path_factory):  # noqa: F811
    lxd = tenant_images
    clean_host(lxd)
    kamailio_peers.clear()
    subprocess.run(["iptables-restore"], input=BASE_RULES, text=True, check=True)
    if LXD_LINK.is_symlink() or LXD_LINK.exists():
        LXD_LINK.unlink()
    LXD_LINK.symlink_to(lxd.socket)
    STATE_DIR.mkdir(parents=True, exist_ok=True)
    for p in STATE_DIR.iterdir():
        p.unlink()
    db = tmp_path_factory.mktemp("scan") / "vo.db"
    server = Server(db, ["-d", "--scan=1s"], env={"LXD_SOCKET": str(LXD_LINK)}).wait_listening()
    console = None
    try:
        with sqlite3.connect(db) as c:
            c.execute("replace into settings(name, value) values ('interface', 'eth0')")
        password = (STATE_DIR / "init_password").read_text().strip("\n")
        console = Pushes(password)
        yield Scanned(server, lxd, console)
    finally:
        if console:
            console.close()
        server.stop()
        clean_host(lxd)
        kamailio_peers.clear()
        LXD_LINK.unlink()
        for p in STATE_DIR.iterdir():
            p.unlink()


def test_a_tenant_made_through_the_console_is_left_as_it_is(scanned):
    reply = scanned.console.ask("create-container",
                                item={"name": MADE, "image": DEBIAN, "diskspace": 5, "memory": 0.5, "cpu": 0.5},
                                services=[{"name": "SIP", "internal_port": 5060}],
                                whitelist=[{"address": "198.51.100.7", "description": "office", "enabled": [True]}],
                                apps={"extensions": 20, "quastor": -1, "desktop": -1})
    assert reply["status"] == "pending", reply
    done = scanned.console.wait(lambda m: m.get("task_id") == reply["task_id"] and (
        m.get("status") == "completed" or m.get("event") == "error"), timeout=240)
    assert done.get("status") == "completed", (done, scanned.server.stderr()[-3000:])
    scanned.wait_scans(2)
    t = scanned.tenant(MADE)
    assert t["status"] == "running" and t["serial"] == serial_of(scanned.lxd, MADE)
    # The scans found nothing to change in it (its creation stored every fact).
    changes = [m for m in scanned.console.messages if str(m.get("event", "")).startswith("container-")
               and m["event"] != "container-created"]
    assert changes == []


def test_a_container_made_behind_the_systems_back_is_found(scanned):
    qorn_lxc("init", DEBIAN, FOUND, "--cpu", "0.5", "--hd", "5GiB", "--mem", "512MiB")
    found = scanned.console.wait(lambda m: m.get("event") == "container-found", timeout=60)["data"]
    t = scanned.tenant(FOUND)
    assert found == {"name": FOUND, "uuid": t["uuid"]}
    # Stopped: its status alone, nothing read, zero limits, no site.
    assert (t["status"], t["owner"], t["serial"], t["address"]) == ("stopped", "", "", "")
    limits = scanned.rows("select cpu, memory, diskspace from containers where name = ?", FOUND)
    assert limits == [(0.0, 0.0, 0.0)]
    assert not link(FOUND).is_symlink() and not site(FOUND).exists()
    assert configtest()[0] == 0

    qorn_lxc("start", FOUND)
    address = scanned.address(FOUND)
    deadline = time.time() + 60
    while scanned.tenant(FOUND)["address"] != address:
        assert time.time() < deadline, scanned.tenant(FOUND)
        time.sleep(0.2)
    scanned.wait_scans(2)
    t = scanned.tenant(FOUND)
    assert t["status"] == "running" and t["serial"] == serial_of(scanned.lxd, FOUND)
    assert t["system_name"] == "Acme Corp" and t["version"] == "6.2.1" and t["extensions"] == 12
    assert link(FOUND).is_symlink() and f"http://{address}/" in site(FOUND).read_text()
    assert configtest()[0] == 0
    assert len(scanned.console.events("container-found")) == 1
    assert scanned.console.events("container-address-changed") == [
        {"uuid": t["uuid"], "name": FOUND, "before": "", "after": address}]


def test_changed_facts_are_each_stored_and_pushed_once(scanned):
    uuid, serial = scanned.tenant(MADE)["uuid"], serial_of(scanned.lxd, MADE)
    scanned.sh(MADE, "printf QZ-9999-0001 >/etc/qorn/serial; printf 6.3.0 >/etc/qorn/qorn-version; "
                     "printf 30 >/etc/standins/mysql.out; printf 5 >/etc/standins/trelk-metric-desktop.out; "
                     "printf 3 >/etc/standins/trelk-metric-quastor-agents.out")
    scanned.console.wait(lambda m: m.get("event") == "container-app-usage-changed" and m["data"]["name"] == MADE)
    scanned.wait_scans(2)
    expected = {
        "container-serial-changed": {"uuid": uuid, "name": MADE, "before": serial, "after": "QZ-9999-0001"},
        "container-version-changed": {"uuid": uuid, "name": MADE, "before": "6.2.1", "after": "6.3.0"},
        "container-extensions-changed": {"uuid": uuid, "name": MADE, "before": 12, "after": 30},
        "container-app-usage-changed": {"uuid": uuid, "name": MADE, "apps": {"desktop": 5, "quastor": 3}},
    }
    for event, data in expected.items():
        assert scanned.console.events(event, MADE) == [data], event
    t = scanned.tenant(MADE)
    assert (t["serial"], t["version"], t["extensions"]) == ("QZ-9999-0001", "6.3.0", 30)
    usage = scanned.rows("select name, usage from container_apps where container = ? and name != 'extensions' "
                         "order by name", uuid)
    assert usage == [("desktop", 5), ("quastor", 3)]


def test_a_new_address_is_stored_pushed_once_and_reaches_the_site_sip_rows_and_rules(scanned, kamailio_peers):
    t = scanned.tenant(MADE)
    old, new = t["address"], "10.199.0.241"
    assert old in [r[0] for r in kamailio_peers.sql("select domain from domain")]
    scanned.sh(MADE, f"ip addr del {old}/24 dev eth0; ip addr add {new}/24 dev eth0")
    changed = scanned.console.wait(lambda m: m.get("event") == "container-address-changed"
                                   and m["data"]["name"] == MADE)["data"]
    assert changed == {"uuid": t["uuid"], "name": MADE, "before": old, "after": new}
    scanned.wait_scans(2)
    assert len(scanned.console.events("container-address-changed", MADE)) == 1
    assert scanned.tenant(MADE)["address"] == new
    text = site(MADE).read_text()
    assert f"http://{new}/" in text and old not in text
    domains = [r[0] for r in kamailio_peers.sql("select domain from domain")]
    assert new in domains and old not in domains and MADE in domains
    # The found tenant, adopted and running, has rows of its own.
    did = kamailio_peers.sql(f"select did from domain where domain = '{MADE}'")[0][0]
    destinations = [r[0] for r in kamailio_peers.sql(f"select destination from dispatcher where setid = {did}")]
    assert destinations == [f"sip:{new}:5060"]
    assert [f"sip:{old}:5060"] not in kamailio_peers.sql("select destination from dispatcher")
    # The running proxy took the rows made again.
    running = kamailio_peers.domains()
    assert running.get(new) and running.get(MADE) == running[new] and old not in running, running
    assert kamailio_peers.dispatchers().get(running[new]) == [f"sip:{new}:5060"]
    rules = iptables()
    assert f"--to-destination {new}:5060" in rules and f"--to-destination {old}:5060" not in rules
    assert configtest()[0] == 0


def reload_proxy(kamailio_peers):
    """Kamailio's reloads, waiting out its limit between two dispatcher reloads.

    The server's scan may be remaking the rows at the same time, and each of its
    reloads holds the limit for another 5 s, so the wait is generous.
    """
    for what in ("dispatcher", "domain"):
        deadline = time.time() + 45
        while True:
            out = kamailio_peers.kamcmd(f"{what}.reload")
            if not out.startswith("error"):
                break
            assert "Ongoing reload" in out and time.time() < deadline, out
            time.sleep(1)


def test_sip_rows_lost_or_routed_elsewhere_behind_the_systems_back_are_made_again(scanned, kamailio_peers):
    address = scanned.tenant(MADE)["address"]
    stale = "10.199.0.250"

    def own_rows():
        found = kamailio_peers.sql(f"select did from domain where domain = '{MADE}'")
        if not found:
            return None
        did = found[0][0]
        domains = sorted(r[0] for r in kamailio_peers.sql(f"select domain from domain where did = '{did}'"))
        destinations = [r[0] for r in kamailio_peers.sql(f"select destination from dispatcher where setid = {did}")]
        return domains, destinations

    whole = own_rows()
    assert whole and whole[1] == [f"sip:{address}:5060"] and address in whole[0]
    drifts = [
        "delete from domain_attrs; delete from domain; delete from dispatcher",
        f"update dispatcher set destination = 'sip:{stale}:5060'; update domain set domain = '{stale}' "
        f"where domain = '{address}'",
    ]
    for drift in drifts:
        kamailio_peers.sql(drift)
        reload_proxy(kamailio_peers)  # the running proxy holds the drifted rows too
        deadline = time.time() + 60
        while own_rows() != whole:
            assert time.time() < deadline, (own_rows(), scanned.server.stderr()[-3000:])
            time.sleep(0.2)
        # And the running proxy took them.
        deadline = time.time() + 30
        while True:
            listed, domains = kamailio_peers.kamcmd("dispatcher.list"), kamailio_peers.kamcmd("domain.dump")
            if f"sip:{address}:5060" in listed and stale not in listed and address in domains and stale not in domains:
                break
            assert time.time() < deadline, (listed, domains)
            time.sleep(0.5)
    scanned.wait_scans(2)
    assert own_rows() == whole
    assert scanned.console.events("container-address-changed", MADE)[-1]["after"] == address


def insert_rows_of(kamailio_peers, name, address, did):
    """The rows a creation writes for NAME on ADDRESS, as a removal that could not reach MariaDB leaves them."""
    kamailio_peers.sql(
        f"insert into domain(domain, did, last_modified) values ('{name}', '{did}', now()), "
        f"('{name}.{HOST_DOMAIN}', '{did}', now()), ('{address}', '{did}', now()); "
        f"insert into domain_attrs(did, name, type, value, last_modified) values ('{did}', 'setid', 0, '{did}', now()); "
        f"insert into dispatcher(setid, destination, priority, description) "
        f"values ({did}, 'sip:{address}:5060', 1, '{name} default')")


def test_rows_of_names_no_tenant_holds_are_swept_and_free_their_address(scanned, kamailio_peers):
    """Rows of removed tenants: one on the address the tenant moves to (its new
    rows would be refused for the unique domain), one on an address nobody has;
    both go, and the running proxy drops them with the rows made for the tenant."""
    taken, unused = "10.199.0.242", "10.199.0.243"
    insert_rows_of(kamailio_peers, "scangone", taken, 9001)
    insert_rows_of(kamailio_peers, "scanold", unused, 9002)
    # The running proxy holds them, as before the removal (the server's next
    # scan may sweep them before the proxy can be asked, so it is not asked).
    reload_proxy(kamailio_peers)
    old, log_start = scanned.tenant(MADE)["address"], len(scanned.server.stderr())
    scanned.sh(MADE, f"ip addr del {old}/24 dev eth0; ip addr add {taken}/24 dev eth0")

    def settled():
        names = [r[0] for r in kamailio_peers.sql("select domain from domain")]
        if "scangone" in names or "scanold" in names or unused in names:
            return False
        did = kamailio_peers.sql(f"select did from domain where domain = '{taken}'")
        mine = kamailio_peers.sql(f"select did from domain where domain = '{MADE}'")
        return bool(did) and did == mine
    deadline = time.time() + 60
    while not settled():
        assert time.time() < deadline, (kamailio_peers.sql("select domain, did from domain"),
                                         scanned.server.stderr()[-3000:])
        time.sleep(0.2)
    did = kamailio_peers.sql(f"select did from domain where domain = '{MADE}'")[0][0]
    assert [r[0] for r in kamailio_peers.sql(f"select destination from dispatcher where setid = {did}")] == [
        f"sip:{taken}:5060"]
    assert kamailio_peers.sql("select count(*) from dispatcher where setid in (9001, 9002)") == [["0"]]
    # The running proxy took it: the tenant's rows, and none of the swept ones.
    deadline = time.time() + 30
    while True:
        running, sets = kamailio_peers.domains(), kamailio_peers.dispatchers()
        if (running.get(taken) == did and "scangone" not in running and unused not in running
                and sets.get(did) == [f"sip:{taken}:5060"] and "9002" not in sets):
            break
        assert time.time() < deadline, (running, sets)
        time.sleep(0.5)
    scanned.wait_scans(2)
    assert "Duplicate entry" not in scanned.server.stderr()[log_start:]
    assert kamailio_peers.sql(f"select did from domain where domain = '{MADE}'") == [[did]]


def test_a_stopped_tenant_changes_its_status_only(scanned):
    before = scanned.tenant(MADE)
    seen = len(scanned.console.messages)
    scanned.lxd.lxc("stop", "--force", MADE)
    scanned.console.wait(lambda m: m.get("event") == "container-status-changed" and m["data"]["name"] == MADE)
    scanned.wait_scans(2)
    with scanned.console.lock:
        later = [m for m in scanned.console.messages[seen:] if "event" in m]
    assert [m["event"] for m in later] == ["container-status-changed"]
    assert later[0]["data"] == {"uuid": before["uuid"], "name": MADE, "before": "running", "after": "stopped"}
    after = scanned.tenant(MADE)
    assert after == dict(before, status="stopped")


def test_a_container_deleted_behind_the_systems_back_is_lost(scanned):
    t = scanned.tenant(FOUND)
    scanned.lxd.lxc("delete", "--force", FOUND)
    lost = scanned.console.wait(lambda m: m.get("event") == "container-lost")["data"]
    assert lost == {"uuid": t["uuid"], "name": FOUND}
    assert scanned.tenant(FOUND) is None
    assert not site(FOUND).exists() and not link(FOUND).is_symlink()
    assert scanned.tenant(MADE) is not None


def test_lxd_out_of_reach_leaves_the_store_unchanged_and_the_scans_go_on(scanned):
    before = scanned.rows("select * from containers order by uuid")
    seen = len(scanned.console.messages)
    errors = scanned.server.stderr().count("Error while scanning containers:")
    LXD_LINK.unlink()
    LXD_LINK.symlink_to("/run/vo-scan-no-lxd.socket")
    try:
        deadline = time.time() + 30
        while scanned.server.stderr().count("Error while scanning containers:") < errors + 3:
            assert time.time() < deadline, scanned.server.stderr()[-2000:]
            time.sleep(0.2)
    finally:
        LXD_LINK.unlink()
        LXD_LINK.symlink_to(scanned.lxd.socket)
    assert scanned.rows("select * from containers order by uuid") == before
    with scanned.console.lock:
        assert [m for m in scanned.console.messages[seen:] if "event" in m] == []
    scanned.wait_scans(1)  # and with LXD back, scans complete again


def cpu_seconds(pid):
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_a_one_second_interval_queues_one_scan_at_a_time_without_spinning(scanned):
    pid = scanned.server.proc.pid
    start_text = scanned.server.stderr()
    cpu_before, t0 = cpu_seconds(pid), time.time()
    time.sleep(6)
    cpu_used, wall = cpu_seconds(pid) - cpu_before, time.time() - t0
    window = scanned.server.stderr()[len(start_text):]
    marks = re.findall(r"Performing container scan\.\.\.|Container scan completed|Error while scanning containers",
                       window)
    while marks and marks[0] != "Performing container scan...":
        marks.pop(0)  # the end of a scan begun before the window
    begun = marks.count("Performing container scan...")
    # A scan is queued no earlier than an interval after the last one ended:
    # at most one a second, and each ends before the next begins.
    assert 2 <= begun <= 7, marks
    assert all((i % 2 == 0) == (m == "Performing container scan...") for i, m in enumerate(marks)), marks
    assert window.count("Task scan-containers completed") in (begun - 1, begun, begun + 1)
    # A scheduler that spun would keep a core busy the whole time.
    assert cpu_used < wall / 2, (cpu_used, wall)
