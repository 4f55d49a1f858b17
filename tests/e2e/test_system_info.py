"""The console's system information actions against the real server and the
sandbox's real peers: free resources through the command line's
`--resource-available` mode, a packet capture with the real tcpdump started,
stopped and downloaded through the console, the images of the real LXD, the
host's interfaces, the product version, and the small settings actions."""
import asyncio
import gzip
import json
import os
import re
import socket
import subprocess
import urllib.error
import urllib.request

from apache_support import apache, tenant_network  # noqa: F401
from cli_support import KEY_PATH, program, write_key
from conftest import run
from lxd_support import lxd  # noqa: F401
from settings_support import VERSION_FILE, Console, eventually, round2, settings_server  # noqa: F401

STRONG = "Str0ng-Passw0rd!"


def resource_available(kind):
    r = run([str(program()), f"--resource-available={kind}"])
    return r.returncode, r.stdout, r.stderr


def host_memory_gigabytes():
    for line in open("/proc/meminfo"):
        if line.startswith("MemTotal:"):
            return round2(int(line.split()[1]) / 1024 / 1024)
    raise AssertionError("no MemTotal")


def test_free_resources_through_the_command_line_against_the_host_facts(settings_server):
    s = settings_server
    s.sql("update settings set value = '150.0' where name = 'cpu_overprovision'")
    s.sql("update settings set value = '120.0' where name = 'memory_overprovision'")
    processors = round2(float(len(os.sched_getaffinity(0))))
    allowed_cpu = round2(processors * 150.0 / 100)
    allowed_memory = round2(120.0 / 100 * host_memory_gigabytes())
    # The tenants hold 2 cores, 3 GB of memory and 5 GB of the 8 GiB pool.
    for kind, free in (("cpu", allowed_cpu - 2.0), ("mem", allowed_memory - 3.0), ("storage", 8.0 - 5.0)):
        assert resource_available(kind) == (0, "%.2f\n" % max(free, 0.0), ""), kind

    # More disk allocated than the pool has: nothing is free.
    big = s.tenant_row("bigdisk", "", diskspace=10)
    try:
        assert resource_available("storage") == (0, "0.00\n", "")
    finally:
        s.sql("delete from containers where uuid = ?", (big,))

    # A setting that is not a number is the server's error.
    s.sql("update settings set value = 'lots' where name = 'cpu_overprovision'")
    try:
        assert resource_available("cpu") == (1, "", "E: Unable to get available resources: "
                                                    "failed to parse cpu_overprovision setting\n")
    finally:
        s.sql("update settings set value = '150.0' where name = 'cpu_overprovision'")

    # A proof made under another key is refused.
    key = KEY_PATH.read_bytes()
    write_key(bytes(b ^ 0xFF for b in key))
    try:
        status, out, err = resource_available("mem")
    finally:
        write_key(key)
    assert (status, out) == (1, "")
    assert err.startswith("E: Unexpected response: {") and '"status":"rejected"' in err.replace(" ", ""), err
    assert resource_available("storage") == (0, "3.00\n", "")


def send_udp(port, payloads):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as receiver, \
            socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
        receiver.bind(("127.0.0.1", port))
        receiver.settimeout(5)
        for p in payloads:
            sender.sendto(p, ("127.0.0.1", port))
        assert [receiver.recv(2048) for _ in payloads] == list(payloads)


def download(path):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:8080{path}", timeout=20) as r:
            return r.status, dict(r.headers), r.read()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read()


def test_a_capture_started_stopped_and_downloaded_through_the_console(settings_server, tmp_path):
    s = settings_server

    async def scenario():
        admin = await Console.login("admin", s.password)
        started = await admin.do("start-dump")
        assert started["status"] == "success", started
        capture = started["data"]["uuid"]
        assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}", capture)
        eventually(lambda: os.path.exists(f"/tmp/capture-{capture}.pcap"), 10, "the capture file")
        send_udp(40021, [b"console capture %d" % i for i in range(4)])
        stopped = await admin.do("stop-dump", uuid=f" {capture} ")
        again = await admin.do("stop-dump", uuid=capture)
        await admin.close()
        return stopped, again

    stopped, again = asyncio.run(scenario())
    assert stopped["status"] == "success", stopped
    name, url = stopped["data"]["name"], stopped["data"]["url"]
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.pcap", name)
    assert re.fullmatch(r"/dumps/[a-z][A-Za-z0-9]{15}\.pcap", url)
    assert again == {"status": "error", "message": "Dump not found"}

    # The front web server takes "/dumps" off before the request reaches the server.
    status, headers, body = download(url[len("/dumps"):])
    assert status == 200
    assert headers["Content-Encoding"] == "gzip"
    assert headers["Content-Disposition"] == f'attachment; filename="{name}"'
    capture_file = tmp_path / "read.pcap"
    capture_file.write_bytes(gzip.decompress(body))
    r = run(["tcpdump", "-n", "-r", str(capture_file), "udp", "and", "dst", "port", "40021"])
    assert r.returncode == 0, r.stderr
    assert len(r.stdout.splitlines()) == 4
    # One download only.
    assert download(url[len("/dumps"):])[0] == 404


def test_images_are_those_of_the_real_lxd(settings_server, lxd):  # noqa: F811
    s = settings_server
    wanted = {}
    for image in lxd.get("/1.0/images?recursion=1"):
        for alias in image.get("aliases") or []:
            props = image.get("properties") or {}
            wanted[alias["name"]] = {"description": props.get("description", ""),
                                     "version": props.get("version", "")}
    assert "busybox" in wanted

    async def scenario():
        admin = await Console.login("admin", s.password)
        reply = await admin.do("images")
        await admin.close()
        return reply

    assert asyncio.run(scenario()) == {"status": "success", "data": wanted}


def test_interfaces_are_the_hosts_own_without_loopback_bridge_and_veths(settings_server):
    s = settings_server
    links = json.loads(subprocess.run(["ip", "-j", "addr", "show"], capture_output=True, text=True,
                                      check=True).stdout)
    wanted = []
    for link in links:
        name = link["ifname"]
        if name in ("lo", "lxdbr0") or name.startswith("veth"):
            continue
        v4 = [f"{a['local']}/{a['prefixlen']}" for a in link.get("addr_info", []) if a.get("family") == "inet"]
        wanted.append({"name": name, "addresses": "(" + ",".join(v4) + ")"})
    assert {"name": "vo-tenants0", "addresses": "(10.199.9.1/24)"} in wanted

    async def scenario():
        admin = await Console.login("admin", s.password)
        reply = await admin.do("interfaces")
        await admin.close()
        return reply

    assert asyncio.run(scenario()) == {"status": "success", "data": wanted}


def test_version_and_the_small_settings_actions(settings_server):
    s = settings_server
    VERSION_FILE.write_text("  7.1.2-build5\n")

    async def scenario():
        admin = await Console.login("admin", s.password)
        out = {"version": await admin.do("version")}
        VERSION_FILE.unlink()
        out["no version"] = await admin.do("version")

        out["set"] = await admin.do("set", values={"system_whitelist_notification_dismissed": True})
        out["dismissed"] = s.setting("system_whitelist_notification_dismissed")

        custom = {"uuid": "", "name": " Provisioning ", "internal_port": 8088}
        out["bad service"] = await admin.do("update-whitelist-services", services=[dict(custom, internal_port=0)])
        out["services"] = await admin.do("update-whitelist-services", services=[custom])
        out["listed services"] = (await admin.do("whitelist-services"))["data"]

        plans = (await admin.do("resource-plans"))["data"]
        s.sql("update containers set resource_plan = ? where name = 't1'", (plans[0]["uuid"],))
        kept = [{k: p[k] for k in ("uuid", "name", "description", "diskspace", "memory", "cpu")} for p in plans[:2]]
        out["bad plan"] = await admin.do("update-resource-plans", items=kept + [{"name": "", "diskspace": 1}])
        out["plans"] = await admin.do("update-resource-plans",
                                      items=kept + [{"name": " XL ", "description": "big", "diskspace": 20,
                                                     "memory": 4, "cpu": 4}])
        out["listed plans"] = (await admin.do("resource-plans"))["data"]
        out["apps"] = (await admin.do("apps"))["data"]
        out["events"] = (await admin.do("events", amount=2))["data"]
        await admin.close()
        return out, plans

    out, plans = asyncio.run(scenario())
    assert out["version"] == {"status": "success", "data": "7.1.2-build5"}
    assert out["no version"]["status"] == "error" and "no such file or directory" in out["no version"]["message"]
    assert (out["set"], out["dismissed"]) == ({"status": "success"}, "yes")
    assert out["bad service"]["status"] == "error"
    assert out["services"] == {"status": "success"}
    assert [(x["name"], x["internal_port"]) for x in out["listed services"] if not x.get("builtin")] == \
        [("Provisioning", 8088)]
    assert out["bad plan"]["status"] == "error"
    assert len(plans) == 3  # the seed's plans, one of them removed now
    assert out["plans"] == {"status": "success"}
    listed = out["listed plans"]
    assert sorted(p["name"] for p in listed) == sorted([plans[0]["name"], plans[1]["name"], "XL"])
    assert {p["name"]: p["is_used"] for p in listed} == {plans[0]["name"]: True, plans[1]["name"]: False, "XL": False}
    assert "extensions" in out["apps"] and not any(k.startswith("zrq-") for k in out["apps"])
    events = out["events"]
    assert len(events) == 2 and events[0]["timestamp"] >= events[1]["timestamp"]
    assert set(events[0]) == {"id", "username", "event", "timestamp", "remote_address", "data"}

