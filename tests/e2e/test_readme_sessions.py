"""The worked sessions of README.md's "Using it", run as written against the
real server in the sandbox with the real LXD (tenant test image), Apache,
iptables and MariaDB + Kamailio: first the API session (a shell block, run by
bash), then the console session (its "> " lines sent as frames, each "< "
line awaited as a part of a message that comes). A session that no longer
works as the README says fails here."""
import asyncio
import json
import re
import sqlite3
import subprocess

import pytest
import websockets

from apache_support import apache  # noqa: F401
from conftest import SOURCE, STATE_DIR, Server
from lxd_support import lxd  # noqa: F401
from tenant_support import clear_tenants, tenant_images  # noqa: F401

NAMES = ("api1", "web1")
BASE_RULES = "*nat\n:PREROUTING ACCEPT [0:0]\nCOMMIT\n*filter\n:FORWARD ACCEPT [0:0]\nCOMMIT\n"


def readme_block(name):
    """The fenced block after the README's marker comment `name`."""
    text = (SOURCE / "README.md").read_text()
    found = re.search(r"<!-- " + re.escape(name) + r":[^>]*-->\n```[a-z]*\n(.*?)```\n<!-- end -->", text, re.S)
    assert found, f"README.md has no block {name}"
    return found.group(1)


@pytest.fixture(scope="module")
def demo_like(tmp_path_factory, tenant_images, apache, kamailio_peers):  # noqa: F811
    """The demo's set-up: a fresh database, the "eth0" scripts/demo makes (a
    bridge without ports or address), the tenant image, the real peers."""
    lxd = tenant_images
    clear_tenants(lxd, kamailio_peers, NAMES)
    subprocess.run(["iptables-restore"], input=BASE_RULES, text=True, check=True)
    subprocess.run(["ip", "link", "add", "eth0", "type", "bridge"], check=True)
    subprocess.run(["ip", "link", "set", "eth0", "up"], check=True)
    db = tmp_path_factory.mktemp("readme") / "vo.db"
    server = Server(db, ["-d", "--scan=1h"]).wait_listening()
    try:
        yield server, lxd
    finally:
        server.stop()
        subprocess.run(["ip", "link", "del", "eth0"], check=False)
        clear_tenants(lxd, kamailio_peers, NAMES)


def stored_names(server):
    with sqlite3.connect(server.db, timeout=10) as c:
        names = [r[0] for r in c.execute("select name from containers")]
    c.close()
    return names


def test_the_api_session(demo_like):
    server, lxd = demo_like
    r = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", readme_block("api-session")], capture_output=True,
                       text=True, timeout=600)
    assert r.returncode == 0, r.stdout + r.stderr + server.stderr()[-3000:]
    lines = (r.stderr + r.stdout).splitlines()
    replies = [json.loads(line) for line in r.stdout.splitlines()]
    assert replies[:2] == [{"status": "success"}, {"status": "success"}], r.stdout
    pending = [json.loads(line) for line in r.stderr.splitlines() if line.startswith("{")]
    assert [p["status"] for p in pending] == ["pending", "pending"], lines
    assert list(pending[0]) == ["status", "id", "task_id"]
    completed = [x for x in replies if x.get("status") in ("completed", "failed")]
    assert completed == [{"status": "completed"}, {"status": "completed"}], r.stdout
    record = next(x["tenant"] for x in replies if "tenant" in x)
    assert (record["id"], record["name"], record["status"]) == (pending[0]["id"], "api1", "running"), record
    assert "api1" not in stored_names(server) and "api1" not in lxd.names()


async def console_session(password):
    """Runs the console block; returns what each "< " line matched."""
    ws = await websockets.connect("ws://127.0.0.1:8080/", max_size=None)
    values, matched = {}, []
    try:
        await ws.recv()  # the greeting
        for line in readme_block("console-session").splitlines():
            side, text = line[:2], line[2:]
            if side == "> ":
                for name, value in values.items():
                    text = text.replace(f'"{name}"', json.dumps(value))
                await ws.send(text.replace("PASSWORD", password))
                values.pop("TASK", None)  # TASK is the task of the last request
                continue
            assert side == "< ", line
            wanted = json.loads(text)
            while True:
                m = json.loads(await asyncio.wait_for(ws.recv(), 300))
                if m.get("event") == "error":
                    raise AssertionError(f"{line}: the task failed: {m}")
                if part_of(wanted, m, values):
                    matched.append(m)
                    break
    finally:
        await ws.close()
    return matched


def part_of(wanted, message, values):
    """Whether `wanted` is a part of `message`: each member equal, objects
    compared member by member, "TASK" and "UUID" standing for the value they
    took first (taken here when not yet known). Names taken are kept only for
    a match."""
    taken = dict(values)

    def match(w, m):
        if isinstance(w, dict):
            return isinstance(m, dict) and all(k in m and match(v, m[k]) for k, v in w.items())
        if w in ("TASK", "UUID"):
            if w in taken:
                return m == taken[w]
            taken[w] = m
            return True
        return w == m

    if not match(wanted, message):
        return False
    values.update(taken)
    return True


def test_the_console_session(demo_like):
    server, lxd = demo_like
    password = (STATE_DIR / "init_password").read_text().strip("\n")
    matched = asyncio.run(console_session(password))
    assert matched[3]["data"]["name"] == "web1"
    assert "web1" not in stored_names(server) and "web1" not in lxd.names()
