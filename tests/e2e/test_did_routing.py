"""DID routes through the real server's console, against the sandbox's real
MariaDB and Kamailio: routes replaced and switched off, imported as CSV and
JSON (every kind of log line; nothing stored when a line is in error),
exported byte for byte, and what the running proxy's dial plan makes of them
(`kamcmd dialplan.translate`)."""
import asyncio
import json

from console_support import Console, console_server  # noqa: F401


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
        assert kamailio.dial_plan() == [("0049*", "7"), ("0033*", "")]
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
