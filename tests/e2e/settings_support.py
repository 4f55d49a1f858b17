"""The real server with two tenants on the real web front and firewall, for the
end-to-end tests of the console's settings and system information actions.

`settings_server` (module scope) starts the executable with the debug log on
a fresh database once the sandbox's LXD, Apache and the tenants' network
(apache_support.tenant_network) are up. The database holds two tenants
written straight into it: "t1" on 10.199.9.11, whose web whitelist lets only
127.0.0.2 in (so the host whitelist's web addresses join its site), and "t2"
on 10.199.9.12, open to everyone. The sandbox's rule set gets a nat and a
filter table (a fresh network namespace has none); the rules, the Apache tree
and the state directory are put back at the end.

`Host` snapshots what the settings change on the host: the Apache tree the
adapter writes (sites, links, includes) and the loaded iptables rules.
"""
import asyncio
import json
import math
import os
import pathlib
import re
import subprocess
import time
import uuid

import pytest

from apache_support import AVAILABLE, ENABLED, INCLUDES, clear_tree, fetch
from cli_support import start_server, stop
from conftest import STATE_DIR, wait_port
from console_support import Console, ConsoleServer, wait_first_scan

T1, T2 = ("t1", "10.199.9.11"), ("t2", "10.199.9.12")
# A booted host's rule set: the nat and filter tables exist.
BASE_RULES = "*nat\n:PREROUTING ACCEPT [0:0]\nCOMMIT\n*filter\n:FORWARD ACCEPT [0:0]\nCOMMIT\n"
REVERT_LINE = "settings change not confirmed in time: reverting the host whitelist"
VERSION_FILE = pathlib.Path("/etc/qornqz/version")


def clear_state():
    STATE_DIR.mkdir(parents=True, exist_ok=True)
    for p in STATE_DIR.iterdir():
        p.unlink()


def iptables_save():
    text = subprocess.run(["iptables-save"], capture_output=True, text=True, check=True).stdout
    return [re.sub(r" \[\d+:\d+\]$", "", line) for line in text.splitlines() if line and not line.startswith("#")]


def apache_tree():
    """Every file and link of the Apache tree the adapter writes: path -> text or link target."""
    tree = {}
    for d in (AVAILABLE, ENABLED, INCLUDES):
        for p in sorted(d.glob("*")) if d.exists() else []:
            if p.name.startswith("container-") or p.name.startswith("000-qorn-"):
                tree[str(p)] = ("-> " + os.readlink(p)) if p.is_symlink() else p.read_text()
    return tree


def round2(x):
    """The server's rounding to two decimals (half away from zero)."""
    return math.copysign(math.floor(abs(x) * 100 + 0.5) / 100, x)


def eventually(check, timeout=20.0, what="condition"):
    """Polls `check` until it gives a true value or `timeout` ends."""
    deadline = time.time() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.time() > deadline:
            raise AssertionError(f"{what} not reached in {timeout} s")
        time.sleep(0.1)


def whitelist(*entries):
    """Host whitelist entries from (address, web, ssh) triples or plain web addresses."""
    out = []
    for e in entries:
        address, web, ssh = (e, True, False) if isinstance(e, str) else e
        out.append({"id": 0, "description": f"entry {address}", "address": address, "ssh": ssh, "web": web})
    return out


def settings(interface, cpu=100, memory=100, image="tenant-deb"):
    return {"cpu_overprovision": cpu, "memory_overprovision": memory, "interface": interface, "pbx_image": image}


class SettingsServer(ConsoleServer):
    def reverts(self):
        return self.err.read_text().count(REVERT_LINE)

    def setting(self, name):
        rows = self.sql("select value from settings where name = ?", (name,))
        return rows[0][0] if rows else None

    def host_whitelist(self):
        return self.sql("select address, ssh, http, https from host_services order by id")

    def tenant_row(self, name, address, cpu=0.0, memory=0.0, diskspace=0.0, web=()):
        """A tenant row with its address, resources and web whitelist; its identifier."""
        tid = str(uuid.uuid4())
        self.sql("insert into containers (uuid, name, ip4_address, status, cpu, memory, diskspace) "
                 "values (?, ?, ?, 'running', ?, ?, ?)", (tid, name, address, cpu, memory, diskspace))
        web_service = self.sql("select uuid from whitelist_services where name = 'Web' and builtin = 1")[0][0]
        for source in web:
            entry = str(uuid.uuid4())
            self.sql("insert into container_whitelists (uuid, container, description, address) values (?, ?, '', ?)",
                     (entry, tid, source))
            self.sql("insert into whitelist_service_mappings (whitelist, service) values (?, ?)", (entry, web_service))
        return tid

    def admin_asks(self, action, **members):
        """One action on a fresh System Owner connection; its whole reply."""
        async def scenario():
            admin = await Console.login("admin", self.password)
            reply = await admin.do(action, **members)
            await admin.close()
            return reply
        return asyncio.run(scenario())

    async def change(self, console, interface, entries, **kw):
        """An "update-settings" that the server takes: the pushed token."""
        await console.ws.send(json.dumps(
            {"action": "update-settings", "message_id": 0, "settings": settings(interface, **kw),
             "whitelist": entries}))
        push = await console.push("confirm-changes", timeout=60)
        assert set(push) == {"event", "token"}, push
        return push["token"]

    async def confirmed(self, console, interface, entries, **kw):
        token = await self.change(console, interface, entries, **kw)
        reply = await console.do("confirm-changes", token=token)
        assert reply["status"] == "success", reply
        return reply


def serves(name, source):
    """The HTTP status of tenant `name`'s site for a request from `source`."""
    return fetch(name, "/", source=source)[0]


@pytest.fixture(scope="module")
def settings_server(lxd, apache, tenant_network, tmp_path_factory):
    saved_rules = subprocess.run(["iptables-save"], capture_output=True, text=True, check=True).stdout
    subprocess.run(["iptables-restore"], input=BASE_RULES, text=True, check=True)
    clear_tree()
    clear_state()
    db = tmp_path_factory.mktemp("settings") / "vo.db"
    proc, out, err = start_server(db, args=["-d"])
    try:
        wait_port("127.0.0.1", 8080, 30, proc)
        wait_first_scan(proc, err)
        server = SettingsServer(proc, db, out, err)
        server.tenants = {
            "t1": server.tenant_row(*T1, cpu=1.5, memory=2, diskspace=3, web=["127.0.0.2"]),
            "t2": server.tenant_row(*T2, cpu=0.5, memory=1, diskspace=2),
        }
        yield server
    finally:
        stop(proc)
        clear_tree()
        subprocess.run(["systemctl", "reload", "apache2"], check=False)
        subprocess.run(["iptables-restore"], input=saved_rules, text=True, check=False)
        clear_state()
        if VERSION_FILE.exists():
            VERSION_FILE.unlink()


__all__ = ["Console", "settings_server"]
