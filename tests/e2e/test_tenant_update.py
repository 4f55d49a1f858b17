"""Tenant updates through the console, against the real server in the sandbox
with the real LXD (tenant test image), Apache, iptables and MariaDB +
Kamailio. Creation is the slow part, so the module makes its tenant once and
the tests update it in turn; every test leaves it running, and reads its
current name and limits from the server rather than assuming them. The last
test needs a second tenant: its container is made with the host helper and
its row written into the store (quicker than a second creation); the
sandbox's storage pool of 8 GiB holds it once the first has shrunk to 4."""
import asyncio
import json
import re
import sqlite3
import subprocess
import uuid

import pytest

from apache_support import HOST_DOMAIN, apache, configtest, link, site  # noqa: F401
from conftest import STATE_DIR, Server
from console_support import Console, update_request
from lxd_support import lxd  # noqa: F401
from tenant_support import DEBIAN, clear_tenants, tenant_images  # noqa: F401

ALPHA, BETA = "updalpha", "updbeta"
RENAMED, FAILED_NAME = "updgamma", "upddelta"
NAMES = (ALPHA, BETA, RENAMED, FAILED_NAME)
QORN_LOG = "/run/standins/qorn-lxc.log"
QORN_FAIL = "/run/standins/qorn-lxc.fail"
BROKEN_SITE = "/etc/apache2/sites-enabled/zz-broken.conf"
# A booted host's tables (see test_tenant_ops).
BASE_RULES = "*nat\n:PREROUTING ACCEPT [0:0]\nCOMMIT\n*filter\n:FORWARD ACCEPT [0:0]\nCOMMIT\n"


class TaskConsole(Console):
    async def current(self, tid):
        """An update request that leaves the tenant as the console shows it."""
        return await update_request(self, tid)

    async def update(self, request):
        reply = await self.ask("update-container", **request)
        assert reply["status"] == "pending", reply
        return await self.until_done(reply["task_id"])

    @classmethod
    def run_as_admin(cls, password, scenario):
        """Runs the coroutine SCENARIO(console) on a console logged in as "admin"."""
        async def logged_in():
            c = await cls.login("admin", password)
            try:
                return await scenario(c)
            finally:
                await c.close()
        return asyncio.run(logged_in())


class Site:
    def __init__(self, server, lxd, kamailio, password, ids):
        self.server, self.lxd, self.kamailio, self.password, self.ids = server, lxd, kamailio, password, ids

    def sql(self, statement, *args):
        with sqlite3.connect(self.server.db, timeout=10) as c:
            rows = c.execute(statement, args).fetchall()
        c.close()
        return rows

    def name(self, tid):
        return self.sql("select name from containers where uuid = ?", tid)[0][0]

    def sh(self, name, script):
        return self.lxd.lxc("exec", name, "--", "sh", "-c", script).stdout

    def status(self, name):
        return self.lxd.state(name)["status"]

    def domains(self):
        return sorted(r[0] for r in self.kamailio.sql("select domain from domain"))

    def events(self):
        """The event rows' types, logins left out."""
        return self.sql("select type from events where type != 'client-authenticated'")

    def qorn_calls(self):
        """The helper's calls so far, one argument list each."""
        with open(QORN_LOG) as f:
            return [json.loads(line) for line in f if line.strip()]

    def create(self, name, disk):
        async def scenario(c):
            reply = await c.ask("create-container", **create_request(name, disk))
            assert reply["status"] == "pending", reply
            assert await c.until_done(reply["task_id"]) == "completed", self.server.stderr()[-3000:]
            return [m for m in c.pushes if m.get("event") == "container-created"][-1]["data"]["uuid"]
        self.ids[name] = self.run(scenario)

    def run(self, scenario):
        return TaskConsole.run_as_admin(self.password, scenario)


def iptables():
    return subprocess.run(["iptables-save"], capture_output=True, text=True, check=True).stdout


def create_request(name, disk):
    return {"item": {"name": name, "image": DEBIAN, "diskspace": disk, "memory": 0.5, "cpu": 0.5,
                     "company_name": name + " Ltd"},
            "services": [{"name": "SIP", "internal_port": 5060}],
            "whitelist": [{"address": "198.51.100.7", "description": "office", "enabled": [True]}],
            "apps": {"extensions": 20, "quastor": -1}}


@pytest.fixture(scope="module")
def tenants(tmp_path_factory, tenant_images, apache, kamailio_peers):  # noqa: F811
    lxd = tenant_images
    clear_tenants(lxd, kamailio_peers, NAMES)
    subprocess.run(["iptables-restore"], input=BASE_RULES, text=True, check=True)
    db = tmp_path_factory.mktemp("update") / "vo.db"
    # Only the scan at start-up: a periodic one would copy into the store what a
    # failed update left inside a container (its system name), which no undo
    # takes back there, and the tests compare the store with what it was.
    server = Server(db, ["-d", "--scan=1h"]).wait_listening()
    with sqlite3.connect(db) as c:
        c.execute("replace into settings(name, value) values ('interface', 'eth0')")
    c.close()
    password = (STATE_DIR / "init_password").read_text().strip("\n")
    s = Site(server, lxd, kamailio_peers, password, {})
    try:
        s.create(ALPHA, 5)
        yield s
    finally:
        server.stop()
        clear_tenants(lxd, kamailio_peers, NAMES)


def test_an_update_that_changes_nothing_reports_no_change(tenants):
    tid = tenants.ids[ALPHA]
    rows = len(tenants.events())

    async def scenario(c):
        outcome = await c.update(await c.current(tid))
        return outcome, c.events()

    outcome, events = tenants.run(scenario)
    assert outcome == "completed", tenants.server.stderr()[-3000:]
    assert events == ["updating-container", "container-updated"]
    assert len(tenants.events()) == rows
    name = tenants.name(tid)
    assert tenants.status(name) == "Running"
    assert link(name).is_symlink() and f"qz-forward-{name}" in iptables()
    assert rows_of_apps(tenants, tid) == [("extensions", 1), ("quastor", 1)]


def rows_of_apps(tenants, tid):
    return tenants.sql("select name, status from container_apps where container = ? order by name", tid)


def test_a_rename_while_running_moves_site_chain_sip_domain_and_host_names(tenants):
    tid = tenants.ids[ALPHA]
    old = tenants.name(tid)
    tenants.sh(old, f"printf '127.0.0.1 localhost\\n127.0.1.1 {old} {old}.{HOST_DOMAIN}\\n' >/etc/hosts")

    async def scenario(c):
        request = await c.current(tid)
        request["item"]["name"] = RENAMED
        return await c.update(request), c.events()

    outcome, events = tenants.run(scenario)
    assert outcome == "completed", tenants.server.stderr()[-3000:]
    assert events == ["updating-container", "container-renamed", "container-updated"]
    assert tenants.name(tid) == RENAMED
    names = tenants.lxd.names()
    assert RENAMED in names and old not in names
    assert tenants.status(RENAMED) == "Running"
    assert f"ServerName {RENAMED}.{HOST_DOMAIN}" in site(RENAMED).read_text() and link(RENAMED).is_symlink()
    assert not site(old).exists() and not link(old).is_symlink()
    assert configtest()[0] == 0
    rules = iptables()
    assert f"qz-forward-{RENAMED}" in rules and f"qz-forward-{old}" not in rules
    domains = tenants.domains()
    assert RENAMED in domains and old not in domains
    # The running proxy took the renamed rows too (the update's dial plan
    # rebuild came right after the rename's reload).
    running = tenants.kamailio.domains()
    assert running.get(RENAMED) and running.get(f"{RENAMED}.{HOST_DOMAIN}") == running[RENAMED], running
    assert old not in running and f"{old}.{HOST_DOMAIN}" not in running
    assert tenants.sh(RENAMED, "cat /etc/hostname").strip() == RENAMED
    assert tenants.sh(RENAMED, "cat /etc/hosts") == (
        f"127.0.0.1 localhost\n127.0.1.1 {RENAMED} {RENAMED}.{HOST_DOMAIN}\n")
    assert ("container-renamed",) in tenants.events()


def test_a_stopped_tenant_is_not_renamed_but_gets_its_system_name(tenants):
    tid = tenants.ids[ALPHA]
    name = tenants.name(tid)

    async def scenario(c):
        reply = await c.ask("stop-container", uuid=tid)
        assert await c.until_done(reply["task_id"]) == "completed"
        request = await c.current(tid)
        renamed = dict(request, item=dict(request["item"], name=FAILED_NAME, company_name="Changed"))
        refused = await c.update(renamed)
        calls = len(tenants.qorn_calls())
        system_named = await c.update(dict(request, item=dict(request["item"], system_name="Front desk")))
        stopped_after = tenants.status(name)
        helper = tenants.qorn_calls()[calls:]
        reply = await c.ask("start-container", uuid=tid)
        assert await c.until_done(reply["task_id"]) == "completed"
        return refused, system_named, stopped_after, helper

    refused, system_named, stopped_after, helper = tenants.run(scenario)
    assert refused == "failed: Container must be running to rename it"
    assert tenants.name(tid) == name and FAILED_NAME not in tenants.lxd.names()
    assert tenants.sql("select company_name from container_details where uuid = ?", tid) == [(ALPHA + " Ltd",)]
    assert system_named == "completed", tenants.server.stderr()[-3000:]
    assert stopped_after == "Stopped"
    # Started for the change (the adapter's own start then finds it running), stopped again.
    assert helper == [["start", name], ["start", name], ["stop", name]]
    assert tenants.sql("select system_name from containers where uuid = ?", tid) == [("Front desk",)]
    log = tenants.sh(name, "cat /var/log/standins.log")
    assert "trelk\tset-system-name\tFront desk" in log


def test_memory_alone_keeps_the_tenant_running_and_disk_stops_it_for_the_change(tenants):
    tid = tenants.ids[ALPHA]
    name = tenants.name(tid)

    async def scenario(c):
        request = await c.current(tid)
        calls = len(tenants.qorn_calls())
        memory = await c.update(dict(request, item=dict(request["item"], memory=1)))
        after_memory = tenants.qorn_calls()[calls:]
        calls = len(tenants.qorn_calls())
        disk = await c.update(dict(request, item=dict(request["item"], memory=1, diskspace=4)))
        return memory, after_memory, disk, tenants.qorn_calls()[calls:]

    memory, after_memory, disk, after_disk = tenants.run(scenario)
    assert memory == "completed" and disk == "completed", tenants.server.stderr()[-3000:]
    limits = ["--cpu", "0.5", "--hd", "5GiB", "--mem", "1024MiB"]
    assert after_memory == [["res", "cfg", name, *limits]]
    limits[3] = "4GiB"
    assert after_disk == [["stop", name], ["res", "cfg", name, *limits], ["start", name]]
    inst = tenants.lxd.instance(name)
    assert inst["config"]["limits.memory"] == "1024MiB"
    assert inst["expanded_devices"]["root"]["size"] == "4GiB"
    assert tenants.status(name) == "Running"
    assert tenants.sql("select diskspace, memory from containers where uuid = ?", tid) == [(4.0, 1.0)]


def test_add_ons_are_added_and_removed_with_one_upgrade(tenants):
    tid = tenants.ids[ALPHA]
    name = tenants.name(tid)
    tenants.sh(name, ": >/var/log/standins.log")

    async def scenario(c):
        request = await c.current(tid)
        request["apps"] = {"extensions": 20, "zrq-basic": -1, "rooms": 3, "desktop": -1}
        return await c.update(request), c.events()

    outcome, events = tenants.run(scenario)
    assert outcome == "completed", tenants.server.stderr()[-3000:]
    calls = [line.split("\t") for line in tenants.sh(name, "cat /var/log/standins.log").splitlines()]
    packages = [c for c in calls if c[0] in ("apt", "apt-get")]
    assert [c for c in packages if "full-upgrade" in c or c[1:] == ["update"]] == [
        ["apt-get", "update"],
        ["apt", "-o", "Dpkg::Options::=--force-confdef", "-o", "Dpkg::Options::=--force-confold", "full-upgrade",
         "-y"]]
    installed = sorted(c[-1] for c in packages if "install" in c)
    removed = [c[-1] for c in packages if "remove" in c]
    assert installed == ["desktop", "rooms"] and removed == ["quastor"]
    assert rows_of_apps(tenants, tid) == [("desktop", 1), ("extensions", 1), ("quastor", 0), ("rooms", 1),
                                          ("zrq-basic", 1)]
    assert events.count("container-app-installed") == 3 and events.count("container-app-removed") == 1


def limits_of(tenants, tid):
    name = tenants.name(tid)
    inst = tenants.lxd.instance(name)
    return {"name": name, "status": tenants.status(name), "memory": inst["config"]["limits.memory"],
            "disk": inst["expanded_devices"]["root"]["size"],
            "stored": tenants.sql("select name, diskspace, memory, system_name from containers where uuid = ?", tid),
            "company": tenants.sql("select company_name from container_details where uuid = ?", tid),
            "apps": rows_of_apps(tenants, tid), "site": site(name).exists() and link(name).is_symlink(),
            "sip": name in tenants.domains(), "lxd": sorted(n for n in tenants.lxd.names() if n in NAMES)}


def test_a_failure_at_a_host_step_restores_what_the_undo_actions_own(tenants):
    tid = tenants.ids[ALPHA]
    before = limits_of(tenants, tid)
    name = before["name"]

    def change(request, **item):
        return dict(request, item=dict(request["item"], company_name="Changed", **item))

    async def update_with_file(c, request, path, text):
        """The update's outcome while the file at `path` holds `text`."""
        with open(path, "w") as f:
            f.write(text)
        try:
            return await c.update(request)
        finally:
            subprocess.run(["rm", "-f", path], check=True)

    async def web_front_refuses(c):
        request = change(await c.current(tid), name=FAILED_NAME, memory=2, diskspace=7, system_name="Other")
        return await update_with_file(c, request, BROKEN_SITE, "ThisIsNotADirective on\n")

    async def helper_refuses(c):
        request = change(await c.current(tid), memory=2)
        return await update_with_file(c, request, QORN_FAIL, "res")

    async def upgrade_refuses(c):
        request = await c.current(tid)
        request["apps"] = {"extensions": 20, "cloudphone": -1}
        tenants.sh(name, "printf 'E: no network\\n' >/etc/standins/apt-get-update.err"
                         " && printf 100 >/etc/standins/apt-get-update.exit")
        try:
            return await c.update(change(request))
        finally:
            tenants.sh(name, "rm -f /etc/standins/apt-get-update.err /etc/standins/apt-get-update.exit")

    # The web front's refusal comes after the helper's: its undo pass's own
    # reload fails too while the broken site is there, so it leaves its journal
    # row, and the next update settles that row first (which needs the helper).
    for scenario, reason in ((helper_refuses, "exit status 1"), (web_front_refuses, None),
                             (upgrade_refuses, "E: no network\n")):
        outcome = tenants.run(scenario)
        assert outcome.startswith("failed: "), (scenario.__name__, outcome)
        if reason:
            assert outcome == "failed: " + reason, scenario.__name__
        assert limits_of(tenants, tid) == before, (scenario.__name__, tenants.server.stderr()[-4000:])
    assert not site(FAILED_NAME).exists() and not link(FAILED_NAME).is_symlink()
    assert configtest()[0] == 0
    records = [json.loads(line) for line in tenants.server.stdout().splitlines() if line.startswith("{")]
    assert [r["reason"] for r in records if r.get("event") == "upgrading-tenant-failed"] == ["E: no network\n"]


def test_two_queued_updates_with_one_pattern_store_it_once(tenants):
    for step in (["init", DEBIAN, BETA, "--cpu", "0.5", "--hd", "4GiB", "--mem", "512MiB"], ["start", BETA]):
        subprocess.run(["qorn-lxc", *step], capture_output=True, text=True, check=True, timeout=120)
    alpha, beta = tenants.ids[ALPHA], str(uuid.uuid4())
    tenants.sql("insert into containers (uuid, name, diskspace, memory, cpu, status) values (?, ?, 4, 0.5, 0.5, "
                "'running')", beta, BETA)
    tenants.sql("insert into container_details (uuid, company_name) values (?, ?)", beta, BETA + " Ltd")

    async def scenario(c):
        first, second = await c.current(alpha), await c.current(beta)
        # A slow task ahead of both, so that both pass their checks first.
        ahead = await c.ask("stop-container", uuid=beta)
        one = await c.ask("update-container", **dict(first, did_routes=[{"pattern": "5551"}]))
        two = await c.ask("update-container", **dict(second, item=dict(second["item"], company_name="Changed"),
                                                      did_routes=[{"pattern": "5552"}, {"pattern": " 5551 "}]))
        assert [r["status"] for r in (ahead, one, two)] == ["pending"] * 3, (ahead, one, two)
        return [await c.until_done(r["task_id"]) for r in (ahead, one, two)]

    outcomes = tenants.run(scenario)
    assert outcomes == ["completed", "completed", "failed: Duplicate DID Route pattern 5551"], outcomes
    assert tenants.sql("select uuid, pattern from did_routing") == [(alpha, "5551")]
    assert tenants.sql("select company_name from container_details where uuid = ?", beta) == [(BETA + " Ltd",)]


def test_a_name_another_tenant_has_in_other_letter_case_is_refused_before_any_task(tenants):
    """"abc" stored, then "ABC" asked for by a creation and by a rename of the
    module's running tenant: both are refused before any task, and neither the
    store nor LXD, Apache, iptables or the SIP database changes."""
    tid = tenants.ids[ALPHA]
    other = str(uuid.uuid4())
    tenants.sql("insert into containers (uuid, name, diskspace, memory, cpu, status) values (?, 'abc', 4, 0.5, 0.5, "
                "'stopped')", other)
    tenants.sql("insert into container_details (uuid) values (?)", other)

    def host():
        return {"lxd": sorted(tenants.lxd.names()), "sites": sorted(str(p) for d in (site("x").parent, link("x").parent) for p in d.iterdir()),
                # Without the dump's time comments and the chains' packet counters.
                "rules": [re.sub(r"\[\d+:\d+\]", "", line) for line in iptables().splitlines()
                          if not line.startswith("#")],
                "sip": tenants.domains(),
                "store": tenants.sql("select uuid, name, status from containers order by uuid"),
                "events": tenants.events()}

    before = host()
    message = "Tenant name ABC differs only in letter case from the tenant abc"

    async def scenario(c):
        created = await c.ask("create-container", **create_request("ABC", 4))
        request = await c.current(tid)
        request["item"]["name"] = "ABC"
        renamed = await c.ask("update-container", **request)
        return created, renamed, c.events()

    try:
        created, renamed, events = tenants.run(scenario)
        for reply in (created, renamed):
            assert (reply["status"], reply["message"]) == ("error", message), reply
            assert "task_id" not in reply
        assert events == []
        assert host() == before
    finally:
        tenants.sql("delete from container_details where uuid = ?", other)
        tenants.sql("delete from containers where uuid = ?", other)
