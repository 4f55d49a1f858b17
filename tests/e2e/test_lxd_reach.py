"""LXD out of reach while the server starts, then back: the real server (a
scan every second) reaches LXD through a symbolic link to the sandbox
daemon's socket, which names no socket at first. The server says once that
LXD cannot be reached and once that it can again, and from then on the scans
follow the containers and tenant operations complete, without a restart."""
import asyncio
import json
import pathlib
import sqlite3
import subprocess
import time

from apache_support import apache  # noqa: F401
from conftest import STATE_DIR
from console_support import Console
from lxd_support import lxd  # noqa: F401
from tenant_support import DEBIAN, tenant_images  # noqa: F401

NAME = "reachpbx"
LXD_LINK = pathlib.Path("/run/vo-reach-lxd.socket")
AWAY = "LXD cannot be reached"
BACK = "LXD can be reached again"


def records(server, message):
    return [r for r in (json.loads(line) for line in server.stdout().splitlines() if line.startswith("{"))
            if r.get("msg") == message]


def stored_tenant(db):
    with sqlite3.connect(db, timeout=10) as c:
        row = c.execute("select uuid from containers where name = ?", (NAME,)).fetchone()
    return row[0] if row else None


def scans(server):
    return server.stderr().count("Container scan completed")


def wait_for(what, done, server, timeout=60):
    deadline = time.time() + timeout
    while not done():
        assert time.time() < deadline, f"{what}: {server.stderr()[-3000:]}"
        time.sleep(0.1)


def tenant_operation(password, tid, action):
    async def run():
        c = await Console.login("admin", password)
        try:
            reply = await c.ask(action, uuid=tid)
            assert reply["status"] == "pending", reply
            return await c.until_done(reply["task_id"], timeout=120)
        finally:
            await c.close()
    return asyncio.run(run())


def test_lxd_away_at_start_is_reached_once_it_is_back_and_said_both_times(
        server_factory, tenant_images, apache, kamailio_peers):  # noqa: F811
    lxd = tenant_images
    lxd.cleanup(NAME)
    subprocess.run(["qorn-lxc", "init", DEBIAN, NAME, "--cpu", "0.5", "--hd", "4GiB", "--mem", "512MiB"],
                   capture_output=True, text=True, check=True, timeout=180)
    LXD_LINK.unlink(missing_ok=True)
    LXD_LINK.symlink_to("/run/vo-reach-no-lxd.socket")
    try:
        server = server_factory(args=["-d", "--scan=1s"], env={"LXD_SOCKET": str(LXD_LINK)})
        with sqlite3.connect(server.db, timeout=10) as c:
            c.execute("replace into settings(name, value) values ('interface', 'eth0')")
        wait_for("a scan failed", lambda: "Error while scanning containers" in server.stderr(), server)
        away = records(server, AWAY)
        assert len(away) == 1 and away[0]["level"] == "WARN" and away[0]["socket"] == str(LXD_LINK), away
        assert records(server, BACK) == []

        LXD_LINK.unlink()
        LXD_LINK.symlink_to(lxd.socket)
        back_at = scans(server)
        # Within three scans the container is found, and its stop and start complete.
        wait_for("the container found", lambda: stored_tenant(server.db) is not None, server)
        tid = stored_tenant(server.db)
        assert scans(server) - back_at <= 3, server.stderr()[-3000:]
        password = (STATE_DIR / "init_password").read_text().strip("\n")
        assert tenant_operation(password, tid, "start-container") == "completed"
        assert lxd.state(NAME)["status"] == "Running"
        assert tenant_operation(password, tid, "stop-container") == "completed"
        assert lxd.state(NAME)["status"] == "Stopped"
        assert tenant_operation(password, tid, "remove-container") == "completed"
        assert NAME not in lxd.names()
        assert len(records(server, AWAY)) == 1
        back = records(server, BACK)
        assert len(back) == 1 and back[0]["level"] == "INFO", back
    finally:
        LXD_LINK.unlink(missing_ok=True)
        lxd.cleanup(NAME)
