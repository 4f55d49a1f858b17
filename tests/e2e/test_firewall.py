"""The firewall adapter on real iptables, through tests/drivers/adapter_driver.

Each test gets fresh network namespaces: "host" runs the adapter (its rules are
the only ones touched), "peer" stands for the outside, joined to the host's
external interface ext0 by a veth pair, and "tenant" holds the tenant's address
behind the host. Rule sets are compared as iptables-save prints them, without
its comments and counters.
"""
import itertools
import json
import os
import re
import sqlite3
import subprocess
import uuid

import pytest

from conftest import BUILD, run

DRIVER = BUILD / "tests" / "adapter_driver"
STORE_INIT = BUILD / "tests" / "store_init"
RULES_FILE = "/etc/iptables/rules.v4"

# Rules of other programs, in both tables the adapter writes to.
OTHER_RULES = """*filter
:INPUT ACCEPT [0:0]
:FORWARD ACCEPT [0:0]
:OUTPUT ACCEPT [0:0]
-A INPUT -p tcp -m tcp --dport 22 -m comment --comment "other program" -j ACCEPT
-A FORWARD -s 203.0.113.0/24 -j DROP
COMMIT
*nat
:PREROUTING ACCEPT [0:0]
:INPUT ACCEPT [0:0]
:OUTPUT ACCEPT [0:0]
:POSTROUTING ACCEPT [0:0]
:OTHER - [0:0]
-A POSTROUTING -o ext0 -j OTHER
-A OTHER -j RETURN
COMMIT
"""

_names = itertools.count()


class Netns:
    def __init__(self, role):
        self.name = f"fw{os.getpid()}{next(_names)}{role}"
        subprocess.run(["ip", "netns", "add", self.name], check=True)
        self.ip("link", "set", "lo", "up")

    def run(self, *cmd, input=None, timeout=60):
        return subprocess.run(["ip", "netns", "exec", self.name, *map(str, cmd)], input=input, capture_output=True,
                              text=True, timeout=timeout)

    def ip(self, *args):
        subprocess.run(["ip", "-n", self.name, *args], check=True)

    def popen(self, *cmd):
        return subprocess.Popen(["ip", "netns", "exec", self.name, *map(str, cmd)], stdout=subprocess.PIPE, text=True)

    def saved(self):
        r = self.run("iptables-save")
        assert r.returncode == 0, r.stderr
        return normalised(r.stdout)

    def close(self):
        subprocess.run(["ip", "netns", "del", self.name], check=False)


def normalised(text):
    return [re.sub(r" \[\d+:\d+\]$", "", line) for line in text.splitlines() if line and not line.startswith("#")]


@pytest.fixture
def netns():
    made = []

    def make(role):
        ns = Netns(role)
        made.append(ns)
        return ns

    yield make
    for ns in made:
        ns.close()


@pytest.fixture
def host(netns):
    ns = netns("host")
    r = ns.run("iptables-restore", input=OTHER_RULES)
    assert r.returncode == 0, r.stderr
    if os.path.exists(RULES_FILE):
        os.unlink(RULES_FILE)
    yield ns
    if os.path.exists(RULES_FILE):
        os.unlink(RULES_FILE)


class Store:
    """A store file made by the store's start-up; tenants, mappings and whitelists written straight into it."""

    def __init__(self, path):
        self.path = path
        r = run([str(STORE_INIT), str(path)])
        assert r.returncode == 0, r.stderr
        self.sql("replace into settings(name, value) values ('interface', 'ext0')")

    def sql(self, statement, *args):
        with sqlite3.connect(self.path) as c:
            c.execute(statement, args)
        c.close()

    def tenant(self, name, address, nat=None, whitelist=None):
        """nat: external port -> internal port; whitelist: source -> internal ports of its services."""
        tid = str(uuid.uuid4())
        self.sql("insert into containers(uuid, name, ip4_address) values (?, ?, ?)", tid, name, address)
        for external, internal in (nat or {}).items():
            self.sql("insert into network_mappings(container, external_port, internal_port) values (?, ?, ?)",
                     tid, external, internal)
        self.whitelist(tid, whitelist or {})
        return tid

    def whitelist(self, tid, whitelist):
        self.sql("delete from container_whitelists where container = ?", tid)
        for source, ports in whitelist.items():
            entry = str(uuid.uuid4())
            self.sql("insert into container_whitelists(uuid, container, description, address) values (?, ?, '', ?)",
                     entry, tid, source)
            for port in ports:
                service = str(uuid.uuid4())
                self.sql("insert into whitelist_services(uuid, name, internal_port, container) values (?, ?, ?, ?)",
                         service, f"port {port}", port, tid)
                self.sql("insert into whitelist_service_mappings(whitelist, service) values (?, ?)", entry, service)


@pytest.fixture
def store(tmp_path):
    return Store(tmp_path / "vo.db")


def drive(ns, *args, db=None):
    r = ns.run(str(DRIVER), *(["--db", str(db)] if db else []), "firewall", *args, timeout=120)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def apply(ns, store):
    out = drive(ns, "apply", db=store.path)
    assert out["error"] is None, out
    return ns.saved()


def test_apply_twice_gives_the_same_rules_keeps_other_programs_rules_and_saves_what_is_loaded(host, store, netns):
    store.tenant("acme", "10.250.0.2", nat={10000: 5060, 10001: 443},
                 whitelist={"198.51.100.0/24": [5060, 443], "198.51.100.9": [0], "2001:db8::/32": [5060]})
    store.tenant("bare", "10.250.0.3")
    store.tenant("waiting", "", nat={10002: 5060}, whitelist={"198.51.100.2": [5060]})

    first = apply(host, store)
    assert apply(host, store) == first

    for line in normalised(OTHER_RULES):
        assert line in first
    for line in [
        "-A PREROUTING -i ext0 -p tcp -m comment --comment \"Generated by VO-didize for NAT handling\" -j qz-nat",
        "-A qz-nat -p tcp -m tcp --dport 10000 -j DNAT --to-destination 10.250.0.2:5060",
        "-A qz-nat -p tcp -m tcp --dport 10001 -j DNAT --to-destination 10.250.0.2:443",
        "-A qz-nat -j RETURN",
        "-A qz-forward-acme -p tcp -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT",
        "-A qz-forward-acme -s 198.51.100.0/24 -p tcp -m tcp --dport 5060 -j ACCEPT",
        "-A qz-forward-acme -s 198.51.100.0/24 -p tcp -m tcp --dport 443 -j ACCEPT",
        "-A qz-forward-acme -j DROP",
        "-A qz-forward-bare -j DROP",
    ]:
        assert line in first, line
    # The jumps are inserted at the head of FORWARD; no chain for a tenant without an address.
    forward = [line for line in first if line.startswith("-A FORWARD")]
    assert {j.split(" -j ")[-1] for j in forward[:2]} == {"qz-forward-bare", "qz-forward-acme"}
    assert forward[2:] == ["-A FORWARD -s 203.0.113.0/24 -j DROP"]
    assert not any("waiting" in line or "10002" in line or "2001:db8" in line for line in first)

    # The boot-time file holds exactly the loaded rules.
    assert os.stat(RULES_FILE).st_mode & 0o7777 == 0o664
    boot = netns("boot")
    with open(RULES_FILE) as f:
        r = boot.run("iptables-restore", input=f.read())
    assert r.returncode == 0, r.stderr
    assert boot.saved() == first


def test_a_refused_rule_set_leaves_the_previous_rules_loaded_and_raises(host, store):
    store.tenant("acme", "10.250.0.2", nat={10000: 5060}, whitelist={"198.51.100.2": [5060]})
    before = apply(host, store)
    with open(RULES_FILE) as f:
        boot_before = f.read()

    # A tenant the scan adopted with an 18-byte name: its chain name is too long for iptables.
    store.tenant("adopted-long-name1", "10.250.0.4")
    out = drive(host, "apply", db=store.path)
    assert re.fullmatch(r"exit status [1-9][0-9]*", out["error"]), out
    assert host.saved() == before
    with open(RULES_FILE) as f:
        assert f.read() == boot_before


def test_a_dnat_rule_carries_a_real_connection_from_a_whitelisted_source_only(host, store, netns):
    peer, tenant = netns("peer"), netns("tenant")
    subprocess.run(["ip", "link", "add", "ext0", "netns", host.name, "type", "veth", "peer", "name", "out0",
                    "netns", peer.name], check=True)
    subprocess.run(["ip", "link", "add", "tnt0", "netns", host.name, "type", "veth", "peer", "name", "eth0",
                    "netns", tenant.name], check=True)
    for ns, dev, address in [(host, "ext0", "198.51.100.1/24"), (peer, "out0", "198.51.100.2/24"),
                             (host, "tnt0", "10.250.0.1/24"), (tenant, "eth0", "10.250.0.2/24")]:
        ns.ip("addr", "add", address, "dev", dev)
        ns.ip("link", "set", dev, "up")
    tenant.ip("route", "add", "default", "via", "10.250.0.1")
    assert host.run("sysctl", "-qw", "net.ipv4.ip_forward=1").returncode == 0
    # Interfaces the listing leaves out.
    host.ip("link", "add", "vethx0", "type", "veth", "peer", "name", "vethx1")
    host.ip("link", "add", "lxdbr0", "type", "bridge")

    assert drive(host, "interfaces")["result"] == [
        {"name": "ext0", "addresses": "(198.51.100.1/24)"},
        {"name": "tnt0", "addresses": "(10.250.0.1/24)"},
    ]

    # The tenant's service: answers each connection with the source it saw, for at most 60 s.
    listener = tenant.popen("/usr/bin/python3", "-c", """
import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("10.250.0.2", 5060)); s.listen(); s.settimeout(60)
print("ready", flush=True)
while True:
    c, peer = s.accept()
    c.sendall(("hello " + peer[0] + "\\n").encode()); c.close()
""")
    try:
        assert listener.stdout.readline().strip() == "ready"
        tid = store.tenant("acme", "10.250.0.2", nat={10000: 5060}, whitelist={"198.51.100.2": [5060]})
        apply(host, store)

        connect = """
import socket, sys
try:
    s = socket.create_connection(("198.51.100.1", 10000), timeout=2)
    print(s.makefile().readline().strip())
except OSError as e:
    print("failed", type(e).__name__)
"""
        assert peer.run("/usr/bin/python3", "-c", connect).stdout.strip() == "hello 198.51.100.2"

        # Another source only: the forward chain drops the connection.
        store.whitelist(tid, {"192.0.2.77": [5060]})
        apply(host, store)
        assert peer.run("/usr/bin/python3", "-c", connect).stdout.strip() == "failed TimeoutError"
    finally:
        listener.kill()
        listener.wait()


def test_a_host_without_tables_yet_gets_the_tenants_rules(netns, store):
    # A fresh namespace, as a fresh host: the kernel has made no table, and
    # iptables-save prints nothing.
    fresh = netns("fresh")
    assert fresh.saved() == []
    store.tenant("acme", "10.250.0.2", nat={10000: 5060}, whitelist={"198.51.100.2": [5060]})
    try:
        loaded = apply(fresh, store)
        for line in [
            "-A qz-nat -p tcp -m tcp --dport 10000 -j DNAT --to-destination 10.250.0.2:5060",
            "-A qz-forward-acme -s 198.51.100.2/32 -p tcp -m tcp --dport 5060 -j ACCEPT",
            "-A qz-forward-acme -j DROP",
        ]:
            assert line in loaded, line
        assert apply(fresh, store) == loaded
        boot = netns("boot")
        with open(RULES_FILE) as f:
            assert boot.run("iptables-restore", input=f.read()).returncode == 0
        assert boot.saved() == loaded
    finally:
        if os.path.exists(RULES_FILE):
            os.unlink(RULES_FILE)


def test_a_refused_rule_set_on_a_host_without_tables_yet_leaves_no_rule_loaded(netns, store):
    # The filter table's rules are good; a mapping to a bad address (of a
    # tenant without a name, so without a forward chain) is refused in the NAT
    # table, after iptables has loaded the filter table.
    fresh = netns("fresh")
    assert fresh.saved() == []
    store.tenant("acme", "10.250.0.2", whitelist={"198.51.100.2": [5060]})
    store.tenant("", "1.2.3", nat={10000: 5060})
    if os.path.exists(RULES_FILE):
        os.unlink(RULES_FILE)
    try:
        out = drive(fresh, "apply", db=store.path)
        assert re.fullmatch(r"exit status [1-9][0-9]*", out["error"]), out
        assert not [line for line in fresh.saved() if line.startswith("-")], fresh.saved()
        assert not os.path.exists(RULES_FILE)
    finally:
        if os.path.exists(RULES_FILE):
            os.unlink(RULES_FILE)
