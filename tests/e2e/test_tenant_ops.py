"""The road of a tenant through the console, against the real server in the
sandbox with the real LXD (tenant test image), Apache, iptables and MariaDB +
Kamailio: creation with every trace it leaves, stop, start, upgrade and
removal, and a failed creation that leaves nothing behind."""
import asyncio
import json
import sqlite3
import subprocess

import pytest
import websockets

from apache_support import HOST_DOMAIN, apache, configtest, link, site  # noqa: F401
import secrets_support
from conftest import STATE_DIR
from lxd_support import lxd  # noqa: F401
from tenant_support import DEBIAN, tenant_images  # noqa: F401

URL = "ws://127.0.0.1:8080/"
NAME = "roadpbx"
SERIAL = "QZ-1234-5678"


class Console:
    """One logged-in console connection; pushes are kept in arrival order."""

    def __init__(self, ws):
        self.ws = ws
        self.next_id = 0
        self.pushes = []

    @classmethod
    async def login(cls, username, password):
        ws = await websockets.connect(URL, max_size=None)
        json.loads(await ws.recv())  # the greeting
        c = cls(ws)
        reply = await c.ask("authenticate", username=username, password=password)
        assert reply["status"] == "success", reply
        return c

    async def _next(self, timeout):
        return json.loads(await asyncio.wait_for(self.ws.recv(), timeout))

    async def ask(self, action, **members):
        self.next_id += 1
        await self.ws.send(json.dumps({"action": action, "message_id": self.next_id, **members}))
        while True:
            m = await self._next(30)
            if m.get("message_id") == self.next_id:
                return m
            self.pushes.append(m)

    async def until_done(self, task_id, timeout=240):
        """The pushes up to the task's completion or its "error" push."""
        while True:
            for m in self.pushes:
                if m.get("status") == "completed" and m.get("task_id") == task_id:
                    return "completed"
                if m.get("event") == "error" and m["data"]["task_id"] == task_id:
                    return "failed: " + m["data"]["reason"]
            self.pushes.append(await self._next(timeout))

    def events(self):
        return [m["event"] for m in self.pushes if "event" in m]


def rows(db, sql, *args):
    with sqlite3.connect(db) as c:
        return c.execute(sql, args).fetchall()


# A host's rule set as a booted host has it: the nat and filter tables exist
# (a fresh network namespace has none, and the firewall adapter edits the
# tables it is given).
BASE_RULES = "*nat\n:PREROUTING ACCEPT [0:0]\nCOMMIT\n*filter\n:FORWARD ACCEPT [0:0]\nCOMMIT\n"


def iptables():
    return subprocess.run(["iptables-save"], capture_output=True, text=True, check=True).stdout


@pytest.fixture
def road(server_factory, tmp_path, tenant_images, apache, kamailio):  # noqa: F811
    lxd = tenant_images
    lxd.cleanup(NAME)
    subprocess.run(["iptables-restore"], input=BASE_RULES, text=True, check=True)
    db = tmp_path / "vo.db"
    server = server_factory(args=["-d"], db=db)
    with sqlite3.connect(db) as c:
        c.execute("replace into settings(name, value) values ('interface', 'eth0')")
    server.db_path = db
    server.lxd = lxd
    server.password = (STATE_DIR / "init_password").read_text().strip("\n")
    yield server
    lxd.cleanup(NAME)
    for p in (site(NAME), link(NAME)):
        if p.is_symlink() or p.exists():
            p.unlink()


def create_request():
    return {"item": {"name": NAME, "image": DEBIAN, "diskspace": 5, "memory": 0.5, "cpu": 0.5,
                     "company_name": "Road Ltd"},
            "services": [{"name": "SIP", "internal_port": 5060}],
            "whitelist": [{"address": "198.51.100.7", "description": "office", "enabled": [True]}],
            "apps": {"extensions": 20, "quastor": -1}}


def test_a_tenant_created_through_the_console_stands_on_every_peer(road, kamailio):
    lxd = road.lxd

    async def scenario():
        c = await Console.login("admin", road.password)
        reply = await c.ask("create-container", **create_request())
        assert reply["status"] == "pending", reply
        created = await c.until_done(reply["task_id"])
        assert created == "completed", (created, road.stderr())
        assert c.events() == ["creating-container", "container-created"]
        data = [m for m in c.pushes if m.get("event") == "container-created"][0]["data"]
        listed = (await c.ask("containers"))["data"]
        return data, listed

    data, listed = asyncio.run(scenario())
    tid = data["uuid"]
    assert data["name"] == NAME and data["status"] == "running" and data["serial"] == SERIAL
    assert sorted(data["apps"]) == ["extensions", "quastor"]
    assert [t["name"] for t in listed] == [NAME]

    # The container with its limits, running with its address.
    inst = lxd.instance(NAME)
    assert inst["config"].get("limits.memory") in ("512MiB", "512MB")
    address = rows(road.db_path, "select ip4_address from containers where uuid = ?", tid)[0][0]
    assert address.startswith("10.199.0.")
    # The site, which Apache accepts.
    text = site(NAME).read_text()
    assert f"ServerName {NAME}.{HOST_DOMAIN}" in text and f"http://{address}/" in text
    assert link(NAME).is_symlink()
    assert configtest()[0] == 0
    # The NAT rule and the forward chain.
    rules = iptables()
    assert f"qz-forward-{NAME}" in rules, [l for l in road.stderr().splitlines() if "iptables" in l or "irewall" in l]
    assert f"--to-destination {address}:5060" in rules
    assert "198.51.100.7" in rules
    # The SIP proxy rows.
    domains = [r[0] for r in kamailio.sql("select domain from domain")]
    assert NAME in domains and address in domains
    # The add-on rows, the package installed, the key stored and pushed.
    assert rows(road.db_path, "select name, status from container_apps where container = ? order by name", tid) == [
        ("extensions", 1), ("quastor", 1)]
    log = lxd.lxc("exec", NAME, "--", "cat", "/var/log/standins.log").stdout
    assert "quastor" in log
    assert rows(road.db_path, "select name, role from api_keys") == [(SERIAL, 1)]
    assert rows(road.db_path, "select api_key_name from containers where uuid = ?", tid) == [(SERIAL,)]
    key_file = lxd.lxc("exec", NAME, "--", "cat", "/etc/qorn/qz.conf").stdout.strip()
    assert key_file
    secrets_support.note(key_file, "a tenant's key file")
    for (key_hash,) in rows(road.db_path, "select key from api_keys"):
        secrets_support.note(key_hash, "a tenant's API key hash")
    # The event row and the audit record.
    assert ("container-created", "admin") in rows(road.db_path, "select type, user from events")
    records = [json.loads(line) for line in road.stdout().splitlines() if line.startswith("{")]
    created = [r for r in records if r.get("event") == "tenant-created"]
    assert created and created[0]["tenant"] == {"uuid": tid, "name": NAME}


def test_stop_start_upgrade_and_removal_through_the_console(road, kamailio):
    lxd = road.lxd

    async def scenario():
        c = await Console.login("admin", road.password)
        reply = await c.ask("create-container", **create_request())
        assert await c.until_done(reply["task_id"]) == "completed", road.stderr()
        tid = [m for m in c.pushes if m.get("event") == "container-created"][0]["data"]["uuid"]

        reply = await c.ask("stop-container", uuid=tid)
        assert await c.until_done(reply["task_id"]) == "completed"
        assert lxd.state(NAME)["status"] == "Stopped"
        reply = await c.ask("start-container", uuid=tid)
        assert await c.until_done(reply["task_id"]) == "completed"
        assert lxd.state(NAME)["status"] == "Running"
        reply = await c.ask("upgrade-containers", uuids=[tid])
        assert await c.until_done(reply["task_id"]) == "completed"
        assert "container-upgraded" in c.events()

        reply = await c.ask("remove-container", uuid=tid)
        assert await c.until_done(reply["task_id"]) == "completed", road.stderr()
        assert c.events()[-2:] == ["removing-container", "container-removed"]
        again = await c.ask("remove-container", uuid=tid)
        return tid, again

    tid, again = asyncio.run(scenario())
    assert again == {"message_id": again["message_id"], "status": "error", "message": "Tenant does not exist"}
    assert NAME not in lxd.names()
    assert not site(NAME).exists() and not link(NAME).is_symlink()
    assert configtest()[0] == 0
    assert f"qz-forward-{NAME}" not in iptables()
    assert kamailio.sql("select domain from domain") == []
    assert rows(road.db_path, "select count(*) from api_keys") == [(0,)]
    assert rows(road.db_path, "select count(*) from containers") == [(0,)]


def test_a_creation_that_fails_on_the_web_front_leaves_nothing(road, kamailio):
    broken = site(NAME).parent.parent / "sites-enabled" / "zz-broken.conf"
    broken.write_text("ThisIsNotADirective on\n")
    try:
        async def scenario():
            c = await Console.login("admin", road.password)
            reply = await c.ask("create-container", **create_request())
            return c, await c.until_done(reply["task_id"])

        c, outcome = asyncio.run(scenario())
    finally:
        broken.unlink()
    assert outcome.startswith("failed: "), outcome
    assert "container-created" not in c.events()
    assert c.events()[-2:] == ["container-removed", "error"]
    assert NAME not in road.lxd.names()
    assert not site(NAME).exists() and not link(NAME).is_symlink()
    assert kamailio.sql("select domain from domain") == []
    assert f"qz-forward-{NAME}" not in iptables()
    assert rows(road.db_path, "select count(*) from containers") == [(0,)]
    assert rows(road.db_path, "select count(*) from api_keys") == [(0,)]
