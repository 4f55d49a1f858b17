"""A tenant's address against the real LXD, Apache, iptables and MariaDB +
Kamailio: root inside one tenant puts another tenant's address, then the
bridge's own, first on its eth0. The stored address, the NAT rules, the site
and the SIP dispatcher stay as they were, and the other tenant's office
still reaches the other tenant.

The offices sit in a network namespace of their own ("office"), joined to
the host's outside interface `OUTSIDE` by a veth pair; each tenant's SIP
port answers with the tenant's name (busybox nc), so an office sees which
container took its connection."""
import asyncio
import json
import os
import pathlib
import sqlite3
import subprocess
import time

import pytest

from apache_support import apache, site  # noqa: F401
from conftest import STATE_DIR, Server
from console_support import Console
from lxd_support import lxd  # noqa: F401
from road_support import BASE_RULES, iptables, remove_site
from tenant_support import DEBIAN, tenant_images  # noqa: F401

VICTIM, CLAIMER = "addrvictim", "addrclaim"
OFFICES = {VICTIM: "198.51.100.7", CLAIMER: "198.51.100.8"}
OUTSIDE = "vo-office0"
HOST_OUTSIDE = "198.51.100.1"
BRIDGE = "10.199.0.1"
OFFICE_NS = f"office{os.getpid()}"
FORWARD = pathlib.Path("/proc/sys/net/ipv4/ip_forward")
# Connects from an office's address and prints what the far end says.
ANSWER = """import socket, sys
source, host, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
with socket.create_connection((host, port), timeout=5, source_address=(source, 0)) as s:
    print(s.recv(256).decode().strip())
"""


def office(*cmd, timeout=30):
    return subprocess.run(["ip", "netns", "exec", OFFICE_NS, *cmd], capture_output=True, text=True, timeout=timeout)


def sh(lxd, name, script):
    return lxd.lxc("exec", name, "--", "sh", "-c", script).stdout


class Tenants:
    def __init__(self, server, lxd, kamailio_peers):
        self.server = server
        self.lxd = lxd
        self.kamailio = kamailio_peers

    def rows(self, sql, *args):
        with sqlite3.connect(self.server.db) as c:
            return c.execute(sql, args).fetchall()

    def address(self, name):
        return self.rows("select ip4_address from containers where name = ?", name)[0][0]

    def external_port(self, name):
        return self.rows("select m.external_port from network_mappings m join containers c on c.uuid = m.container "
                         "where c.name = ? and m.internal_port = 5060", name)[0][0]

    def dispatcher(self, name):
        found = self.kamailio.sql(f"select did from domain where domain = '{name}'")
        if not found:
            return None
        did = found[0][0]
        return sorted(r[0] for r in self.kamailio.sql(f"select destination from dispatcher where setid = {did}"))

    def nat_rules(self):
        return sorted(line for line in iptables().splitlines() if "qz-" in line)

    def host_side(self):
        """What the host holds for both tenants."""
        return {"addresses": {n: self.address(n) for n in (VICTIM, CLAIMER)},
                "rules": self.nat_rules(),
                "sites": {n: site(n).read_text() for n in (VICTIM, CLAIMER)},
                "dispatchers": {n: self.dispatcher(n) for n in (VICTIM, CLAIMER)}}

    def scans(self):
        return self.server.stderr().count("Container scan completed")

    def wait_scans(self, n=3, timeout=90):
        start, deadline = self.scans(), time.time() + timeout
        while self.scans() < start + n:
            assert time.time() < deadline, self.server.stderr()[-3000:]
            time.sleep(0.2)

    def answer(self, name):
        """What the tenant's SIP port answers its office, through the host's NAT."""
        port = self.external_port(name)
        r = office("python3", "-c", ANSWER, OFFICES[name], HOST_OUTSIDE, str(port))
        return r.stdout.strip() or r.stderr.strip().splitlines()[-1:]

    def refusals(self):
        records = [json.loads(line) for line in self.server.stdout().splitlines() if line.startswith("{")]
        return [(r["name"], r["address"]) for r in records if r.get("event") == "tenant-address-refused"]


def make_offices():
    subprocess.run(["ip", "netns", "add", OFFICE_NS], check=True)
    for cmd in (["ip", "link", "add", OUTSIDE, "type", "veth", "peer", "name", "eth0", "netns", OFFICE_NS],
                ["ip", "addr", "add", f"{HOST_OUTSIDE}/24", "dev", OUTSIDE],
                ["ip", "link", "set", OUTSIDE, "up"],
                ["ip", "-n", OFFICE_NS, "link", "set", "lo", "up"],
                ["ip", "-n", OFFICE_NS, "link", "set", "eth0", "up"]):
        subprocess.run(cmd, check=True)
    for address in OFFICES.values():
        subprocess.run(["ip", "-n", OFFICE_NS, "addr", "add", f"{address}/24", "dev", "eth0"], check=True)


def clean(lxd):
    lxd.cleanup(VICTIM, CLAIMER)
    for name in (VICTIM, CLAIMER):
        remove_site(name)


@pytest.fixture(scope="module")
def tenants(tenant_images, apache, kamailio_peers, tmp_path_factory):  # noqa: F811
    lxd = tenant_images
    clean(lxd)
    kamailio_peers.clear()
    subprocess.run(["iptables-restore"], input=BASE_RULES, text=True, check=True)
    forward = FORWARD.read_text()
    FORWARD.write_text("1\n")
    make_offices()
    STATE_DIR.mkdir(parents=True, exist_ok=True)
    for p in STATE_DIR.iterdir():
        p.unlink()
    db = tmp_path_factory.mktemp("address") / "vo.db"
    server = Server(db, ["-d", "--scan=1s"]).wait_listening()
    try:
        with sqlite3.connect(db) as c:
            c.execute("replace into settings(name, value) values ('interface', ?)", (OUTSIDE,))
        password = (STATE_DIR / "init_password").read_text().strip("\n")

        async def create():
            console = await Console.login("admin", password)
            for name in (VICTIM, CLAIMER):
                reply = await console.ask("create-container", item={
                    "name": name, "image": DEBIAN, "diskspace": 4, "memory": 0.5, "cpu": 0.5},
                    services=[{"name": "SIP", "internal_port": 5060}],
                    whitelist=[{"address": OFFICES[name], "description": "office", "enabled": [True]}],
                    apps={"extensions": 20})
                assert reply["status"] == "pending", reply
                done = await console.until_done(reply["task_id"])
                assert done == "completed", (done, server.stderr()[-3000:])
            await console.close()
        asyncio.run(create())
        t = Tenants(server, lxd, kamailio_peers)
        for name in (VICTIM, CLAIMER):
            # The replies to the offices go back through the host.
            sh(lxd, name, f"ip route add default via {BRIDGE}; printf '#!/bin/sh\\necho {name}\\n' >/usr/bin/who-am-i; "
                          "chmod 755 /usr/bin/who-am-i; "
                          "setsid nc -ll -p 5060 -e /usr/bin/who-am-i </dev/null >/dev/null 2>&1 &")
        t.wait_scans()
        yield t
    finally:
        server.stop()
        clean(lxd)
        kamailio_peers.clear()
        subprocess.run(["ip", "netns", "del", OFFICE_NS], check=False)
        FORWARD.write_text(forward)
        for p in STATE_DIR.iterdir():
            p.unlink()


@pytest.mark.parametrize("claimed", ["the other tenant's address", "the bridge's address"])
def test_an_address_claimed_first_on_eth0_changes_nothing_on_the_host(tenants, claimed):
    own, other = tenants.address(CLAIMER), tenants.address(VICTIM)
    address = other if claimed == "the other tenant's address" else BRIDGE
    before = tenants.host_side()
    assert before["addresses"][CLAIMER] and before["addresses"][VICTIM] != own
    assert tenants.answer(VICTIM) == VICTIM
    assert tenants.answer(CLAIMER) == CLAIMER
    try:
        sh(tenants.lxd, CLAIMER, f"ip addr flush dev eth0 && ip addr add {address}/24 dev eth0 && "
                                 f"ip addr add {own}/24 dev eth0")
        first = [a for a in tenants.lxd.state(CLAIMER)["network"]["eth0"]["addresses"] if a["family"] == "inet"]
        assert first[0]["address"] == address  # what LXD reports first
        tenants.wait_scans()
        assert tenants.host_side() == before
        assert tenants.refusals().count((CLAIMER, address)) == 1
        # The other tenant's office still reaches it.
        assert tenants.answer(VICTIM) == VICTIM
    finally:
        sh(tenants.lxd, CLAIMER, f"ip addr flush dev eth0; ip addr add {own}/24 dev eth0; "
                                 f"ip route add default via {BRIDGE}")
    tenants.wait_scans()
    assert tenants.host_side() == before
    assert tenants.answer(VICTIM) == VICTIM
    assert tenants.answer(CLAIMER) == CLAIMER


def test_the_scan_turns_on_the_nic_filtering_the_unmanaged_bridge_allows(tenants):
    """lxdbr0 is a bridge LXD does not manage: LXD filters MAC addresses on it,
    and IPv4 only by an address configured on the NIC."""
    for name in (VICTIM, CLAIMER):
        device = tenants.lxd.instance(name)["devices"]["eth0"]
        assert device.get("security.mac_filtering") == "true", device
        assert "security.ipv4_filtering" not in device, device
    records = [json.loads(line) for line in tenants.server.stdout().splitlines() if line.startswith("{")]
    turned_on = [(r["name"], r["keys"]) for r in records if r.get("event") == "tenant-nic-filtering"]
    assert sorted(turned_on) == [(CLAIMER, ["security.mac_filtering"]), (VICTIM, ["security.mac_filtering"])]


def test_the_address_lxd_holds_for_the_nic_is_stored_whatever_the_container_claims(tenants):
    """With the NIC's address configured in LXD (which an unmanaged bridge
    takes together with IPv4 filtering), that address is the tenant's, the
    scan turns nothing on and writes no refusal, and LXD drops what the
    container sends from the claimed address."""
    own, other = tenants.address(CLAIMER), tenants.address(VICTIM)
    tenants.lxd.lxc("config", "device", "set", CLAIMER, "eth0", f"ipv4.address={own}",
                    "security.ipv4_filtering=true")
    before = tenants.host_side()
    refused = len(tenants.refusals())
    sh(tenants.lxd, CLAIMER, f"ip addr flush dev eth0 && ip addr add {other}/24 dev eth0 && "
                             f"ip addr add {own}/24 dev eth0")
    tenants.wait_scans()
    assert tenants.host_side() == before
    assert len(tenants.refusals()) == refused
    assert tenants.answer(VICTIM) == VICTIM
