"""A tenant's whole road through the integration API against the real server
with the real LXD (tenant test image), Apache, iptables and MariaDB +
Kamailio: created, stopped, started, updated and removed through tasks
followed with "status", by a Reseller's password session and a key session;
refusals made before any task with the operations' messages; a failed
creation reported by "status"."""
import json

import pytest

import api_support
from api_support import RESELLER_PASSWORD as PASSWORD
from api_support import Api
from apache_support import apache, site  # noqa: F401
from cli_support import program
from conftest import run
from lxd_support import lxd  # noqa: F401
from tenant_support import DEBIAN, tenant_images  # noqa: F401
from road_support import NAME, iptables, road, road_factory, rows  # noqa: F401


def error(message):
    return {"status": "error", "error": message}


@pytest.fixture
def api_road(road):  # noqa: F811
    road.api = Api()
    return road


def add_reseller(server, name):
    return api_support.add_reseller(server.db_path, server.password, name)


def done(api, token, reply):
    assert reply["status"] == "pending" and isinstance(reply["task_id"], int), reply
    return api.wait(token, reply["task_id"])


def test_a_tenant_road_through_the_api(api_road, kamailio):
    road = api_road
    api, lxd = road.api, road.lxd
    admin = api.login("admin", road.password)
    alice, bob = add_reseller(road, "alice"), add_reseller(road, "bob")
    atok = api.login("alice", PASSWORD)
    r = run([str(program()), "--key-add=ops,ops-key,1"])
    assert r.returncode == 0, r.stderr
    key = api("authenticate", key="ops-key")["token"]

    # The default image, checked against LXD's images exactly as given.
    reply = api("images", token=atok)
    assert list(reply) == ["status", "images", "default"] and DEBIAN in reply["images"] and reply["default"] == ""
    assert api("set-dflt-image", token=admin, image=f" {DEBIAN}") == error("Invalid image name")
    assert api("set-dflt-image", token=atok, image=DEBIAN) == error("Permission denied")
    assert api("set-dflt-image", token=key, image=DEBIAN) == {"status": "success"}
    assert api("images", token=admin)["default"] == DEBIAN
    image_records = [x for x in road_records(road) if x.get("event") == "api_set_dflt_image"]
    assert [(x["image"], x["user"]) for x in image_records] == [(DEBIAN, "api_ops")]

    # Refusals before any task, with the operations' messages ("<br/>" removed).
    assert api("create-tenant", token=atok, name="", cpu=0.5, memory=0.5, diskspace=5) == error(
        "Tenant hostname cannot be empty. Hostname can contain only letters and digits")
    assert api("create-tenant", token=atok, name="x" * 18, cpu=0.5, memory=0.5, diskspace=5) == error(
        "Tenant name must be less than 18 characters long")
    assert api("create-tenant", token=atok, name=NAME, image="nosuchimage", cpu=0.5, memory=0.5, diskspace=5) == \
        error("Image name invalid")
    assert rows(road.db_path, "select count(*) from containers") == [(0,)]

    # A Reseller creates with the default image; the owner is forced to itself.
    reply = api("create-tenant", token=atok, owner=bob, name=f" {NAME} ", system_name="Front", cpu=0.5, memory=0.5,
                diskspace=5, contact={"name": "Ann", "company": "Road Ltd", "Phone": "123", "email": "a@x"},
                services=[{"name": "SIP", "internal_port": 5060}],
                whitelist=[{"address": "198.51.100.7", "description": "office", "services": [" SIP "]}],
                apps=["quastor"])
    assert list(reply) == ["status", "id", "task_id"], reply
    tid = reply["id"]
    assert done(api, atok, reply) == {"status": "completed"}, road.stderr()
    assert lxd.state(NAME)["status"] == "Running"

    tenant = api("tenant", token=atok, id=tid)["tenant"]
    assert (tenant["owner"], tenant["name"], tenant["system_name"], tenant["status"]) == (alice, NAME, "Front",
                                                                                        "running")
    assert tenant["contact"] == {"name": "Ann", "company": "Road Ltd", "phone": "123", "address": "",
                                 "email": "a@x", "notes": ""}
    sip = [s for s in tenant["services"] if s["name"] == "SIP"]
    assert sip == [{"name": "SIP", "internal_port": 5060, "external_port": 10000}]
    assert tenant["whitelist"] == [{"address": "198.51.100.7", "description": "office", "services": ["SIP"]}]
    assert tenant["apps"] == {"extensions": -1, "quastor": -1}
    assert tenant["did_patterns"] is None
    assert "--to-destination" in iptables() and "198.51.100.7" in iptables()
    assert api("tenant", token=api.login("bob", PASSWORD), id=tid) == error("Permission denied")

    # Stopped by the key session (any tenant), started by its owner.
    assert done(api, key, api("stop-tenant", token=key, name=NAME)) == {"status": "completed"}
    assert lxd.state(NAME)["status"] == "Stopped"
    assert api("stop-tenant", token=atok, id=tid) == {"status": "success"}
    assert done(api, atok, api("start-tenant", token=atok, id=tid)) == {"status": "completed"}
    assert lxd.state(NAME)["status"] == "Running"
    assert api("start-tenant", token=key, id=tid) == {"status": "success"}

    # Updated by its owner, by name: the name stays, the DID patterns and system name change.
    reply = api("update-tenant", token=atok, name=NAME, owner=bob, system_name="Desk", cpu=0.5, memory=0.5,
                diskspace=5, contact={"name": "Bo"}, services=[{"name": "SIP", "internal_port": 5060}],
                whitelist=[{"address": "198.51.100.7", "description": "office", "services": ["SIP"]}],
                apps={"quastor": -1}, did_patterns=[" 0049* "])
    assert list(reply) == ["status", "task_id"], reply
    assert done(api, atok, reply) == {"status": "completed"}, road.stderr()
    tenant = api("tenant", token=atok, id=tid)["tenant"]
    assert (tenant["owner"], tenant["name"], tenant["system_name"]) == (alice, NAME, "Desk")
    assert tenant["contact"]["name"] == "Bo" and tenant["did_patterns"] == ["0049*"]
    # A key session owns no tenant: it may not change or remove a Reseller's.
    assert api("update-tenant", token=key, id=tid, cpu=0.5, memory=0.5, diskspace=5) == \
        error("Tenant does not exist")
    assert api("delete-tenant", token=key, id=tid) == error("Permission denied")

    reply = api("delete-tenant", token=atok, id=tid)
    assert list(reply) == ["status", "task_id"]
    assert done(api, atok, reply) == {"status": "completed"}, road.stderr()
    assert NAME not in lxd.names()
    assert api("tenant", token=atok, id=tid) == error("Requested tenant not found.")
    assert api("tenants", token=admin) == {"status": "success", "tenants": []}
    assert not site(NAME).exists()
    assert kamailio.sql("select domain from domain") == []
    # Finished tasks stay visible to any valid token.
    assert api("status", token=key, task_id=reply["task_id"]) == {"status": "completed"}


def road_records(road):
    return [json.loads(line) for line in road.stdout().splitlines() if line.startswith("{")]


def test_a_failed_creation_is_reported_by_status(api_road, kamailio):
    road = api_road
    api = road.api
    admin = api.login("admin", road.password)
    broken = site(NAME).parent.parent / "sites-enabled" / "zz-broken.conf"
    broken.write_text("ThisIsNotADirective on\n")
    try:
        reply = api("create-tenant", token=admin, name=NAME, image=DEBIAN, cpu=0.5, memory=0.5, diskspace=5)
        final = done(api, admin, reply)
    finally:
        broken.unlink()
    assert final["status"] == "failed" and list(final) == ["status", "message"] and final["message"], final
    assert NAME not in road.lxd.names()
    assert rows(road.db_path, "select count(*) from containers") == [(0,)]
