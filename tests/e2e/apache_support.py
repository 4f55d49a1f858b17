"""The sandbox's Apache and tenant stand-ins for the web front's tests.

Apache itself runs once per sandbox (tests/sandbox/peers/apache-up, started by
the sandbox) on the sandbox's copy of /etc/apache2, listening on ports 80 and
443; `systemctl reload apache2` is the stand-in of tests/standins/bin.

`tenant_network` (session scope) gives the tenants' addresses their own
network namespace (Apache's listeners on every address of the sandbox's own
would leave no port 80 to bind there), with tenant_stub.py answering on port 80
(plain web) and 3040 (WebSocket) of each with a line naming its address and
the path.
`web_front` (per test) leaves /etc/apache2 without tenant sites and includes
before and after the test, and reloads Apache after it.
"""
import asyncio
import pathlib
import ssl
import subprocess

import pytest
import websockets

from conftest import BUILD, run, run_driver

DRIVER = BUILD / "tests" / "apache_driver"
CONF = pathlib.Path("/etc/apache2")
AVAILABLE = CONF / "sites-available"
ENABLED = CONF / "sites-enabled"
INCLUDES = CONF / "includes"
PID_FILE = pathlib.Path("/run/apache2/apache2.pid")
HOST_DOMAIN = "pbxhost.vo-didize.test"
TENANT_NAMESPACE = "vo-tenants"
TENANT_INTERFACE = "vo-tenants0"
TENANT_ADDRESSES = ["10.199.9.11", "10.199.9.12", "10.199.9.13"]


def site(name):
    return AVAILABLE / f"container-{name}.conf"


def link(name):
    return ENABLED / f"container-{name}.conf"


def remove_sites(*names):
    """Removes the site files and links of the tenants named, where there are."""
    for name in names:
        for p in (site(name), link(name)):
            if p.is_symlink() or p.exists():
                p.unlink()


def configtest():
    """`apache2ctl -t` on the sandbox's tree: (exit status, what it printed)."""
    r = run(["apache2ctl", "-t"])
    return r.returncode, r.stdout + r.stderr


def fetch(name, path="/", source="127.0.0.1", https=True):
    """A request from `source` (a loopback address) to the tenant site `name`
    through Apache on loopback: (HTTP status, body, the Location header)."""
    host = f"{name}.{HOST_DOMAIN}"
    port = 443 if https else 80
    url = f"{'https' if https else 'http'}://{host}{path}"
    r = run(["curl", "-sk", "--max-time", "10", "--resolve", f"{host}:{port}:127.0.0.1", "--interface", source,
             "-o", "-", "-w", "\n%{http_code} %{redirect_url}", url])
    assert r.returncode == 0, r.stderr
    body, _, tail = r.stdout.rpartition("\n")
    status, _, location = tail.partition(" ")
    return int(status), body, location


def websocket_exchange(name, path, message, source="127.0.0.1"):
    """One message over a WebSocket to the tenant site `name` through Apache's
    HTTPS port on loopback; returns the answer."""
    async def exchange():
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        async with websockets.connect(f"wss://{name}.{HOST_DOMAIN}{path}", ssl=context, host="127.0.0.1",
                                      port=443, local_addr=(source, 0), open_timeout=10) as ws:
            await ws.send(message)
            return await asyncio.wait_for(ws.recv(), 10)
    return asyncio.run(exchange())


class Driver:
    """tests/drivers/apache_driver on one database."""

    def __init__(self, db):
        self.db = db

    def __call__(self, *args):
        out, self.last_stderr = run_driver([DRIVER, self.db, *args])
        return out

    def ok(self, *args):
        out = self(*args)
        assert out["error"] is None, out
        return out["result"]


def clear_tree():
    for d in (ENABLED, AVAILABLE):
        for p in d.glob("container-*.conf"):
            p.unlink()
    for p in INCLUDES.glob("000-qorn-*.conf") if INCLUDES.exists() else []:
        p.unlink()


@pytest.fixture(scope="session")
def apache():
    pid = PID_FILE.read_text().strip() if PID_FILE.exists() else ""
    if not pid or not pathlib.Path(f"/proc/{pid}").exists():
        pytest.fail("the sandbox's Apache is not running (tests/sandbox/peers/apache-up)")
    return int(pid)


@pytest.fixture
def web_front(apache, fresh_state, tmp_path):
    clear_tree()
    yield Driver(tmp_path / "vo.db")
    clear_tree()
    r = run(["systemctl", "reload", "apache2"])
    assert r.returncode == 0, r.stderr


@pytest.fixture(scope="session")
def tenant_network():
    """The tenants' addresses in a network namespace of their own, as inside
    their containers, reached from the sandbox's over a veth pair (10.199.9.1
    on the sandbox's side), with tenant_stub.py serving each."""
    ns = ["ip", "-n", TENANT_NAMESPACE]
    steps = [["ip", "netns", "add", TENANT_NAMESPACE],
             ["ip", "link", "add", TENANT_INTERFACE, "type", "veth", "peer", "name", "eth0", "netns", TENANT_NAMESPACE],
             ["ip", "addr", "add", "10.199.9.1/24", "dev", TENANT_INTERFACE],
             ["ip", "link", "set", TENANT_INTERFACE, "up"],
             ns + ["link", "set", "lo", "up"],
             ns + ["link", "set", "eth0", "up"]]
    steps += [ns + ["addr", "add", a + "/24", "dev", "eth0"] for a in TENANT_ADDRESSES]
    for step in steps:
        subprocess.run(step, check=True)
    stub = subprocess.Popen(["ip", "netns", "exec", TENANT_NAMESPACE, "/usr/bin/python3",
                             str(pathlib.Path(__file__).with_name("tenant_stub.py")), *TENANT_ADDRESSES],
                            stdout=subprocess.PIPE, text=True)
    try:
        assert stub.stdout.readline().strip() == "ready"
        yield TENANT_ADDRESSES
    finally:
        stub.terminate()
        stub.wait(10)
        subprocess.run(["ip", "netns", "del", TENANT_NAMESPACE], check=False)
