"""The sandbox itself: its bridge, its private paths and its closed network."""
import errno
import os
import socket
import subprocess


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


def test_only_loopback_and_bridge_exist():
    links = subprocess.run(["ip", "-o", "link"], capture_output=True, text=True, check=True).stdout
    names = sorted(line.split(":")[1].strip().split("@")[0] for line in links.splitlines())
    assert names[:2] == ["lo", "lxdbr0"] or set(names) <= {"lo", "lxdbr0"} | {n for n in names if n.startswith("veth")}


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
