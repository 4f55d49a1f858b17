"""Tenant containers for the end-to-end tests of commands inside containers.

`tenant_images` (session scope) builds the tenant test images with
tests/images/build-tenant and imports them once: "tenant-deb" (with /etc/apt)
and "tenant-rpm" (with /etc/yum). `tenants` makes running containers from them
(through the adapter's own create and start, so each has its address on
lxdbr0) and removes them after the test. `Driver` runs tests/drivers/lxc_driver
with its logs kept apart: the structured log in a file, the plain lines of
standard error in `stderr`.
"""
import json
import os
import re
import shlex

import pytest

from apache_support import remove_sites
from conftest import BUILD, SOURCE, clear_state, run, run_driver
from lxd_support import lxd  # noqa: F401  (fixture)

DRIVER = BUILD / "tests" / "lxc_driver"
DEBIAN = "tenant-deb"
CENTOS = "tenant-rpm"
# The serial LXD writes into each container of the tenant images at its first
# start (tests/images/tenant-templates), one of its own for every container.
SERIAL_FORM = re.compile(r"QZ-[0-9a-f]{4}-[0-9a-f]{4}")


def clear_tenants(lxd, kamailio_peers, names):
    """Takes away what the tenants of these names leave behind: their
    containers and sites, every SIP row (`kamailio_peers`' database), and the
    server's state folder."""
    lxd.cleanup(*names)
    remove_sites(*names)
    kamailio_peers.clear()
    clear_state()


def serial_of(lxd, name):
    """The container's own serial, as the image gave it (SERIAL_FORM)."""
    serial = lxd.lxc("exec", name, "--", "cat", "/etc/qorn/serial").stdout.strip()
    assert SERIAL_FORM.fullmatch(serial), serial
    return serial


@pytest.fixture(scope="session")
def tenant_images(lxd, tmp_path_factory):
    work = tmp_path_factory.mktemp("images")
    have = {a["name"] for a in lxd.get("/1.0/images/aliases?recursion=1")}
    for alias, flavor in ((DEBIAN, "debian"), (CENTOS, "centos")):
        if alias in have:
            continue
        tarball = work / f"{alias}.tar.gz"
        r = run([str(SOURCE / "tests/images/build-tenant"), str(tarball), flavor], timeout=120)
        assert r.returncode == 0, r.stderr
        lxd.lxc("image", "import", str(tarball), "--alias", alias)
    return lxd


class Driver:
    def __init__(self, tmp_path, env=None):
        self.log_path = tmp_path / "structured.log"
        self.env = dict(os.environ, VO_DRIVER_LOG=str(self.log_path),
                        VO_STANDIN_LOG=str(tmp_path / "standins.log"), **(env or {}))
        self.stderr = ""

    def __call__(self, *args, timeout=180):
        out, stderr = run_driver([DRIVER, *args], env=self.env, timeout=timeout)
        self.stderr += stderr
        return out

    def ok(self, *args):
        out = self(*args)
        assert out["error"] is None, out
        return out["result"]

    def records(self):
        if not self.log_path.exists():
            return []
        return [json.loads(line) for line in self.log_path.read_text().splitlines() if line.strip()]


class Tenants:
    def __init__(self, lxd, drive):
        self.lxd = lxd
        self.drive = drive
        self.made = []

    def make(self, name, image=DEBIAN, start=True):
        self.made.append(name)
        self.drive.ok("create", name, image, 1, 0.25, 0.5)
        if start:
            self.drive.ok("start", name)
        return name

    def sh(self, name, script, check=True):
        """Runs a shell script inside the container with the real lxc client."""
        r = self.lxd.lxc("exec", name, "--", "sh", "-c", script, check=check)
        return r.stdout

    def script(self, name, key, out=None, err=None, code=None):
        """Chooses a stand-in's answer (see tests/images/tenant/usr/lib/standin.sh)."""
        parts = []
        for suffix, value in (("out", out), ("err", err), ("exit", code)):
            if value is not None:
                parts.append(f"printf %s {shlex.quote(str(value))} >/etc/standins/{key}.{suffix}")
        self.sh(name, " && ".join(parts))

    def calls(self, name):
        """The stand-ins' calls, each as its program and argument list."""
        text = self.sh(name, "cat /var/log/standins.log 2>/dev/null || true")
        return [line.split("\t") for line in text.splitlines() if line]

    def file(self, name, path):
        """(content, "uid gid mode") of a file inside the container."""
        content = self.sh(name, f"cat {shlex.quote(path)}")
        meta = self.sh(name, f"stat -c '%u %g %a' {shlex.quote(path)}").strip()
        return content, meta


@pytest.fixture
def drive(tmp_path):
    return Driver(tmp_path)


@pytest.fixture
def tenants(tenant_images, drive):
    t = Tenants(tenant_images, drive)
    yield t
    tenant_images.cleanup(*t.made)
