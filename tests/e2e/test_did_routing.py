"""DID routes through the real server's console, against the sandbox's real
MariaDB and Kamailio: routes replaced and switched off, imported as CSV and
JSON (every kind of log line; nothing stored when a line is in error),
exported byte for byte, and what the running proxy's dial plan makes of them
(`kamcmd dialplan.translate`); a Reseller's tenant update refused a pattern
that overlaps another tenant's, and overlapping routes of a full list going to
the more specific pattern before and after both tenants are saved again (real
LXD containers of the tenant test image, stopped)."""
import asyncio
import json
import subprocess

from api_support import RESELLER_PASSWORD, Api, add_reseller
from apache_support import apache  # noqa: F401
from console_support import Console, console_server, update_request  # noqa: F401
from lxd_support import lxd  # noqa: F401
from tenant_support import DEBIAN, tenant_images  # noqa: F401


def translate(kamailio, number):
    return kamailio.kamcmd("dialplan.translate", "1", f"s:{number}")


def dialplan(kamailio):
    return kamailio.sql("select match_op, match_exp, attrs from dialplan order by id")


def routes(s):
    return s.sql("select uuid, pattern from did_routing")


def test_routes_replaced_switched_off_and_the_proxy_follows(console_server, kamailio):
    s = console_server
    t1, t2 = s.tenant("t1"), s.tenant("t2")
    # The tenant's SIP domain row gives its dial plan rows their attributes.
    kamailio.sql("insert into domain(domain, did) values ('t1', '7')")

    async def scenario():
        admin = await Console.login("admin", s.password)
        assert await admin.do("update-did-routing", did_routes_enabled=True, did_routes=[
            {"uuid": f" {t1} ", "pattern": " 0049* "}, {"uuid": t2, "pattern": "0033*"}]) == {"status": "success"}
        assert dialplan(kamailio) == [["2", "0049*", "7"], ["2", "0033*", ""]]
        # The running proxy tries the rules by priority: two equally specific
        # patterns are ordered by their text, not by the stored order.
        assert kamailio.dial_plan() == [("0033*", ""), ("0049*", "7")]
        assert "Attributes: 7" in translate(kamailio, "0049301234")
        assert (await admin.do("did-routing"))["data"] == [
            {"name": "t1", "pattern": "0049*", "uuid": t1}, {"name": "t2", "pattern": "0033*", "uuid": t2}]
        assert (await admin.do("container-did-routing", uuid=t2))["data"] == [
            {"name": "t2", "pattern": "0033*", "uuid": t2}]

        # Each change right after the previous one reaches the running proxy.
        # A refused list changes nothing: neither the routes nor the setting, nor the proxy.
        assert await admin.do("update-did-routing", did_routes_enabled=False) == {"status": "success"}
        assert kamailio.dial_plan() == []
        assert await admin.do("update-did-routing", did_routes_enabled=True, did_routes=[
            {"uuid": "nobody", "pattern": "1"}]) == {
            "status": "error", "message": "DID Route pattern 1 is associated with not existing tenant (UUID=nobody)"}
        assert s.sql("select value from settings where name = 'did_routes_enabled'") == [("0",)]
        assert routes(s) == [(t1, "0049*"), (t2, "0033*")]  # switched off, the routes stay
        assert dialplan(kamailio) == []
        assert translate(kamailio, "0049301234").startswith("error: 500 - ")

        assert await admin.do("update-did-routing", did_routes_enabled=True, did_routes=[
            {"uuid": t2, "pattern": "+44*"}]) == {"status": "success"}
        assert dialplan(kamailio) == [["2", "+44*", ""]]
        assert kamailio.dial_plan() == [("+44*", "")]
        assert not translate(kamailio, "+44123").startswith("error")
        await admin.close()

    asyncio.run(scenario())


CSV_WITH_ERRORS = """Tenant name,Pattern
t1,0049*
nobody,0031*
 ,0032*
t2,0049*
t2,not a pattern
t2,0034*
"""

CSV_GOOD = """  Tenant Name , PATTERN ,Notes\r
t1, 0049* ,ignored\r
\r
t3,"0031,1",x\r
T1,0032*,unknown: names match exactly\r
"""


def test_imports_log_every_line_store_all_or_nothing_and_export_byte_for_byte(console_server, kamailio):
    s = console_server
    t1, t2, t3 = s.tenant("t1"), s.tenant("t2"), s.tenant("t3")
    s.sql("replace into settings(name, value) values ('did_routes_enabled', '1')")

    async def scenario():
        admin = await Console.login("admin", s.password)
        assert await admin.do("update-did-routing", did_routes_enabled=True, did_routes=[
            {"uuid": t2, "pattern": "0099*"}]) == {"status": "success"}

        reply = await admin.do("import-did-routing", format="csv", content=CSV_WITH_ERRORS)
        assert reply == {"status": "success", "data": {
            "didroutes": [{"name": "t2", "pattern": "0099*", "uuid": t2}],
            "log": ["I: line 1: added pattern 0049* for t1",
                    "I: line 2: no container nobody found. Skipping",
                    "I: line 3: no container name. Skipping",
                    "E: line 4: Duplicate DID Route pattern 0049* - t2",
                    "E: line 5: DID Route pattern not a pattern is invalid",
                    "I: line 6: added pattern 0034* for t2"],
            "status": "failed"}}
        assert routes(s) == [(t2, "0099*")]
        assert dialplan(kamailio) == [["2", "0099*", ""]]

        for content, line in (("Tenant name,Pattern\nt1,1\nt2,2,3", "E: record on line 3: wrong number of fields"),
                              ('Tenant name,Pattern\nt1,1"', 'E: parse error on line 2, column 5: bare " in '
                                                             'non-quoted field'),
                              ("tenant,pattern", "E: line 0: missing headers")):
            reply = await admin.do("import-did-routing", format="csv", content=content)
            assert reply["data"]["log"] == [line] and reply["data"]["status"] == "failed"
        reply = await admin.do("import-did-routing", format="json", content='[["Tenant name","Pattern"],["t1"]]')
        assert reply["data"]["log"] == ["E: line 1: missing columns"]
        assert routes(s) == [(t2, "0099*")]

        reply = await admin.do("import-did-routing", format=" CSV ", content=CSV_GOOD)
        assert reply["data"] == {
            "didroutes": [{"name": "t1", "pattern": "0049*", "uuid": t1},
                          {"name": "t3", "pattern": "0031,1", "uuid": t3}],
            "log": ["I: line 1: added pattern 0049* for t1", "I: line 2: added pattern 0031,1 for t3",
                    "I: line 3: no container T1 found. Skipping"],
            "status": "success"}
        assert dialplan(kamailio) == [["2", "0049*", ""], ["2", "0031,1", ""]]
        assert not translate(kamailio, "004930").startswith("error")

        exported = (await admin.do("export-did-routing", type="csv"))["data"]
        assert exported == 'Tenant name,Pattern\nt1,0049*\nt3,"0031,1"\n'
        rows = (await admin.do("export-did-routing", type="JSON"))["data"]
        assert rows == [["Tenant name", "Pattern"], ["t1", "0049*"], ["t3", "0031,1"]]

        # Both exports read back to the same table; a removed tenant's route exports with an empty name.
        reply = await admin.do("import-did-routing", format="json", content=json.dumps(rows))
        assert reply["data"]["status"] == "success"
        assert (await admin.do("export-did-routing", type="csv"))["data"] == exported
        s.sql("delete from containers where uuid = ?", (t3,))
        assert (await admin.do("export-did-routing", type="csv"))["data"] == \
            'Tenant name,Pattern\nt1,0049*\n,"0031,1"\n'
        reply = await admin.do("import-did-routing", format="csv",
                               content=(await admin.do("export-did-routing", type="csv"))["data"])
        assert reply["data"]["log"] == ["I: line 1: added pattern 0049* for t1",
                                        "I: line 2: no container name. Skipping"]
        assert routes(s) == [(t1, "0049*")]

        # A Reseller may do none of it.
        assert (await admin.do("create-reseller", item={
            "name": "rs", "displayname": "RS", "company_name": "Co", "password": "Str0ng-Passw0rd!"}))["status"] == \
            "success"
        reseller = await Console.login("rs", "Str0ng-Passw0rd!")
        for action in ("did-routing", "update-did-routing", "import-did-routing", "export-did-routing"):
            assert (await reseller.do(action, format="csv", content=CSV_GOOD, type="csv"))["status"] == "rejected"
        assert (await reseller.do("container-did-routing", uuid=t1)) == \
            {"status": "error", "message": "Tenant does not exist"}
        for c in (admin, reseller):
            await c.close()

    asyncio.run(scenario())


# A pattern that one Reseller asks for its own tenant A, against the route of
# another Reseller's tenant B; once the System Owner has stored both (A's
# first), a number both match and the tenant it reaches, and another number
# with the tenant it reaches.
OVERLAPS = [
    ("*", "5551234", "5551234", "B", "6000000", "A"),
    ("5*", "5551234", "5551234", "B", "5999999", "A"),
    ("?551234", "5551234", "5551234", "B", "6551234", "A"),
    ("[5]551234", "5551234", "5551234", "B", "5551234", "B"),
    # An exact number inside B's block: the exact pattern is the more specific.
    ("5551234", "555*", "5551234", "A", "5559876", "B"),
]


async def current(console, tid):
    """An update request that leaves the tenant, its DID routes included, as the console shows it."""
    rows = (await console.ask("container-did-routing", uuid=tid))["data"]
    return await update_request(console, tid, [r["pattern"] for r in rows])


def test_no_reseller_takes_another_tenants_numbers_and_saving_again_changes_no_routing(
        tenant_images, apache, kamailio, console_server):  # noqa: F811
    s, api = console_server, Api()
    names = {"A": "didalpha", "B": "didbeta"}
    tenant_images.cleanup(*names.values())
    ids, owners = {}, {}
    try:
        s.sql("replace into settings(name, value) values ('interface', 'eth0')")
        for key, name in names.items():
            owners[key] = add_reseller(s.db, s.password, "rs" + key.lower())
            subprocess.run(["qorn-lxc", "init", DEBIAN, name, "--cpu", "0.5", "--hd", "4GiB", "--mem", "512MiB"],
                           capture_output=True, text=True, check=True, timeout=120)
            ids[key] = s.tenant(name, owner=owners[key])
            s.sql("update containers set diskspace = 4, memory = 0.5, cpu = 0.5 where uuid = ?", (ids[key],))
            s.sql("insert into container_details (uuid, company_name) values (?, ?)", (ids[key], name))
        kamailio.sql(f"insert into domain(domain, did) values ('{names['A']}', '1'), ('{names['B']}', '2')")
        attrs = {"A": "Attributes: 1", "B": "Attributes: 2"}

        async def scenario():
            admin = await Console.login("admin", s.password)
            resellers = {k: await Console.login("rs" + k.lower(), RESELLER_PASSWORD) for k in names}
            tokens = {k: api.login("rs" + k.lower(), RESELLER_PASSWORD) for k in names}

            async def table(*routes):
                assert await admin.do("update-did-routing", did_routes_enabled=True, did_routes=[
                    {"uuid": ids[k], "pattern": p} for k, p in routes]) == {"status": "success"}

            async def resave(key):
                c = resellers[key]
                if key == "A":  # through the API
                    reply = api("update-tenant", token=tokens[key], id=ids[key], cpu=0.5, memory=0.5, diskspace=4,
                                did_patterns=[r["pattern"] for r in (await current(c, ids[key]))["did_routes"]])
                    assert api.wait(tokens[key], reply["task_id"]) == {"status": "completed"}, s.err.read_text()
                else:  # through the console
                    reply = await c.ask("update-container", **await current(c, ids[key]))
                    assert reply["status"] == "pending", reply
                    assert await c.until_done(reply["task_id"]) == "completed"

            for pattern, route, number, winner, other, other_winner in OVERLAPS:
                case = f"{pattern} against {route}"
                await table(("B", route))
                assert attrs["B"] in translate(kamailio, number), case
                message = f"DID Route pattern {pattern} overlaps a pattern of another tenant"
                # Neither the console nor the API lets A's Reseller take it.
                request = await current(resellers["A"], ids["A"])
                reply = await resellers["A"].do("update-container", **dict(request, did_routes=[{"pattern": pattern}]))
                assert reply == {"status": "error", "message": message}, case
                assert api("update-tenant", token=tokens["A"], id=ids["A"], cpu=0.5, memory=0.5, diskspace=4,
                           did_patterns=[pattern]) == {"status": "error", "error": message}, case
                assert routes(s) == [(ids["B"], route)], case
                assert attrs["B"] in translate(kamailio, number), case

                # The System Owner may store both; the more specific pattern takes
                # the number, whatever the stored order, and keeps it when both
                # tenants are saved again unchanged (which stores them anew).
                await table(("A", pattern), ("B", route))
                for step in ("stored", "B saved again", "A saved again"):
                    if step != "stored":
                        await resave(step[0])
                    assert attrs[winner] in translate(kamailio, number), f"{case}, {step}"
                    assert attrs[other_winner] in translate(kamailio, other), f"{case}, {step}"
                assert routes(s) == [(ids["B"], route), (ids["A"], pattern)], case
            for c in (admin, *resellers.values()):
                await c.close()

        asyncio.run(scenario())
    finally:
        tenant_images.cleanup(*names.values())
