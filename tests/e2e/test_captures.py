"""Packet captures and host facts of the host adapter, with the real tcpdump.

Driven through tests/drivers/capture_driver (LocalSystem behind the hub's
one-shot downloads): captures on the sandbox's interfaces are started, fed
with loopback traffic, stopped and downloaded over HTTP.
"""
import datetime
import gzip
import json
import os
import pathlib
import re
import socket
import stat
import subprocess
import time
import urllib.error
import urllib.request

import pytest

from conftest import BUILD, run

DRIVER = BUILD / "tests" / "capture_driver"
NAME_FORM = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.pcap$")
PATH_FORM = re.compile(r"^/[a-z][A-Za-z0-9]{15}\.pcap$")


class Driver:
    def __init__(self, args=()):
        self.proc = subprocess.Popen([str(DRIVER), *args, "127.0.0.1:0"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        first = self.proc.stdout.readline().split()
        assert first[:1] == ["listening"], first
        self.port = int(first[1])
        assert self.proc.stdout.readline().strip() == "ready"

    def ask(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def fetch(self, path):
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{self.port}{path}", timeout=20) as r:
                return r.status, dict(r.headers), r.read()
        except urllib.error.HTTPError as e:
            return e.code, dict(e.headers), e.read()

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.stderr.read()


@pytest.fixture
def driver():
    started = []

    def start(*args):
        d = Driver(args)
        started.append(d)
        return d

    yield start
    for d in started:
        d.close()


def capture_file(capture_id):
    return pathlib.Path(f"/tmp/capture-{capture_id}.pcap")


def wait_capturing(capture_id, timeout=10.0):
    """tcpdump writes its file once the capture is open."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        if capture_file(capture_id).exists():
            return
        time.sleep(0.05)
    raise TimeoutError(f"capture {capture_id} has no file")


def send_udp(port, payloads, address="127.0.0.1"):
    """Sends datagrams to a receiver bound here and waits until it has them all."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as receiver, \
            socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
        # Room for a whole burst (root may pass the system's limit).
        receiver.setsockopt(socket.SOL_SOCKET, getattr(socket, "SO_RCVBUFFORCE", 33), 16 << 20)
        receiver.bind((address, port))
        receiver.settimeout(5)
        for p in payloads:
            sender.sendto(p, (address, port))
        assert [receiver.recv(2048) for _ in payloads] == list(payloads)


def packets_in(pcap_bytes, tmp_path, port):
    """The packets to the UDP port that tcpdump reads back from a capture."""
    f = tmp_path / f"read-{port}.pcap"
    f.write_bytes(pcap_bytes)
    r = run(["tcpdump", "-n", "-r", str(f), "udp", "and", "dst", "port", str(port)])
    assert r.returncode == 0, r.stderr
    return [line for line in r.stdout.splitlines() if line.strip()]


def test_a_stopped_capture_is_downloaded_once_as_gzip(driver, tmp_path):
    d = driver()
    started = d.ask("start")
    capture_id = started["id"]
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}", capture_id)
    wait_capturing(capture_id)
    st = capture_file(capture_id).stat()
    assert (st.st_uid, stat.S_IMODE(st.st_mode)) == (0, 0o600)

    # Sent right before the stop: all of them reach the file.
    send_udp(40001, [b"vo-capture-%d" % i for i in range(5)])
    before = datetime.datetime.now().replace(microsecond=0)
    stopped = d.ask(f"stop {capture_id}")
    after = datetime.datetime.now()
    assert NAME_FORM.match(stopped["name"]), stopped
    stop_time = datetime.datetime.strptime(stopped["name"][:-5], "%Y-%m-%dT%H:%M:%S")
    assert before <= stop_time <= after
    assert PATH_FORM.match(stopped["path"]), stopped
    assert capture_file(capture_id).exists()

    status, headers, body = d.fetch(stopped["path"])
    assert status == 200
    assert headers["Content-Type"] == "application/vnd.tcpdump.pcap"
    assert headers["Content-Encoding"] == "gzip"
    assert headers["Content-Disposition"] == f'attachment; filename="{stopped["name"]}"'
    pcap = gzip.decompress(body)
    assert len(packets_in(pcap, tmp_path, 40001)) == 5
    assert not capture_file(capture_id).exists()

    status, _, body = d.fetch(stopped["path"])
    assert (status, body) == (404, b"404 page not found")

    assert d.ask(f"stop {capture_id}") == {"error": "Dump not found"}
    assert d.ask("stop 00000000-0000-0000-0000-000000000000") == {"error": "Dump not found"}
    stderr = d.close()
    assert f"starting dump {capture_id}" in stderr
    assert f"stopping dump {capture_id}" in stderr


def test_two_captures_run_side_by_side(driver, tmp_path):
    d = driver()
    first, second = d.ask("start")["id"], d.ask("start")["id"]
    assert first != second
    wait_capturing(first)
    wait_capturing(second)
    send_udp(40002, [b"both"])
    one = d.ask(f"stop {first}")
    assert "error" not in one
    # The second still runs and still captures.
    send_udp(40003, [b"second only", b"second only"], address="10.199.0.1")
    two = d.ask(f"stop {second}")
    assert "error" not in two
    assert one["path"] != two["path"]

    pcap_one = gzip.decompress(d.fetch(one["path"])[2])
    pcap_two = gzip.decompress(d.fetch(two["path"])[2])
    assert len(packets_in(pcap_one, tmp_path, 40002)) == 1
    assert len(packets_in(pcap_one, tmp_path, 40003)) == 0
    assert len(packets_in(pcap_two, tmp_path, 40002)) == 1
    assert len(packets_in(pcap_two, tmp_path, 40003)) == 2


def test_a_burst_right_before_the_stop_is_captured_whole(driver, tmp_path):
    d = driver()
    capture_id = d.ask("start")["id"]
    wait_capturing(capture_id)
    send_udp(40004, [b"burst %d" % i for i in range(2000)])
    stopped = d.ask(f"stop {capture_id}")
    pcap = gzip.decompress(d.fetch(stopped["path"])[2])
    assert len(packets_in(pcap, tmp_path, 40004)) == 2000


def test_the_timer_ends_a_capture_and_its_download(driver):
    d = driver("--capture-timeout-ms", "2500")
    never_stopped = d.ask("start")["id"]
    stopped = d.ask("start")["id"]
    wait_capturing(never_stopped)
    wait_capturing(stopped)
    offered = d.ask(f"stop {stopped}")
    assert "error" not in offered
    deadline = time.time() + 15
    while time.time() < deadline and (capture_file(never_stopped).exists() or capture_file(stopped).exists()):
        time.sleep(0.1)
    assert not capture_file(never_stopped).exists()
    assert not capture_file(stopped).exists()
    assert d.ask(f"stop {never_stopped}") == {"error": "Dump not found"}
    status, _, body = d.fetch(offered["path"])
    assert (status, body) == (404, b"404 page not found")
    assert run(["pgrep", "-x", "tcpdump"]).stdout == ""
    stderr = d.close()
    assert f"dump {never_stopped} timed out" in stderr


def kernel_hardware_addr(name):
    """The link-layer address as the kernel has it, in the adapter's form:
    hex without separators, empty when it is all zeros (a bridge whose last
    port went away has such an address)."""
    text = pathlib.Path(f"/sys/class/net/{name}/address").read_text().strip().replace(":", "")
    return "" if set(text) <= {"0"} else text


@pytest.fixture
def veth_with_address():
    """A veth pair whose one end has a fixed address, for the time of a test."""
    run(["ip", "link", "add", "vo-mac0", "address", "02:00:5e:10:20:30", "type", "veth", "peer", "name", "vo-mac1"],
        check=True)
    yield "vo-mac0", "02005e102030"
    run(["ip", "link", "delete", "vo-mac0"])


def test_network_interfaces_and_host_facts(driver, veth_with_address):
    d = driver()
    interfaces = {i["name"]: i for i in d.ask("interfaces")}
    lo, bridge = interfaces["lo"], interfaces["lxdbr0"]
    assert "127.0.0.1/8" in lo["addrs"]
    assert "loopback" in lo["flags"] and "up" in lo["flags"]
    assert lo["hardware_addr"] == "" and lo["mtu"] == 65536
    assert "10.199.0.1/24" in bridge["addrs"]
    assert "loopback" not in bridge["flags"] and "broadcast" in bridge["flags"]
    assert bridge["hardware_addr"] == kernel_hardware_addr("lxdbr0")
    assert bridge["mtu"] == 1500
    veth, address = veth_with_address
    assert interfaces[veth]["hardware_addr"] == address

    facts = d.ask("facts")
    assert facts["hostname"] == "pbxhost"
    assert facts["fqdn"] == "pbxhost.vo-didize.test"
    assert facts["memory"] > 0
    assert facts["processors"] == len(os.sched_getaffinity(0))
