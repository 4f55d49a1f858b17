"""A tenant's own API key, used from inside its container as root there could:
the key file decrypted under the tenant's serial, the login and every request
sent with busybox wget to the bridge listener of the real server (real LXD,
tenant test image, Apache, iptables, MariaDB + Kamailio). Its session reads
and updates its own tenant and nothing else, and keeps what its Reseller sold
(plan, limits, add-ons, services, name, owner, number blocks); a key added
with --key-add keeps its role. One tenant maps a bounded number of ports for
every requester, and the System Owner may overlap another tenant's block. A
database of a release before tenant keys were paired with their tenants
(levels 112, 113 and 114), whose tenants rewrote their serials, is upgraded:
each old key a tenant named reaches that tenant only, every key keeps its row,
and each tenant gets a new key of its own."""
import json
import shlex
import sqlite3
import time
import uuid

import pytest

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


WAITING_BOUND = 4  # kMaxWaitingTenantTasks
BUSY = error("This tenant already has 4 tasks waiting; try again once they have run")


def test_what_a_tenants_key_asks_of_the_queue_and_the_dial_plan_is_bounded(road, kamailio):
    api, lxd = Api(), road.lxd
    add_reseller(road, "alice")
    atok = api.login("alice", "Str0ng-Passw0rd!")
    reply = api("create-tenant", token=atok, name=NAME, image=DEBIAN, cpu=0.5, memory=0.5, diskspace=5)
    tid = reply["id"]
    assert done(api, atok, reply) == {"status": "completed"}, road.stderr()
    key = decrypt(lxd.lxc("exec", NAME, "--", "cat", "/etc/qorn/qz.conf").stdout, serial_of(lxd, NAME))
    secrets_support.note(key, "a tenant's API key")
    token = from_inside(lxd, {"action": "authenticate", "key": key})["token"]
    record = from_inside(lxd, {"action": "tenant", "token": token, "id": tid})["tenant"]
    body = {k: record[k] for k in ("id", "owner", "resource_plan", "name", "cpu", "memory", "diskspace", "contact",
                                   "apps")}
    body.update(action="update-tenant", token=token)

    # 5,000 exact numbers: refused before any task, nothing stored.
    numbers = [f"0049{1000000 + i}" for i in range(5000)]
    assert from_inside(lxd, {**body, "did_patterns": numbers}) == \
        error("A tenant may hold at most 2000 DID patterns; this request gives 5000")
    assert rows(road.db_path, "select count(*) from did_routing") == [(0,)]
    assert rows(road.db_path, "select count(*) from tenant_tasks") == [(0,)]

    # 50 updates sent at once from inside: beyond the bound they are refused.
    update = shlex.quote(json.dumps({**body, "system_name": "Desk"}))
    script = f"d={update}; for i in $(seq 50); do wget -q -O - --post-data \"$d\" {BRIDGE_API}; echo; done"
    r = lxd.lxc("exec", NAME, "--", "sh", "-c", script, check=False)
    assert r.returncode == 0, r.stderr
    replies = [json.loads(line) for line in r.stdout.splitlines() if line.strip()]
    assert len(replies) == 50
    pending = [x["task_id"] for x in replies if x.get("status") == "pending"]
    assert all(x == BUSY for x in replies if x.get("status") != "pending"), replies
    assert len(pending) < 50
    # The System Owner's task waits behind at most the bound of them (and the
    # one running): the queue runs in order, and these had ended before.
    ended = sum(api("status", token=token, task_id=t)["status"] == "completed" for t in pending)
    admin = api.login("admin", road.password)
    theirs = api("update-tenant", token=admin, **{k: v for k, v in body.items() if k not in ("action", "token")},
                 system_name="Operator")
    assert len(pending) - ended <= WAITING_BOUND + 1, (len(pending), ended)
    assert done(api, admin, theirs) == {"status": "completed"}, road.stderr()
    assert all(api.wait(token, t) == {"status": "completed"} for t in pending)
    assert rows(road.db_path, "select system_name from containers where uuid = ?", tid) == [("Operator",)]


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


# Per level of the database left by an older release: the serial each tenant
# reports (None: the one of its creation), and for level 113 the name patch 112
# derived (the serial of its creation). NAME rewrote its serial, SECOND set its
# own to the operator key's name.
UPGRADES = {
    # Patch 112 runs now and names each key after the serial stored now.
    112: {NAME: "QZ-REWRITTEN", SECOND: "ops"},
    # Patch 112 ran before the serials were rewritten: its names are the
    # serials of the creations.
    113: {NAME: "QZ-REWRITTEN", SECOND: "QZ-ALSO-REWRITTEN"},
    # Patch 113 as first shipped dropped the names: the stored serials name.
    114: {NAME: None, SECOND: "ops"},
}


@pytest.mark.parametrize("level", sorted(UPGRADES))
def test_an_upgrade_narrows_every_old_tenant_key_to_its_tenant(road, server_factory, kamailio, level):
    api, lxd = Api(), road.lxd
    lxd.cleanup(SECOND)
    remove_site(SECOND)
    try:
        admin = api.login("admin", road.password)
        ids, created_serials, old_keys = {}, {}, {}
        for name in (NAME, SECOND):
            # Two of the smallest tenants fill the sandbox pool of 8 GiB.
            reply = api("create-tenant", token=admin, name=name, image=DEBIAN, cpu=0.5, memory=0.5, diskspace=4)
            assert done(api, admin, reply) == {"status": "completed"}, road.stderr()
            ids[name] = reply["id"]
            # Each container of the test image has a serial of its own, and
            # the creation names the tenant's key after it.
            created_serials[name] = serial_of(lxd, name)
            old_keys[name] = decrypt(key_file(lxd, name), created_serials[name])
            secrets_support.note(old_keys[name], "a tenant's API key")
        r = run([str(program()), "--key-add=ops,ops-key,1"])
        assert r.returncode == 0, r.stderr
        road.stop()

        # The release before: each tenant's key named after the serial of its
        # creation, paired with nobody; the scan copied the serials each
        # tenant reports since into the store.
        serials = {n: s or created_serials[n] for n, s in UPGRADES[level].items()}
        downgrade(road.db_path, level)
        with sqlite3.connect(road.db_path) as c:
            for name, serial in serials.items():
                c.execute("update containers set serial = ? where name = ?", (serial, name))
                if level == 113:
                    c.execute("update containers set api_key_name = ? where name = ?", (created_serials[name], name))
            if level == 114:
                c.execute("update api_keys set tenant = ''")
                c.execute("update containers set api_key_name = '', api_key_due = 1")
        c.close()
        for name, serial in serials.items():
            set_serial(lxd, name, serial)
        before = {n: key_file(lxd, n) for n in (NAME, SECOND)}
        key_rows = rows(road.db_path, "select name, key, role from api_keys order by name")

        server = server_factory(args=["-d"], db=road.db_path)
        deadline = time.time() + 60
        while any(key_file(lxd, n) == before[n] for n in (NAME, SECOND)):
            assert time.time() < deadline, server.stderr()
            time.sleep(0.3)

        # Which keys a tenant named: its row at level 113, its serial else.
        named = {created_serials[n] if level == 113 else serials[n]: n for n in (NAME, SECOND)}
        narrowed = {k: ids[n] for k, n in named.items() if k in {*created_serials.values(), "ops"}}
        unbound = sorted({*created_serials.values(), "ops"} - set(narrowed))
        warned = records(server, "api-keys-unbound")
        assert [(r["level"], r["keys"], r["narrowed"]) for r in warned] == [
            ("WARN", unbound, [{"name": k, "tenant": t} for k, t in sorted(narrowed.items())])]

        # No key row is gone, and each old key reaches at most its tenant.
        after = rows(road.db_path, "select name, key, role from api_keys order by name")
        assert [row for row in after if not row[0].startswith("tenant-")] == key_rows
        keys = {"ops": "ops-key", **{created_serials[n]: old_keys[n] for n in (NAME, SECOND)}}
        for key_name, text in keys.items():
            token = api("authenticate", key=text)["token"]
            listed = sorted(t["id"] for t in api("tenants", token=token)["tenants"])
            if key_name in narrowed:
                assert listed == [narrowed[key_name]], key_name
                assert api("resources-status", token=token) == DENIED, key_name
                other = ids[SECOND] if narrowed[key_name] == ids[NAME] else ids[NAME]
                assert api("tenant", token=token, id=other) == DENIED, key_name
            else:
                # Left as it was before the upgrade; the record names it.
                assert key_name in unbound and listed == sorted(ids.values()), key_name

        new_keys = {}
        for name, serial in serials.items():
            new_keys[name] = decrypt(key_file(lxd, name), serial)
            secrets_support.note(new_keys[name], "a tenant's API key")
        # Each new key reaches its own tenant only.
        for name, other in ((NAME, SECOND), (SECOND, NAME)):
            token = api("authenticate", key=new_keys[name])["token"]
            assert api("tenant", token=token, id=ids[name])["status"] == "success", name
            assert api("tenant", token=token, id=ids[other]) == DENIED, name
            assert [t["id"] for t in api("tenants", token=token)["tenants"]] == [ids[name]]

        # The second tenant goes; no old key goes with it.
        admin = api.login("admin", road.password)
        reply = api("delete-tenant", token=admin, id=ids[SECOND])
        assert done(api, admin, reply) == {"status": "completed"}, server.stderr()
        assert rows(road.db_path, "select name, role from api_keys where name not like 'tenant-%' order by name") \
            == [(row[0], row[2]) for row in key_rows]
        assert rows(road.db_path, "select name, tenant from api_keys where tenant != '' order by name") == \
            [(f"tenant-{ids[NAME]}", ids[NAME])]
    finally:
        lxd.cleanup(SECOND)
        remove_site(SECOND)
