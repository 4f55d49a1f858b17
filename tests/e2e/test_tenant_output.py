"""Root inside a tenant container chooses what its commands print. Against the
real server in the sandbox with the real LXD (tenant test image), Apache,
iptables and MariaDB + Kamailio: the tenant replaces its provisioning script
so that both look-ups answer 400,000 levels deep; a rename by the System Owner
ends while the server goes on, and so does the settlement at the next start
of a rename killed in the middle of that look-up."""
import asyncio
import sqlite3
import subprocess
import time

import pytest

from apache_support import apache, link, site as site_file  # noqa: F401
from conftest import STATE_DIR, Server, clear_state
from lxd_support import lxd  # noqa: F401
from tenant_support import tenant_images  # noqa: F401
from test_tenant_update import BASE_RULES, TaskConsole, create_request

ALPHA, BETA = "outalpha", "outbeta"
DEPTH = 400000
API_GET = "/usr/share/drevane/scripts/api_get"
HOLD, HELD = "/etc/hold-look-up", "/etc/look-up-held"
FIND_HOST = f"{API_GET} find_endpoint_host -s default=1 -s label=Default"

# Both look-ups answer a list whose first object's id is nested DEPTH levels
# deep. While HOLD exists a look-up first marks HELD and waits (at most 60 s),
# so that a test can kill the server in the middle of it.
HOSTILE_API_GET = f"""#!/bin/sh
case "$1" in
find_endpoint_host|find_device_profile)
  i=0
  while [ -e {HOLD} ] && [ $i -lt 600 ]; do touch {HELD}; sleep 0.1; i=$((i + 1)); done
  printf '[{{"host_id":'
  head -c {DEPTH} /dev/zero | tr '\\0' '['
  head -c {DEPTH} /dev/zero | tr '\\0' ']'
  printf '}}]\\n'
  ;;
esac
"""


def remove_sites():
    for n in (ALPHA, BETA):
        for p in (site_file(n), link(n)):
            if p.is_symlink() or p.exists():
                p.unlink()


class Site:
    def __init__(self, db, lxd, password):
        self.db, self.lxd, self.password = db, lxd, password
        self.server = None
        self.ids = {}

    def start(self):
        self.server = Server(self.db, ["--scan=1h"]).wait_listening(timeout=120)

    def sql(self, statement, *args):
        with sqlite3.connect(self.db, timeout=10) as c:
            rows = c.execute(statement, args).fetchall()
        c.close()
        return rows

    def sh(self, name, script, check=True):
        return self.lxd.lxc("exec", name, "--", "sh", "-c", script, check=check)

    def run(self, scenario):
        return TaskConsole.run_as_admin(self.password, scenario)

    def look_up_warnings(self, name):
        return [line for line in self.server.stderr().splitlines()
                if f"Warning: running '{FIND_HOST}' in container '{name}' returned error: " in line]

    def serving(self):
        """The server runs and answers a login and a tenant list."""
        assert self.server.proc.poll() is None, self.server.stderr()[-3000:]

        async def scenario(c):
            return await c.ask("containers")
        reply = self.run(scenario)
        assert reply.get("status") == "success", reply


@pytest.fixture(scope="module")
def site(tmp_path_factory, tenant_images, apache, kamailio_peers):  # noqa: F811
    lxd = tenant_images
    lxd.cleanup(ALPHA, BETA)
    remove_sites()
    kamailio_peers.clear()
    subprocess.run(["iptables-restore"], input=BASE_RULES, text=True, check=True)
    clear_state()
    db = tmp_path_factory.mktemp("output") / "vo.db"
    s = Site(db, lxd, "")
    s.start()
    s.sql("replace into settings(name, value) values ('interface', 'eth0')")
    s.password = (STATE_DIR / "init_password").read_text().strip("\n")

    async def create(c):
        reply = await c.ask("create-container", **create_request(ALPHA, 4))
        assert reply["status"] == "pending", reply
        assert await c.until_done(reply["task_id"]) == "completed", s.server.stderr()[-3000:]
        return [m for m in c.pushes if m.get("event") == "container-created"][-1]["data"]["uuid"]
    try:
        s.ids[ALPHA] = s.run(create)
        s.sh(ALPHA, f"cat >{API_GET} <<'EOF'\n{HOSTILE_API_GET}EOF\nchmod 755 {API_GET}")
        yield s
    finally:
        if s.server:
            s.server.stop()
        lxd.cleanup(ALPHA, BETA)
        remove_sites()
        kamailio_peers.clear()
        clear_state()


def rename(c, tid, new_name):
    async def scenario():
        request = await c.current(tid)
        request["item"]["name"] = new_name
        reply = await c.ask("update-container", **request)
        assert reply["status"] == "pending", reply
        return reply["task_id"]
    return scenario()


def test_a_rename_ends_and_the_server_goes_on_when_the_look_up_answers_400000_levels_deep(site):
    tid = site.ids[ALPHA]

    async def scenario(c):
        return await c.until_done(await rename(c, tid, BETA))
    outcome = site.run(scenario)
    assert outcome == "completed" or outcome.startswith("failed: "), outcome
    site.serving()
    warnings = site.look_up_warnings(BETA)
    assert len(warnings) == 1, site.server.stderr()[-3000:]
    # The tenant's answer reaches the log cut short.
    assert len(warnings[0]) < 4096
    if outcome == "completed":
        assert site.sql("select name from containers where uuid = ?", tid) == [(BETA,)]


def test_the_settlement_of_a_rename_killed_in_that_look_up_ends_and_the_server_goes_on(site):
    tid = site.ids[ALPHA]
    old = site.sql("select name from containers where uuid = ?", tid)[0][0]
    new = ALPHA if old == BETA else BETA
    site.sh(old, f"rm -f {HELD}; touch {HOLD}")

    async def scenario(c):
        await rename(c, tid, new)
        # The rename stops, renames and starts the container, then looks up.
        deadline = time.monotonic() + 180
        while time.monotonic() < deadline:
            if site.sh(new, f"test -e {HELD}", check=False).returncode == 0:
                return True
            await asyncio.sleep(0.2)
        return False
    assert site.run(scenario), site.server.stderr()[-3000:]
    site.server.proc.kill()
    site.server.proc.wait()
    site.server.stop()
    site.sh(new, f"rm -f {HOLD}")

    site.start()
    # The settlement renames the container back and looks up once more.
    deadline = time.monotonic() + 180
    while not site.look_up_warnings(old) and time.monotonic() < deadline:
        assert site.server.proc.poll() is None, site.server.stderr()[-3000:]
        time.sleep(0.2)
    assert site.look_up_warnings(old), site.server.stderr()[-3000:]
    site.serving()
