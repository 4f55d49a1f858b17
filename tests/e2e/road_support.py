"""The tenant road's helpers: the console of console_support, the
server on a fresh database with the real LXD (tenant test image), Apache,
iptables and MariaDB + Kamailio, and the checks that a tenant left no trace.

`road_factory` starts the server (or another program that serves like it, such
as tests/drivers/faulty_server) with the external interface set; `road` is
the plain server. Both remove the tenant `NAME` from LXD and the web front
before and after the test.
"""
import sqlite3
import subprocess

import pytest

from apache_support import configtest, link, site
from conftest import STATE_DIR
from console_support import Console  # noqa: F401  (the road tests' console)
from tenant_support import DEBIAN

NAME = "roadpbx"


def rows(db, sql, *args):
    with sqlite3.connect(db) as c:
        return c.execute(sql, args).fetchall()


# Every test starts from empty nat and filter tables.
BASE_RULES = "*nat\n:PREROUTING ACCEPT [0:0]\nCOMMIT\n*filter\n:FORWARD ACCEPT [0:0]\nCOMMIT\n"


def iptables():
    return subprocess.run(["iptables-save"], capture_output=True, text=True, check=True).stdout


def remove_site(name):
    for p in (site(name), link(name)):
        if p.is_symlink() or p.exists():
            p.unlink()


@pytest.fixture
def road_factory(server_factory, tmp_path, tenant_images, apache, kamailio):  # noqa: F811
    lxd = tenant_images
    lxd.cleanup(NAME)
    remove_site(NAME)
    subprocess.run(["iptables-restore"], input=BASE_RULES, text=True, check=True)
    count = [0]

    def start(program=None, env=None):
        count[0] += 1
        db = tmp_path / f"vo{count[0]}.db"
        server = server_factory(args=["-d"], db=db, program=program, env=env)
        with sqlite3.connect(db) as c:
            c.execute("replace into settings(name, value) values ('interface', 'eth0')")
        server.db_path = db
        server.lxd = lxd
        server.password = (STATE_DIR / "init_password").read_text().strip("\n")
        return server

    yield start
    lxd.cleanup(NAME)
    remove_site(NAME)


@pytest.fixture
def road(road_factory):
    return road_factory()


def create_request(name=NAME):
    return {"item": {"name": name, "image": DEBIAN, "diskspace": 5, "memory": 0.5, "cpu": 0.5,
                     "company_name": "Road Ltd"},
            "services": [{"name": "SIP", "internal_port": 5060}],
            "whitelist": [{"address": "198.51.100.7", "description": "office", "enabled": [True]}],
            "apps": {"extensions": 20, "quastor": -1}}


def assert_no_trace(server, kamailio, name=NAME):
    """Nothing of the tenant on LXD, the web front, iptables, the SIP proxy or the store."""
    assert name not in server.lxd.names()
    assert not site(name).exists() and not link(name).is_symlink()
    assert configtest()[0] == 0
    assert f"qz-forward-{name}" not in iptables()
    assert kamailio.sql("select domain from domain") == []
    assert (kamailio.domains(), kamailio.dispatchers(), kamailio.dial_plan()) == ({}, {}, [])
    assert rows(server.db_path, "select count(*) from api_keys") == [(0,)]
    assert rows(server.db_path, "select count(*) from containers") == [(0,)]
