"""A tenant's own API key, used from inside its container as root there could:
the key file decrypted under the tenant's serial, the login and every request
sent with busybox wget to the bridge listener of the real server (real LXD,
tenant test image, Apache, iptables, MariaDB + Kamailio). Its session reads
and updates its own tenant and nothing else, and keeps what its Reseller sold
(plan, limits, add-ons, services, name, owner, number blocks); a key added
with --key-add keeps its role. One tenant maps a bounded number of ports for
every requester, and the System Owner may overlap another tenant's block. A
database of the release before tenant keys were paired with their tenants,
whose tenants rewrote their serials, is upgraded: each tenant gets a new key of
its own, and the operator's key keeps its role and row."""
import json
import sqlite3
import time
import uuid

import secrets_support
from api_support import Api
from apache_support import apache  # noqa: F401
from cli_support import program
from conftest import run
from lxd_support import lxd  # noqa: F401
from road_support import NAME, remove_site, road, road_factory, rows  # noqa: F401
from tenant_support import DEBIAN, serial_of, tenant_images  # noqa: F401
from test_api_tenants import add_reseller, done, error
from test_store import downgrade
from test_tenant_exec import decrypt

BRIDGE_API = "http://10.199.0.1:8081/"
DENIED = error("Permission denied")


def from_inside(lxd, body):
    """The API's reply to the body, posted from inside the tenant with busybox wget."""
    secrets_support.harvest_text(json.dumps(body).encode(), "an API request from inside a tenant")
    r = lxd.lxc("exec", NAME, "--", "wget", "-q", "-O", "-", "--post-data", json.dumps(body), BRIDGE_API,
                check=False)
    assert r.returncode == 0, r.stderr
    secrets_support.harvest_text(r.stdout.encode(), "an API reply inside a tenant")
    return json.loads(r.stdout)


def test_a_tenants_own_key_reaches_its_own_tenant_only(road, kamailio):
    api, lxd = Api(), road.lxd
    alice, bob = add_reseller(road, "alice"), add_reseller(road, "bob")
    atok = api.login("alice", "Str0ng-Passw0rd!")
    r = run([str(program()), "--key-add=ops,ops-key,1"])
    assert r.returncode == 0, r.stderr
    ops = api("authenticate", key="ops-key")["token"]

    reply = api("create-tenant", token=atok, name=NAME, image=DEBIAN, cpu=0.5, memory=0.5, diskspace=5)
    tid = reply["id"]
    assert done(api, atok, reply) == {"status": "completed"}, road.stderr()
    # Another Reseller's tenant, written into the store as a creation not yet run.
    other = str(uuid.uuid4())
    with sqlite3.connect(road.db_path) as c:
        c.execute("insert into containers (uuid, name, owner, status) values (?, 'otherpbx', ?, 'uninitialized')",
                  (other, bob))
    assert api("update-did-routes", token=ops, **{"did-routes": [{"uuid": other, "pattern": "0033*"}]}) == \
        {"status": "success"}

    # Root inside the tenant reads its key, as every process there can.
    text = lxd.lxc("exec", NAME, "--", "cat", "/etc/qorn/qz.conf").stdout
    serial = serial_of(lxd, NAME)
    assert rows(road.db_path, "select api_key_name from containers where uuid = ?", tid) == [(serial,)]
    key = decrypt(text, serial)
    secrets_support.note(key, "a tenant's API key")
    login = from_inside(lxd, {"action": "authenticate", "key": key})
    assert login["status"] == "success", login
    token = login["token"]

    def ask(action, **members):
        return from_inside(lxd, {"action": action, "token": token, **members})

    # Its own tenant: read, listed alone, updated (the owner stays alice's).
    own = ask("tenant", id=tid)
    assert own["status"] == "success" and own["tenant"]["owner"] == alice
    listing = ask("tenants")
    assert [t["id"] for t in listing["tenants"]] == [tid], listing
    record = own["tenant"]

    def same(**changes):
        """An update that gives the tenant back as it read it, but for `changes`."""
        body = {k: record[k] for k in ("id", "owner", "resource_plan", "name", "cpu", "memory", "diskspace",
                                       "contact", "apps")}
        body["services"] = [{"name": s["name"], "internal_port": s["internal_port"]} for s in record["services"]]
        return {**body, **changes}

    # What its Reseller sold stays as sold: each change is refused before any task.
    ports = [{"name": f"svc{k}", "internal_port": 20000 + k} for k in range(150)]
    refused = [
        dict(cpu=4), dict(memory=6), dict(diskspace=20), dict(name="renamed"), dict(owner=bob),
        dict(apps={**record["apps"], "quastor": -1}), dict(apps={"extensions": 5}),
        dict(services=[{"name": "Extra", "internal_port": 7000}]),
        dict(did_patterns=["0049*"]), dict(did_patterns=["004?"]),
    ]
    config = lxd.instance(NAME)["config"]
    for changes in refused:
        assert ask("update-tenant", **same(**changes)) == DENIED, changes
    assert ask("update-tenant", **same(services=ports, whitelist=[
        {"address": "198.51.100.7", "services": [p["name"] for p in ports]}])) == \
        error("A tenant may publish at most 100 service ports; this request publishes 150")
    limits = lxd.instance(NAME)["config"]
    assert [limits.get(k) for k in ("limits.cpu", "limits.memory")] == \
        [config.get(k) for k in ("limits.cpu", "limits.memory")]
    assert rows(road.db_path, "select name, owner, cpu, memory, diskspace from containers where uuid = ?", tid) == \
        [(NAME, alice, 0.5, 0.5, 5.0)]
    assert rows(road.db_path, "select count(*) from whitelist_services where container != ''") == [(0,)]
    assert rows(road.db_path, "select count(*) from network_mappings") == [(0,)]
    # What it runs itself it changes: system name, contact details, whitelist, exact numbers.
    desk = [{"address": "198.51.100.7", "description": "desk", "services": ["SIP"]}]
    update = ask("update-tenant", **same(owner=alice, system_name="Desk", contact={"email": "desk@example.com"},
                                         whitelist=desk, did_patterns=["00491234"]))
    assert done(api, token, update) == {"status": "completed"}, road.stderr()
    tenant = ask("tenant", name=NAME)["tenant"]
    assert (tenant["owner"], tenant["system_name"], tenant["contact"]["email"], tenant["did_patterns"]) == \
        (alice, "Desk", "desk@example.com", ["00491234"])
    assert [(w["address"], w["services"]) for w in tenant["whitelist"]] == [("198.51.100.7", ["SIP"])]
    assert (tenant["cpu"], tenant["memory"], tenant["apps"]) == (record["cpu"], record["memory"], record["apps"])
    # A tenant name that does not exist is refused as one it does not own.
    assert ask("tenant", name="nosuchpbx") == DENIED
    assert ask("stop-tenant", name="nosuchpbx") == DENIED
    assert ask("version") == {"apiversion": 2}
    assert ask("apps")["status"] == "success"

    # Everything else is refused, and changes nothing.
    assert ask("tenant", id=other) == DENIED
    assert ask("stop-tenant", id=other) == DENIED
    assert ask("update-tenant", id=other, cpu=0.5, memory=0.5, diskspace=5) == DENIED
    assert ask("create-tenant", name="newpbx", image=DEBIAN, cpu=0.5, memory=0.5, diskspace=5) == DENIED
    assert ask("delete-tenant", id=tid) == DENIED
    assert ask("delete-tenant", id=other) == DENIED
    assert ask("did-routes") == DENIED
    assert ask("update-did-routes", **{"did-routes": [{"uuid": tid, "pattern": "*"}]}) == DENIED
    assert ask("enable-did-routing", **{"did-routing": False}) == DENIED
    assert ask("set-dflt-net-interface", iface="lo") == DENIED
    assert ask("set-overprovision", overprov_cpu=1000, overprov_memory=1000) == DENIED
    assert ask("resources-status") == DENIED
    assert ask("status", task_id=reply["task_id"]) == {"status": "completed"}  # its own tenant's creation
    assert rows(road.db_path, "select pattern from did_routing order by pattern") == [("0033*",), ("00491234",)]
    assert rows(road.db_path, "select value from settings where name = 'interface'") == [("eth0",)]
    assert rows(road.db_path, "select count(*) from containers") == [(2,)]
    assert lxd.state(NAME)["status"] == "Running"

    # The stored key is unchanged, and a key added by hand keeps its role.
    assert rows(road.db_path, "select role from api_keys where name = ?", serial) == [(1,)]
    assert sorted(t["id"] for t in api("tenants", token=ops)["tenants"]) == sorted([tid, other])
    assert api("did-routes", token=ops)["status"] == "success"

    # The System Owner may give the tenant numbers of another tenant's block
    # (the dial plan's priorities decide); the port bound holds for it too.
    admin = api.login("admin", road.password)
    update = api("update-tenant", token=admin, **same(system_name="Desk", whitelist=desk, did_patterns=["00331234"]))
    assert done(api, admin, update) == {"status": "completed"}, road.stderr()
    assert rows(road.db_path, "select pattern from did_routing where uuid = ?", tid) == [("00331234",)]
    assert api("update-tenant", token=admin, **same(services=ports, whitelist=[
        {"address": "198.51.100.7", "services": [p["name"] for p in ports]}])) == \
        error("A tenant may publish at most 100 service ports; this request publishes 150")
    assert rows(road.db_path, "select count(*) from network_mappings") == [(1,)]


SECOND = "keyspbx"


def key_file(lxd, name):
    return lxd.lxc("exec", name, "--", "cat", "/etc/qorn/qz.conf").stdout


def set_serial(lxd, name, serial):
    lxd.lxc("exec", name, "--", "sh", "-c", f"printf %s '{serial}' >/etc/qorn/serial")


def records(server, event):
    found = []
    for line in server.stdout().splitlines():
        r = json.loads(line)
        if r.get("event") == event:
            found.append(r)
    return found


def test_an_upgrade_binds_no_key_by_a_serial_the_tenant_rewrote(road, server_factory, kamailio):
    api, lxd = Api(), road.lxd
    lxd.cleanup(SECOND)
    remove_site(SECOND)
    try:
        admin = api.login("admin", road.password)
        ids, created_serials = {}, {}
        for name in (NAME, SECOND):
            # Two of the smallest tenants fill the sandbox pool of 8 GiB.
            reply = api("create-tenant", token=admin, name=name, image=DEBIAN, cpu=0.5, memory=0.5, diskspace=4)
            assert done(api, admin, reply) == {"status": "completed"}, road.stderr()
            ids[name] = reply["id"]
            # Each container of the test image has a serial of its own, and
            # the creation names the tenant's key after it.
            created_serials[name] = serial_of(lxd, name)
            old_key = decrypt(key_file(lxd, name), created_serials[name])
            secrets_support.note(old_key, "a tenant's API key")
        r = run([str(program()), "--key-add=ops,ops-key,1"])
        assert r.returncode == 0, r.stderr
        road.stop()

        # The release before the pairing: each tenant's key was named after
        # the serial of its creation. The first tenant has rewritten its
        # serial since, the second set its own to the operator key's name, and
        # the scan copied both into the store.
        downgrade(road.db_path, 112)
        with sqlite3.connect(road.db_path) as c:
            for name, serial in ((NAME, "QZ-REWRITTEN"), (SECOND, "ops")):
                c.execute("update containers set serial = ? where name = ?", (serial, name))
        c.close()
        set_serial(lxd, NAME, "QZ-REWRITTEN")
        set_serial(lxd, SECOND, "ops")
        before = {n: key_file(lxd, n) for n in (NAME, SECOND)}

        server = server_factory(args=["-d"], db=road.db_path)
        deadline = time.time() + 60
        while any(key_file(lxd, n) == before[n] for n in (NAME, SECOND)):
            assert time.time() < deadline, server.stderr()
            time.sleep(0.3)

        warned = records(server, "api-keys-unbound")
        assert [(r["level"], r["keys"]) for r in warned] == [("WARN", sorted([*created_serials.values(), "ops"]))]
        keys = {}
        for name, serial in ((NAME, "QZ-REWRITTEN"), (SECOND, "ops")):
            keys[name] = decrypt(key_file(lxd, name), serial)
            secrets_support.note(keys[name], "a tenant's API key")
        ops = api("authenticate", key="ops-key")["token"]
        assert sorted(t["id"] for t in api("tenants", token=ops)["tenants"]) == sorted(ids.values())

        # Each new key reaches its own tenant only.
        for name, other in ((NAME, SECOND), (SECOND, NAME)):
            token = api("authenticate", key=keys[name])["token"]
            assert api("tenant", token=token, id=ids[name])["status"] == "success", name
            assert api("tenant", token=token, id=ids[other]) == DENIED, name
            assert [t["id"] for t in api("tenants", token=token)["tenants"]] == [ids[name]]
        assert rows(road.db_path, "select name, tenant from api_keys where tenant != '' order by name") == sorted(
            [(f"tenant-{ids[n]}", ids[n]) for n in (NAME, SECOND)])

        # The tenant whose serial named the operator's key goes; that key stays.
        reply = api("delete-tenant", token=ops, id=ids[SECOND])
        assert done(api, ops, reply) == {"status": "completed"}, server.stderr()
        assert rows(road.db_path, "select name, role, tenant from api_keys order by name") == sorted(
            [(serial, 1, "") for serial in created_serials.values()] + [("ops", 1, ""),
                                                                        (f"tenant-{ids[NAME]}", 1, ids[NAME])])
        assert sorted(t["id"] for t in api("tenants", token=ops)["tenants"]) == [ids[NAME]]
    finally:
        lxd.cleanup(SECOND)
        remove_site(SECOND)
