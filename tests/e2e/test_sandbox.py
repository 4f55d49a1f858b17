"""The sandbox itself: its bridge, its private paths and its closed network."""
import errno
import os
import socket
import subprocess

import pytest

from apache_support import TENANT_INTERFACE


def mounts():
    with open("/proc/self/mountinfo") as f:
        rows = [line.split() for line in f]
    return {r[4]: r[r.index("-") + 1] for r in rows}


def test_bridge_is_up_with_its_address():
    out = subprocess.run(["ip", "-4", "-o", "addr", "show", "lxdbr0"], capture_output=True, text=True, check=True).stdout
    assert "inet 10.199.0.1/24" in out
    link = subprocess.run(["ip", "-o", "link", "show", "lxdbr0"], capture_output=True, text=True, check=True).stdout
    assert "state UP" in link or "UNKNOWN" in link or ",UP" in link


def test_host_paths_are_private():
    m = mounts()
    assert m["/etc"] == "overlay"
    assert m["/var/lib"] == "overlay"
    assert m["/run"] == "tmpfs"
    assert m["/tmp"] == "tmpfs"
    for d in ["/var/lib/vo-didize", "/etc/apache2", "/etc/iptables", "/etc/qornqz"]:
        assert os.path.isdir(d)
        probe = os.path.join(d, ".write-probe")
        with open(probe, "w") as f:
            f.write("x")
        os.unlink(probe)


def unexpected_interfaces(ip_link_output):
    """The interfaces of `ip -o link` output other than lo, lxdbr0, the
    containers' veth ends, which LXD plugs into lxdbr0, and the link to the
    tenant stubs' namespace that the web front tests make for the session."""
    extra = []
    for line in ip_link_output.splitlines():
        name = line.split(":")[1].strip().split("@")[0]
        if name in ("lo", "lxdbr0", TENANT_INTERFACE) or (name.startswith("veth") and " master lxdbr0 " in line):
            continue
        extra.append(name)
    return extra


LO = "1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue state UNKNOWN mode DEFAULT group default qlen 1000"
BR = "2: lxdbr0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc noqueue state UP mode DEFAULT group default"
VETH = "7: veth1a2b3c@if6: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc noqueue master lxdbr0 state UP mode DEFAULT"


@pytest.mark.parametrize("lines,extra", [
    ([LO, BR], []),
    ([LO, BR, VETH], []),
    ([LO, BR, "3: zz0: <BROADCAST,NOARP> mtu 1500 qdisc noop state DOWN mode DEFAULT"], ["zz0"]),
    ([LO, BR, "3: eth0@if9: <BROADCAST,MULTICAST,UP> mtu 1500 qdisc noqueue state UP mode DEFAULT"], ["eth0"]),
    ([LO, "3: dummy0: <BROADCAST,NOARP> mtu 1500 qdisc noop state DOWN mode DEFAULT", BR], ["dummy0"]),
    ([LO, BR, "8: veth9f8e7d@if7: <BROADCAST,MULTICAST> mtu 1500 qdisc noop state DOWN mode DEFAULT"], ["veth9f8e7d"]),
])
def test_the_interface_check_refuses_anything_but_loopback_bridge_and_its_ports(lines, extra):
    assert unexpected_interfaces("\n".join(lines)) == extra


def test_only_loopback_and_bridge_exist():
    links = subprocess.run(["ip", "-o", "link"], capture_output=True, text=True, check=True).stdout
    assert unexpected_interfaces(links) == []
    assert {"lo", "lxdbr0"} <= {line.split(":")[1].strip() for line in links.splitlines()}


def test_no_outside_address_is_reachable():
    # No route leaves the namespace: the connect fails at once, no packet is sent.
    for addr in ["192.0.2.1", "10.1.2.3", "8.8.8.8"]:
        s = socket.socket()
        s.settimeout(2)
        try:
            s.connect((addr, 80))
            raise AssertionError(f"{addr} was reachable")
        except OSError as e:
            assert e.errno == errno.ENETUNREACH
        finally:
            s.close()
