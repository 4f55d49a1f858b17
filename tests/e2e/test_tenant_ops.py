"""The road of a tenant through the console, against the real server in the
sandbox with the real LXD (tenant test image), Apache, iptables and MariaDB +
Kamailio: creation with every trace it leaves, stop, start, upgrade and
removal, and a failed creation that leaves nothing behind."""
import asyncio
import json
import sqlite3

import secrets_support
from apache_support import HOST_DOMAIN, apache, configtest, link, site  # noqa: F401
from lxd_support import lxd  # noqa: F401
from road_support import (NAME, Console, assert_no_trace, create_request, iptables, road,  # noqa: F401
                          road_factory, rows)
from tenant_support import serial_of, tenant_images  # noqa: F401


def test_a_tenant_created_through_the_console_stands_on_every_peer(road, kamailio):
    lxd = road.lxd

    async def scenario():
        c = await Console.login("admin", road.password)
        reply = await c.ask("create-container", **create_request())
        assert reply["status"] == "pending", reply
        created = await c.until_done(reply["task_id"])
        assert created == "completed", (created, road.stderr())
        assert c.events() == ["creating-container", "container-created"]
        data = [m for m in c.pushes if m.get("event") == "container-created"][0]["data"]
        listed = (await c.ask("containers"))["data"]
        return data, listed

    data, listed = asyncio.run(scenario())
    tid = data["uuid"]
    serial = serial_of(lxd, NAME)
    assert data["name"] == NAME and data["status"] == "running" and data["serial"] == serial
    assert sorted(data["apps"]) == ["extensions", "quastor"]
    assert [t["name"] for t in listed] == [NAME]

    # The container with its limits, running with its address.
    inst = lxd.instance(NAME)
    assert inst["config"].get("limits.memory") in ("512MiB", "512MB")
    address = rows(road.db_path, "select ip4_address from containers where uuid = ?", tid)[0][0]
    assert address.startswith("10.199.0.")
    # The site, which Apache accepts.
    text = site(NAME).read_text()
    assert f"ServerName {NAME}.{HOST_DOMAIN}" in text and f"http://{address}/" in text
    assert link(NAME).is_symlink()
    assert configtest()[0] == 0
    # The NAT rule and the forward chain.
    rules = iptables()
    assert f"qz-forward-{NAME}" in rules, [l for l in road.stderr().splitlines() if "iptables" in l or "irewall" in l]
    assert f"--to-destination {address}:5060" in rules
    assert "198.51.100.7" in rules
    # The SIP proxy rows, which the running proxy took.
    domains = [r[0] for r in kamailio.sql("select domain from domain")]
    assert NAME in domains and address in domains
    running = kamailio.domains()
    did = running.get(NAME)
    assert did and running.get(address) == did, running
    assert kamailio.dispatchers() == {did: [f"sip:{address}:5060"]}
    # The add-on rows, the package installed, the key stored and pushed.
    assert rows(road.db_path, "select name, status from container_apps where container = ? order by name", tid) == [
        ("extensions", 1), ("quastor", 1)]
    log = lxd.lxc("exec", NAME, "--", "cat", "/var/log/standins.log").stdout
    assert "quastor" in log
    assert rows(road.db_path, "select name, role from api_keys") == [(serial, 1)]
    assert rows(road.db_path, "select api_key_name from containers where uuid = ?", tid) == [(serial,)]
    key_file = lxd.lxc("exec", NAME, "--", "cat", "/etc/qorn/qz.conf").stdout.strip()
    assert key_file
    secrets_support.note(key_file, "a tenant's key file")
    for (key_hash,) in rows(road.db_path, "select key from api_keys"):
        secrets_support.note(key_hash, "a tenant's API key hash")
    # The event row and the audit record.
    assert ("container-created", "admin") in rows(road.db_path, "select type, user from events")
    records = [json.loads(line) for line in road.stdout().splitlines() if line.startswith("{")]
    created = [r for r in records if r.get("event") == "tenant-created"]
    assert created and created[0]["tenant"] == {"uuid": tid, "name": NAME}


def test_did_routes_stop_start_upgrade_and_removal_through_the_console(road, kamailio):
    lxd = road.lxd
    with sqlite3.connect(road.db_path) as db:
        db.execute("replace into settings(name, value) values ('did_routes_enabled', '1')")
    db.close()

    async def scenario():
        c = await Console.login("admin", road.password)
        reply = await c.ask("create-container", **create_request())
        assert await c.until_done(reply["task_id"]) == "completed", road.stderr()
        tid = [m for m in c.pushes if m.get("event") == "container-created"][0]["data"]["uuid"]

        # An update with DID routes right after the creation: the running
        # proxy's dial plan leads the number to the tenant's domain.
        request = await c.current(tid)
        reply = await c.ask("update-container", **dict(request, did_routes=[{"pattern": "0049*"}]))
        assert await c.until_done(reply["task_id"]) == "completed", road.stderr()[-3000:]
        assert kamailio.dial_plan() == [("0049*", kamailio.domains()[NAME])]

        reply = await c.ask("stop-container", uuid=tid)
        assert await c.until_done(reply["task_id"]) == "completed"
        assert lxd.state(NAME)["status"] == "Stopped"
        reply = await c.ask("start-container", uuid=tid)
        assert await c.until_done(reply["task_id"]) == "completed"
        assert lxd.state(NAME)["status"] == "Running"
        reply = await c.ask("upgrade-containers", uuids=[tid])
        assert await c.until_done(reply["task_id"]) == "completed"
        assert "container-upgraded" in c.events()

        reply = await c.ask("remove-container", uuid=tid)
        assert await c.until_done(reply["task_id"]) == "completed", road.stderr()
        assert c.events()[-2:] == ["removing-container", "container-removed"]
        again = await c.ask("remove-container", uuid=tid)
        return tid, again

    tid, again = asyncio.run(scenario())
    assert again == {"message_id": again["message_id"], "status": "error", "message": "Tenant does not exist"}
    assert_no_trace(road, kamailio)


def test_a_creation_that_fails_on_the_web_front_leaves_nothing(road, kamailio):
    broken = site(NAME).parent.parent / "sites-enabled" / "zz-broken.conf"
    broken.write_text("ThisIsNotADirective on\n")
    try:
        async def scenario():
            c = await Console.login("admin", road.password)
            reply = await c.ask("create-container", **create_request())
            return c, await c.until_done(reply["task_id"])

        c, outcome = asyncio.run(scenario())
    finally:
        broken.unlink()
    assert outcome.startswith("failed: "), outcome
    assert "container-created" not in c.events()
    assert c.events()[-2:] == ["container-removed", "error"]
    assert_no_trace(road, kamailio)


def test_a_creation_makes_rows_left_under_its_name_route_to_its_own_address(road, kamailio):
    # An earlier tenant of this name whose removal could not clean up its SIP
    # proxy rows: they route to an address that LXD may hand to anybody.
    stale = "10.199.0.250"
    kamailio.sql(f"insert into domain(domain, did) values ('{NAME}', '900'), ('{NAME}.{HOST_DOMAIN}', '900'), "
                 f"('{stale}', '900'); "
                 "insert into domain_attrs(did, name, type, value) values ('900', 'setid', 0, '900'); "
                 f"insert into dispatcher(setid, destination, priority, description) "
                 f"values (900, 'sip:{stale}:5060', 1, '{NAME} default')")

    async def scenario():
        c = await Console.login("admin", road.password)
        reply = await c.ask("create-container", **create_request())
        return await c.until_done(reply["task_id"])

    assert asyncio.run(scenario()) == "completed", road.stderr()
    address = rows(road.db_path, "select ip4_address from containers where name = ?", NAME)[0][0]
    did = kamailio.sql(f"select did from domain where domain = '{NAME}'")[0][0]
    assert sorted(r[0] for r in kamailio.sql(f"select domain from domain where did = '{did}'")) == sorted(
        [NAME, f"{NAME}.{HOST_DOMAIN}", address])
    assert kamailio.sql(f"select destination from dispatcher where setid = {did}") == [[f"sip:{address}:5060"]]
    assert kamailio.sql(f"select destination from dispatcher where destination like '%{stale}%'") == []
    # The running proxy has them.
    listed = kamailio.kamcmd("dispatcher.list")
    assert f"sip:{address}:5060" in listed and stale not in listed
    domains = kamailio.kamcmd("domain.dump")
    assert NAME in domains and address in domains and stale not in domains
