"""The sandbox's private LXD for the end-to-end tests.

`lxd` (session scope) starts the daemon once with tests/sandbox/lxd-up (a
btrfs pool "default" of 8GiB, the busybox image under the alias "busybox", no
managed network) and leaves it running; the sandbox stops it and every
container at its end (tests/sandbox/lxd-down). Tests that make containers
remove them again (see `LXD.cleanup`).
"""
import http.client
import json
import os
import pathlib
import socket
import subprocess
import urllib.parse

import pytest

from conftest import SOURCE

SOCKET = os.environ.get("LXD_SOCKET") or (os.environ.get("LXD_DIR", "/var/lib/lxd") + "/unix.socket")
CLIENT_CONF = "/run/lxd-sandbox/client"
IMAGE = "busybox"
POOL_SIZE = "8GiB"


class _Unix(http.client.HTTPConnection):
    def __init__(self, path):
        super().__init__("lxd", timeout=120)
        self._path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(self.timeout)
        self.sock.connect(self._path)


class LXD:
    """Direct access to the daemon, to check what the adapter reports."""

    socket = SOCKET

    def request(self, method, path, body=None):
        conn = _Unix(self.socket)
        try:
            conn.request(method, path, json.dumps(body) if body is not None else None,
                         {"Content-Type": "application/json"} if body is not None else {})
            return json.loads(conn.getresponse().read())
        finally:
            conn.close()

    def get(self, path):
        reply = self.request("GET", path)
        if reply.get("type") == "error":
            raise LookupError(reply.get("error"))
        return reply["metadata"]

    def instance(self, name):
        return self.get("/1.0/instances/" + urllib.parse.quote(name, safe=""))

    def state(self, name):
        return self.get("/1.0/instances/" + urllib.parse.quote(name, safe="") + "/state")

    def names(self):
        return [u.rsplit("/", 1)[1] for u in self.get("/1.0/instances")]

    def lxc(self, *args, check=True):
        """The LXD command-line client, with its configuration kept in the sandbox."""
        env = dict(os.environ, LXD_CONF=CLIENT_CONF)
        return subprocess.run(["lxc", *args], capture_output=True, text=True, timeout=120, env=env,
                              check=check)

    def cleanup(self, *names):
        for n in names:
            if n in self.names():
                self.lxc("delete", "--force", n, check=False)


@pytest.fixture(scope="session")
def lxd():
    r = subprocess.run([str(SOURCE / "tests/sandbox/lxd-up")], capture_output=True, text=True, timeout=180)
    if r.returncode != 0:
        pytest.fail(f"lxd-up failed ({r.returncode}): {r.stderr}")
    return LXD()


def read_argv_log(path):
    """The argument vectors a stand-in logged, one list per call."""
    p = pathlib.Path(path)
    if not p.exists():
        return []
    return [json.loads(line) for line in p.read_text().splitlines() if line.strip()]
