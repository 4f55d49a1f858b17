"""The integration API over HTTP against the real server in the sandbox: the
endpoint's answers to every kind of body, logins by key and by password,
tokens and sessions, permissions and tenant ownership for key and password
sessions, the settings and resource actions, and the DID actions with the
real Kamailio dial plan."""
import asyncio
import json
import os
import re
import subprocess

import pytest

import api_support
from api_support import RESELLER_PASSWORD, Api, api_server, token  # noqa: F401
from cli_support import program
from console_support import Console, console_server  # noqa: F401
from conftest import run
from test_did_routing import dialplan, translate

TOKEN_ACTIONS = ["status", "apps", "create-tenant", "delete-tenant", "start-tenant", "stop-tenant", "tenant",
                 "tenants", "update-tenant", "resource-plans", "resources-status", "set-overprovision", "images",
                 "set-dflt-image", "net-interfaces", "set-dflt-net-interface", "did-routes", "update-did-routes",
                 "enable-did-routing"]


def error(message):
    return {"status": "error", "error": message}


def add_key(name, key, role):
    r = run([str(program()), f"--key-add={name},{key},{role}"])
    assert r.returncode == 0, r.stderr


def add_reseller(s, name):
    return api_support.add_reseller(s.db, s.password, name)


def audit(s, event):
    return [r for r in s.records() if r.get("event") == event]


DEEP = b"[" * 100000 + b"]" * 100000
BODIES = [
    (b"", error("Parse error")),
    (b"not json", error("Parse error")),
    (b'{"action": 5}', error("Parse error")),
    (b"[]", error("Parse error")),
    (b'"version"', error("Parse error")),
    (b"{}", error("Invalid request")),
    (b"null", error("Invalid request")),
    (b'{"action": ""}', error("Invalid request")),
    (b'{"action": null}', error("Invalid request")),
    (b'{"action": "no-such-action"}', error("Invalid request")),
    (b'{"action": "Version"}', error("Invalid request")),
    (b'{"action": "version"}', {"apiversion": 2}),
    (b'{"ACTION": "version", "token": 12}', {"apiversion": 2}),
    (b'{"action": "status", "token": 7}', error("Parse error")),
    (DEEP, error("Parse error")),
    # A body nested past the reader's limit is refused whole, unused member or not.
    (b'{"action": "version", "x": ' + DEEP + b'}', error("Parse error")),
]


def test_the_endpoint_answers_every_body_with_one_json_object(api_server):
    for i, (body, reply) in enumerate(BODIES):
        r = api_server.api.raw(body)
        assert (r.status, r.headers.get("Content-Type")) == (200, "application/json"), i
        assert json.loads(r.body) == reply, i
        if reply == {"apiversion": 2}:
            assert r.body == b'{"apiversion":2}'


def test_any_method_reaches_the_endpoint_on_both_listeners_and_unknown_actions_are_logged(api_server):
    for api, method in ((api_server.api, "GET"), (api_server.api, "PUT"), (Api("10.199.0.1", 8081), "POST")):
        r = api.raw(b'{"action":"version"}', method=method)
        assert (r.status, r.body) == (200, b'{"apiversion":2}')
    api_server.api("frobnicate")
    assert 'No handler for API action "frobnicate"' in api_server.err.read_text()


def test_logins_by_key_and_by_password(api_server):
    api, s = api_server.api, api_server
    add_key("billing", "k3y-text", 1)
    assert api("authenticate") == error("Username empty")
    assert api("authenticate", username="  ", password="x") == error("Username empty")
    assert api("authenticate", username="admin", password="   ") == error("Password empty")
    assert api("authenticate", username="admin", password="wrong") == error("Authentication failed.")
    # The password is checked exactly as given, blanks included.
    assert api("authenticate", username=" admin ", password=f" {s.password}") == error("Authentication failed.")
    reply = api("authenticate", username=" admin ", password=s.password)
    assert list(reply) == ["status", "token"] and re.fullmatch(r"[0-9a-f]{32}", reply["token"])
    # A key wins over a user name and password, even a wrong key over a right password.
    assert api("authenticate", key="wrong", username="admin", password=s.password) == error("Authentication failed.")
    reply = api("authenticate", Key=" k3y-text ", username="nobody", password="")
    assert reply["status"] == "success"
    assert api("authenticate", username=5) == error("Parse error")
    logins = [r for r in s.records() if r.get("event") == "login"]
    assert {r.get("method") for r in logins} >= {"local", "api_key"}
    assert "k3y-text" not in s.out.read_text() + s.err.read_text()


def test_every_token_action_refuses_an_unknown_token(api_server):
    for action in TOKEN_ACTIONS:
        assert api_server.api(action, token="0123456789abcdef0123456789abcdef", id="x", name="x") == \
            error("Invalid token"), action
        assert api_server.api(action) == error("Invalid token"), action


def test_tokens_of_the_console_and_of_a_removed_user(api_server, token):
    api, s = api_server.api, api_server
    assert api("tenants", token=f"  {token}\t")["status"] == "success"
    assert api("tenants", TOKEN=token)["status"] == "success"

    async def console_session():
        c = await Console.open()
        reply = await c.ask("authenticate", username="admin", password=s.password)
        await c.close()
        return reply["data"]["session_id"]
    assert api("apps", token=asyncio.run(console_session()))["status"] == "success"

    rid = add_reseller(s, "gone")
    gone = api.login("gone", RESELLER_PASSWORD)
    assert api("tenants", token=gone) == {"status": "success", "tenants": []}

    async def remove():
        admin = await Console.login("admin", s.password)
        assert (await admin.do("remove-reseller", uuid=rid))["status"] == "success"
    asyncio.run(remove())
    for action in TOKEN_ACTIONS[1:]:
        assert api(action, token=gone) == error("Invalid token"), action
    # "status" asks only for a valid session.
    assert api("status", token=gone, task_id=77) == {"status": "unknown"}
    assert api("status", token=gone) == {"status": "unknown"}
    assert api("status", token=gone, task_id="77") == error("Parse error")
    assert api("status", token=gone, task_id=7.0) == error("Parse error")


def test_apps_follow_the_edition(api_server, token):
    api, s = api_server.api, api_server
    reply = api("apps", token=token)
    assert list(reply) == ["status", "apps"] and reply["status"] == "success"
    assert "extensions" not in reply["apps"] and "quastor" in reply["apps"]
    assert not any(k.startswith("zrq-") for k in reply["apps"])
    s.sql("replace into settings(name, value) values ('norvane', 'yes')")
    apps = api("apps", token=token)["apps"]
    assert apps and all(k.startswith("zrq-") for k in apps)
    s.sql("replace into settings(name, value) values ('norvane', 'YES')")
    assert not any(k.startswith("zrq-") for k in api("apps", token=token)["apps"])


# The seeded services every tenant's entries can enable; no tenant has ports yet.
BUILTIN_SERVICES = [{"name": "AMI", "internal_port": 5038, "external_port": 0},
                    {"name": "SIP", "internal_port": 5060, "external_port": 0},
                    {"name": "SSH", "internal_port": 22, "external_port": 0},
                    {"name": "Web", "internal_port": 0, "external_port": 0}]


def tenant_record(tid, name, owner="", status=""):
    return {"id": tid, "owner": owner, "resource_plan": "", "name": name, "system_name": "", "diskspace": 0.0,
            "memory": 0.0, "cpu": 0.0, "status": status,
            "contact": {"name": "", "company": "", "phone": "", "address": "", "email": "", "notes": ""},
            "services": BUILTIN_SERVICES, "whitelist": [], "apps": {}, "did_patterns": None}


def test_key_and_password_sessions_on_owned_and_foreign_tenants(api_server, token):
    api, s = api_server.api, api_server
    alice, bob = add_reseller(s, "alice"), add_reseller(s, "bob")
    ta, tb, tn = s.tenant("ta", alice), s.tenant("tb", bob), s.tenant("tn")
    for tid, status in ((ta, "running"), (tb, "stopped"), (tn, "running")):
        s.sql("update containers set status = ? where uuid = ?", (status, tid))
    s.sql("insert into did_routing(uuid, pattern) values (?, '0049*')", (ta,))
    add_key("owner", "owner-key", 1)
    add_key("reseller", "reseller-key", 2)
    key1 = api("authenticate", key="owner-key")["token"]
    key2 = api("authenticate", key="reseller-key")["token"]
    atok = api.login("alice", RESELLER_PASSWORD)

    def names(tok):
        reply = api("tenants", token=tok)
        assert reply["status"] == "success", reply
        return sorted(t["name"] for t in reply["tenants"])

    assert names(token) == ["ta", "tb", "tn"] and names(key1) == ["ta", "tb", "tn"]
    assert names(atok) == ["ta"] and names(key2) == []

    # The record, by id or by name, for the owner; foreign tenants are refused.
    record = tenant_record(ta, "ta", alice, "running")
    record["did_patterns"] = ["0049*"]
    assert api("tenant", token=atok, id=ta) == {"status": "success", "tenant": record}
    assert api("tenant", token=atok, name=" ta ")["tenant"]["id"] == ta
    reply = api.raw(json.dumps({"action": "tenant", "token": atok, "id": ta}).encode()).body.decode()
    assert reply.index('"status"') < reply.index('"tenant"') < reply.index('"owner"') < reply.index('"did_patterns"')
    assert api("tenant", token=key1, name="tn") == {"status": "success", "tenant": tenant_record(tn, "tn", "", "running")}
    for tok, tid in ((atok, tb), (atok, tn), (key2, ta), (key2, tn)):
        assert api("tenant", token=tok, id=tid) == error("Permission denied")
        assert api("start-tenant", token=tok, id=tid) == error("Permission denied")
    assert api("tenant", token=atok, id="nope", name="ta") == error("Requested tenant not found.")
    assert api("tenant", token=atok, name="TA") == error("Requested tenant not found.")
    assert api("tenant", token=atok, id=" ", name="") == error("Tenant 'id' or 'name' must be provided")
    assert api("tenant", token=atok, id=5) == error("Parse error")

    # Start and stop: nothing to do answers success without a task.
    assert api("start-tenant", token=atok, id=ta) == {"status": "success"}
    assert api("stop-tenant", token=token, name="tb") == {"status": "success"}
    assert api("start-tenant", token=key1, id=tn) == {"status": "success"}
    assert api("stop-tenant", token=atok, id=tb) == error("Permission denied")
    # Removal and update: a key session owns no tenant.
    for tid in (ta, tb):
        assert api("delete-tenant", token=key1, id=tid) == error("Permission denied")
        assert api("update-tenant", token=key1, id=tid, cpu=1, memory=1, diskspace=5) == \
            error("Tenant does not exist")
    assert api("delete-tenant", token=key2, id=tn) == error("Permission denied")
    assert api("delete-tenant", token=atok, id=tb) == error("Permission denied")
    assert api("update-tenant", token=atok, id=tb, cpu=1, memory=1, diskspace=5) == error("Permission denied")
    assert api("update-tenant", token=atok, id=ta) == error("Either cpu, diskspace or memory not defined.")
    # Reseller roles hold none of these.
    for action in ("resources-status", "set-overprovision", "net-interfaces", "set-dflt-net-interface",
                   "set-dflt-image", "did-routes", "update-did-routes", "enable-did-routing"):
        assert api(action, token=atok) == error("Permission denied"), action
        assert api(action, token=key2) == error("Permission denied"), action
    assert s.sql("select count(*) from containers") == [(3,)]


def test_a_created_tenant_is_refused_before_any_task_with_the_operations_messages(api_server, token):
    api, s = api_server.api, api_server
    alice = add_reseller(s, "alice")
    atok = api.login("alice", RESELLER_PASSWORD)
    assert api("create-tenant", token=atok, name="t") == error("Either cpu, diskspace or memory not defined.")
    s.sql("insert into resource_limits(uuid, name, description, diskspace, memory, cpu, memory_type) "
          "values ('p1', 'small', 'd', 5, 0.5, 0.5, 'hard')")
    # A plan's limits replace the request's; without an image (and no default) the operation refuses.
    assert api("create-tenant", token=atok, resource_plan="p1", cpu=0) == error("Image name cannot be empty")
    assert api("create-tenant", token=atok, resource_plan=" p1 ", cpu=0) == \
        error("Either cpu, diskspace or memory not defined.")
    assert api("create-tenant", token=token, cpu=1, memory=1, diskspace=5, image="   ") == \
        error("Image name cannot be empty")
    assert api("create-tenant", token=token, cpu=1, memory=1, diskspace=5, contact="x") == error("Parse error")
    assert api("create-tenant", token=token, cpu="1") == error("Parse error")
    assert api("create-tenant", token=token, services=[{"name": "SIP", "internal_port": 5060.5}]) == \
        error("Parse error")
    assert api("create-tenant", token=token, whitelist=[{"services": [1]}]) == error("Parse error")
    assert s.sql("select count(*) from containers") == [(0,)]
    assert alice


def test_resource_plans_status_and_overprovisioning(api_server, token):
    api, s = api_server.api, api_server
    seeded = api("resource-plans", token=token)["resource_plans"]
    s.sql("delete from resource_limits")
    assert api("resource-plans", token=token) == {"status": "success", "resource_plans": []}
    s.sql("insert into resource_limits(uuid, name, description, diskspace, memory, cpu, memory_type) "
          "values ('p1', 'small', 'a plan', 5, 0.5, 0.25, 'hard')")
    assert api("resource-plans", token=token) == {"status": "success", "resource_plans": [
        {"id": "p1", "name": "small", "description": "a plan", "diskspace": 5.0, "memory": 0.5, "cpu": 0.25}]}
    assert seeded and all(list(p) == ["id", "name", "description", "diskspace", "memory", "cpu"] for p in seeded)

    reply = api("resources-status", token=token)
    assert list(reply) == ["status", "server", "allocated", "allowed", "overprov_cpu", "overprov_memory"]
    assert list(reply["server"]) == ["cpu", "memory", "diskspace"]
    assert reply["server"]["cpu"] == len(os.sched_getaffinity(0)) and reply["overprov_cpu"] == 100.0

    add_key("ops", "ops-key", 1)
    key = api("authenticate", key="ops-key")["token"]
    assert api("set-overprovision", token=key, overprov_cpu=150, overprov_memory=120.5) == {"status": "success"}
    assert s.sql("select name, value from settings where name like '%overprovision' order by name") == [
        ("cpu_overprovision", "150.0"), ("memory_overprovision", "120.5")]
    record = audit(s, "api_set_overprovision")[-1]
    assert list(record)[3:] == ["category", "event", "user", "host", "overprovision"]
    assert record["user"] == "api_ops" and record["host"].startswith("127.0.0.1:")
    assert record["overprovision"] == {"overprovision_cpu": 150, "overprovision_memory": 120.5}
    assert api("resources-status", token=token)["allowed"]["cpu"] == pytest.approx(len(os.sched_getaffinity(0)) * 1.5)
    assert api("set-overprovision", token=token, overprov_cpu=-1, overprov_memory=100) == \
        error("CPU over-provision value is invalid. Must be a positive number")
    assert api("set-overprovision", token=token, overprov_cpu="1") == error("Parse error")

    s.sql("update settings set value = 'lots' where name = 'cpu_overprovision'")
    assert api("resources-status", token=token) == error("failed to parse cpu_overprovision setting")


def test_the_client_address_of_audit_records(api_server, token):
    api, s = api_server.api, api_server
    assert api("set-overprovision", headers={"X-Forwarded-For": "203.0.113.9, 10.0.0.1"}, token=token,
               overprov_cpu=100, overprov_memory=100) == {"status": "success"}
    # The header's value as sent.
    assert audit(s, "api_set_overprovision")[-1]["host"] == "203.0.113.9, 10.0.0.1"
    assert audit(s, "api_set_overprovision")[-1]["user"] == "admin"
    # From the bridge (not loopback) the header is ignored.
    bridge = Api("10.199.0.1", 8081)
    assert bridge("set-overprovision", headers={"X-Forwarded-For": "203.0.113.9"}, token=token,
                  overprov_cpu=100, overprov_memory=100) == {"status": "success"}
    assert audit(s, "api_set_overprovision")[-1]["host"].startswith("10.199.0.1:")


@pytest.fixture
def interfaces():
    """Two interfaces (a veth pair) in the sandbox's network namespace, and the base iptables tables."""
    names = ["vo-ext0", "vo-ext1"]
    subprocess.run(["ip", "link", "add", names[0], "type", "veth", "peer", "name", names[1]], check=True)
    subprocess.run(["iptables-restore"], input="*nat\n:PREROUTING ACCEPT [0:0]\nCOMMIT\n*filter\n"
                   ":FORWARD ACCEPT [0:0]\nCOMMIT\n", text=True, check=True)
    yield names
    subprocess.run(["ip", "link", "del", names[0]], check=True)


def test_the_default_network_interface(api_server, token, interfaces):
    api, s = api_server.api, api_server
    rules = "/etc/iptables/rules.v4"
    reply = api("net-interfaces", token=token)
    # The sandbox has other interfaces too (the tenants' network, for one).
    listed = reply["net_interfaces"]
    assert set(interfaces) <= set(listed) and "lo" not in listed and reply["default"] == ""
    assert list(reply) == ["status", "net_interfaces", "default"]
    for bad in ("", "  ", "lo", "lxdbr0", "eth9", "vo-ext0 x"):
        assert api("set-dflt-net-interface", token=token, iface=bad) == error("Invalid interface name"), bad
    assert api("set-dflt-net-interface", token=token, iface=" vo-ext0 ") == {"status": "success"}
    assert "-A PREROUTING -i vo-ext0" in open(rules).read()
    first = os.stat(rules).st_mtime_ns
    # The same interface again: stored and audited, no rebuild.
    assert api("set-dflt-net-interface", token=token, iface="vo-ext0") == {"status": "success"}
    assert os.stat(rules).st_mtime_ns == first
    assert api("set-dflt-net-interface", token=token, iface="vo-ext1") == {"status": "success"}
    assert "-A PREROUTING -i vo-ext1" in open(rules).read()
    assert api("net-interfaces", token=token)["default"] == "vo-ext1"
    records = audit(s, "api_set_dflt_net_interface")
    assert [r["iface"] for r in records] == ["vo-ext0", "vo-ext0", "vo-ext1"]
    assert list(records[0])[3:] == ["category", "event", "iface", "user", "host"]


def test_did_routes_read_replaced_enabled_and_disabled_with_the_dial_plan(api_server, token, kamailio):
    api, s = api_server.api, api_server
    t1, t2 = s.tenant("t1"), s.tenant("t2")
    kamailio.sql("insert into domain(domain, did) values ('t1', '7')")
    add_key("dids", "did-key", 1)
    key = api("authenticate", key="did-key")["token"]
    assert api("did-routes", token=token) == {"status": "success", "did-routing": False, "did-routes": None}
    assert api("update-did-routes", token=key) == error("The did-routes is not defined in the request")
    assert api("update-did-routes", token=key, **{"did-routes": None}) == \
        error("The did-routes is not defined in the request")
    assert api("update-did-routes", token=key, **{"did-routes": "x"}) == error("Parse error")

    assert api("enable-did-routing", token=key, **{"did-routing": True}) == {"status": "success"}
    routes = [{"uuid": f" {t1} ", "pattern": " 0049* ", "name": "ignored"}, {"UUID": t2, "Pattern": "0033*"}]
    assert api("update-did-routes", token=key, **{"did-routes": routes}) == {"status": "success"}
    assert dialplan(kamailio) == [["2", "0049*", "7"], ["2", "0033*", ""]]
    assert "Attributes: 7" in translate(kamailio, "0049301234")
    reply = api("did-routes", token=token)
    assert reply == {"status": "success", "did-routing": True, "did-routes": [
        {"name": "t1", "pattern": "0049*", "uuid": t1}, {"name": "t2", "pattern": "0033*", "uuid": t2}]}
    assert list(reply) == ["status", "did-routing", "did-routes"]

    # A refused list changes neither the table nor the dial plan.
    assert api("update-did-routes", token=key, **{"did-routes": [{"uuid": t1, "pattern": "1"},
                                                                  {"uuid": t2, "pattern": "1"}]}) == \
        error("Duplicate DID Route pattern 1")
    assert api("update-did-routes", token=key, **{"did-routes": [{"uuid": "nobody", "pattern": "1"}]}) == \
        error("DID Route pattern 1 is associated with not existing tenant (UUID=nobody)")
    assert s.sql("select uuid, pattern from did_routing") == [(t1, "0049*"), (t2, "0033*")]
    assert len(dialplan(kamailio)) == 2

    assert api("enable-did-routing", token=key) == error("The did-routing is not defined in the request")
    assert api("enable-did-routing", token=key, **{"did-routing": None}) == \
        error("The did-routing is not defined in the request")
    assert api("enable-did-routing", token=key, **{"did-routing": "no"}) == error("Parse error")
    assert api("enable-did-routing", token=key, **{"did-routing": False}) == {"status": "success"}
    assert s.sql("select value from settings where name = 'did_routes_enabled'") == [("0",)]
    assert dialplan(kamailio) == []
    assert translate(kamailio, "0049301234").startswith("error")
    assert api("did-routes", token=token)["did-routing"] is False

    assert api("enable-did-routing", token=key, **{"did-routing": True}) == {"status": "success"}
    assert len(dialplan(kamailio)) == 2
    assert api("update-did-routes", token=key, **{"did-routes": []}) == {"status": "success"}
    assert dialplan(kamailio) == [] and s.sql("select count(*) from did_routing") == [(0,)]
    assert api("did-routes", token=token)["did-routes"] is None

    toggles = audit(s, "api_enable_did_routing")
    assert [r["status"] for r in toggles] == [True, False, True]
    assert list(toggles[0])[3:] == ["category", "event", "status", "user", "host"]
    assert toggles[0]["user"] == "api_dids"
    assert len(audit(s, "api_update_did_routes")) == 2
