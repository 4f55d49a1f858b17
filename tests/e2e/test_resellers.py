"""Resellers and profiles through the real server's console: the life cycle
of a reseller with its records, events and pushes, what a Reseller may see,
and the open sessions of a removed reseller."""
import asyncio
import json

from console_support import Console, console_server  # noqa: F401

STRONG = "Str0ng-Passw0rd!"


def item(name, sent_name=None, **changes):
    base = {"name": sent_name or name, "displayname": f"{name} display", "company_name": f"{name} company",
            "contact_name": "Ann", "phone": "+1 555 0100", "address": "1 Main St", "email": f"{name}@x.test",
            "notes": "first", "password": STRONG}
    base.update(changes)
    return base


def test_a_resellers_life_cycle(console_server):
    s = console_server

    async def scenario():
        admin = await Console.login("admin", s.password)
        watcher = await Console.login("admin", s.password)

        assert await admin.do("create-reseller", item=item("rs1", password="weak")) == \
            {"status": "error", "message": "Password is not strong enough"}
        assert await admin.do("create-reseller", item=item("rs1", password="   ")) == \
            {"status": "error", "message": "Password empty"}
        assert await admin.do("create-reseller", item=item("rs1", company_name=" ")) == \
            {"status": "error", "message": "Company Name cannot be empty"}
        assert await admin.do("create-reseller", item=item("rs1", " rs1 ")) == {"status": "success"}
        assert (await admin.ask("create-reseller", item=item("rs1", displayname="other")))["message"] == \
            "Name must be unique"
        assert (await admin.ask("create-reseller", item=item("rs2")))["status"] == "success"

        created = await watcher.push("reseller-created")
        rs1 = created["data"]["uuid"]
        assert created == {"event": "reseller-created", "data": {"name": "rs1", "uuid": rs1}}
        rs2 = (await watcher.push("reseller-created"))["data"]["uuid"]

        t1 = s.tenant("t1", rs1)
        listed = (await admin.ask("resellers"))["data"]
        assert {r["name"]: r["containers"] for r in listed} == {"rs1": [{"uuid": t1, "name": "t1"}], "rs2": []}

        # A Reseller sees only itself and changes nothing of the others.
        reseller = await Console.login("rs1", STRONG)
        mine = await reseller.ask("reseller", uuid=rs1)
        assert mine["data"] == {"uuid": rs1, "name": "rs1", "displayname": "rs1 display",
                                "company_name": "rs1 company", "contact_name": "Ann", "phone": "+1 555 0100",
                                "address": "1 Main St", "email": "rs1@x.test", "notes": "first",
                                "is_auto_created": False}
        assert (await reseller.ask("reseller", uuid=rs2))["message"] == "No such reseller"
        for action in ("resellers", "create-reseller", "update-reseller", "remove-reseller"):
            assert (await reseller.ask(action, uuid=rs2, item=item("x")))["status"] == "rejected", action
        await reseller.quiet()
        assert reseller.pushes == []  # the pushes go to System Owners only

        # An update replaces every field; without a password the old one stays.
        update = {"uuid": rs1, "name": "rs1", "displayname": "Renamed", "company_name": "Co"}
        assert (await admin.ask("update-reseller", item=update))["status"] == "success"
        record = (await admin.ask("reseller", uuid=rs1))["data"]
        assert (record["displayname"], record["notes"], record["email"]) == ("Renamed", "", "")
        again = await Console.login("rs1", STRONG)
        await again.close()
        assert (await admin.ask("update-reseller", item={"uuid": "nobody", "name": "x"}))["message"] == \
            "Reseller not found"

        # Removal: the tenants stay without owner; the open session acts as nobody.
        assert (await admin.ask("remove-reseller", uuid=rs1))["status"] == "success"
        assert await watcher.push("reseller-removed") == \
            {"event": "reseller-removed", "data": {"name": "rs1", "uuid": rs1}}
        assert (await admin.ask("remove-reseller", uuid=rs1))["message"] == "No such reseller"
        assert s.sql("select owner from containers where uuid = ?", (t1,)) == [("",)]
        assert (await reseller.ask("profile"))["status"] == "rejected"
        assert (await reseller.ask("reseller", uuid=rs1))["message"] == "No such reseller"
        for c in (admin, watcher, reseller):
            await c.close()
        return rs1

    rs1 = asyncio.run(scenario())
    events = [(e, json.loads(d), u) for e, d, u in
              s.sql("select type, data, user from events where type like 'reseller-%' order by id")]
    assert events[0] == ("reseller-created", {"name": "rs1", "uuid": rs1}, "admin")
    assert events[-1] == ("reseller-removed", {"name": "rs1", "uuid": rs1}, "admin")
    records = [{k: v for k, v in r.items() if k != "time"} for r in s.records()]
    for event in ("reseller-created", "reseller-removed"):
        assert {"level": "INFO", "msg": "", "category": "CONFIGURATION", "event": event, "user": "admin",
                "host": "127.0.0.1", "reseller": {"uuid": rs1, "name": "rs1"}} in records
    assert STRONG not in s.out.read_text() + s.err.read_text()


def test_profiles(console_server):
    s = console_server

    async def scenario():
        admin = await Console.login("admin", s.password)
        assert (await admin.ask("create-reseller", item=item("rs1")))["status"] == "success"
        reseller = await Console.login("rs1", STRONG)
        rs1 = (await reseller.ask("profile"))["data"]["uuid"]

        # Without the right to change it, the user name stays; a missing e-mail address clears it.
        assert (await reseller.ask("update-profile", item={"username": "other"}))["status"] == "success"
        assert (await reseller.ask("profile"))["data"] == {"uuid": rs1, "username": "rs1", "email": ""}

        assert (await admin.ask("update-profile", item={"username": " "}))["message"] == "Name is empty"
        assert (await admin.ask("update-profile", item={"username": "root", "email": "o@x.test",
                                                        "password": "N3w-Adm1n-Passw0rd"}))["status"] == "success"
        assert (await admin.ask("profile"))["data"]["username"] == "root"
        old = await Console.open()
        assert (await old.ask("authenticate", username="admin", password=s.password))["status"] == "rejected"
        new = await Console.login("root", "N3w-Adm1n-Passw0rd")
        for c in (admin, reseller, old, new):
            await c.close()

    asyncio.run(scenario())
