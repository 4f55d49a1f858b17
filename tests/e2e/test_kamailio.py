"""The SIP proxy adapter against the sandbox's real MariaDB and Kamailio, through tests/drivers/adapter_driver.

The adapter's rows are read back from MariaDB, and what the running Kamailio
made of them is asked with kamcmd after the adapter's own reloads.
"""
import json
import sqlite3

import pytest

from conftest import BUILD, run

DRIVER = BUILD / "tests" / "adapter_driver"
STORE_INIT = BUILD / "tests" / "store_init"

# A dial plan row whose expression Kamailio cannot compile: dialplan.reload
# then fails and the proxy keeps its previous rules.
BAD_DIALPLAN_ROW = ("insert into dialplan(dpid, pr, match_op, match_exp, match_len, subst_exp, repl_exp, attrs) "
                    "values (1, 1, 1, '(((', 0, '', '', '')")
RELOAD_REFUSED = "dialplan.reload: error: 500 - Dialplan Reload Failed"


def drive(*args, db=None, options=()):
    r = run([str(DRIVER), *(["--db", str(db)] if db else []), *options, "kamailio", *map(str, args)], timeout=120)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def ok(out):
    assert out["error"] is None, out
    return out["result"]


def tenant_rows(k, did):
    return {
        "domain": [r[0] for r in k.sql(f"select domain from domain where did = '{did}' order by id")],
        "domain_attrs": k.rows("domain_attrs", "did, name, type, value"),
        "dispatcher": k.rows("dispatcher", "setid, destination, priority, description"),
    }


@pytest.mark.parametrize("largest_attr_id, did", [(None, "1"), (41, "42")])
def test_create_writes_the_tenants_rows_under_the_next_identifier_and_kamailio_takes_them(kamailio, largest_attr_id,
                                                                                          did):
    if largest_attr_id:
        # Only the largest domain_attrs.id counts, whatever did values exist.
        kamailio.sql(f"insert into domain_attrs(id, did, name, type, value) values ({largest_attr_id}, '7', 'x', 0, '7')")
    ok(drive("create", "acme", "pbx.example.com", "10.199.0.5"))

    rows = tenant_rows(kamailio, did)
    assert rows["domain"] == ["acme", "acme.pbx.example.com", "10.199.0.5"]
    assert (did, "setid", "0", did) in rows["domain_attrs"]
    assert rows["dispatcher"] == [(did, "sip:10.199.0.5:5060", "1", "acme default")]
    stamps = {r[0] for r in kamailio.sql(f"select last_modified from domain where did = '{did}'")}
    assert len(stamps) == 1 and stamps.pop() > "2000-01-01 00:00:01"

    # The adapter's reloads made the running proxy read the rows.
    listed = kamailio.kamcmd("dispatcher.list")
    assert f"ID: {did}" in listed and "URI: sip:10.199.0.5:5060" in listed
    dump = kamailio.kamcmd("domain.dump")
    assert "domain: acme.pbx.example.com" in dump and f"did: {did}" in dump


def test_a_refused_reload_removes_the_new_rows_and_names_both_failures(kamailio):
    kamailio.sql(BAD_DIALPLAN_ROW)
    out = drive("create", "acme", "pbx.example.com", "10.199.0.5")
    # The removal's own reload is refused as well, so both texts are given.
    assert out["error"] == f"\nkamailio reload failed: {RELOAD_REFUSED}\nkamailio-remove failed: {RELOAD_REFUSED}"
    assert kamailio.sql("select domain from domain") == []
    assert kamailio.sql("select did from domain_attrs") == []
    assert kamailio.sql("select setid from dispatcher") == []
    kamailio.sql("delete from dialplan")


def test_reload_reports_kamcmds_refusal_although_kamcmd_exits_zero(kamailio):
    assert drive("reload")["error"] is None
    kamailio.sql(BAD_DIALPLAN_ROW)
    assert drive("reload")["error"] == RELOAD_REFUSED
    kamailio.sql("delete from dialplan")


def test_the_domain_look_up_finds_the_tenants_own_row_not_a_longer_name(kamailio):
    ok(drive("create", "acme2", "second.example.com", "10.199.0.6"))
    ok(drive("create", "acme", "first.example.com", "10.199.0.5"))
    assert ok(drive("get", "acme")) == "first.example.com"
    assert ok(drive("get", "acme2")) == "second.example.com"
    for unknown in ["acm", "nosuch", "acme%", "10.199.0"]:
        out = drive("get", unknown)
        assert out["error"] == f"'{unknown}' is not configured in Kamailio database"
        assert out["result"] == ""


def test_the_names_on_an_address_are_the_tenant_names_of_its_identifiers_only(kamailio):
    ok(drive("create", "gone", "host.example.com", "10.199.0.9"))
    ok(drive("create", "other", "host.example.com", "10.199.0.19"))
    assert ok(drive("names-on", "10.199.0.9")) == ["gone"]
    for none in ["10.199.0.1", "10.199.0.%", "gone", "' or '1'='1"]:
        assert ok(drive("names-on", none)) == [], none


def test_rename_moves_the_two_name_rows_and_keeps_the_address_and_dispatcher(kamailio):
    ok(drive("create", "acme", "pbx.example.com", "10.199.0.5"))
    ok(drive("rename", "acme", "zenith", "pbx.example.com"))
    assert [r[0] for r in kamailio.sql("select domain from domain order by id")] == [
        "zenith", "zenith.pbx.example.com", "10.199.0.5"]
    assert kamailio.rows("dispatcher", "setid, destination, description") == [
        ("1", "sip:10.199.0.5:5060", "acme default")]
    assert ok(drive("get", "zenith")) == "pbx.example.com"
    assert "domain: zenith.pbx.example.com" in kamailio.kamcmd("domain.dump")


def test_remove_deletes_every_row_of_the_identifier_and_refuses_an_unknown_name(kamailio):
    ok(drive("create", "acme", "pbx.example.com", "10.199.0.5"))
    ok(drive("create", "other", "pbx.example.com", "10.199.0.6"))
    kamailio.sql("insert into dialplan(dpid, pr, match_op, match_exp, match_len, subst_exp, repl_exp, attrs) "
                 "values (1, 1, 2, '0049*', 0, '', '', '1'), (1, 1, 2, '0048*', 0, '', '', '2')")
    ok(drive("remove", "acme"))
    assert [r[0] for r in kamailio.sql("select distinct did from domain")] == ["2"]
    assert [r[0] for r in kamailio.sql("select did from domain_attrs")] == ["2"]
    assert [r[0] for r in kamailio.sql("select setid from dispatcher")] == ["2"]
    assert [r[0] for r in kamailio.sql("select match_exp from dialplan")] == ["0048*"]
    assert "sip:10.199.0.5:5060" not in kamailio.kamcmd("dispatcher.list")
    assert drive("remove", "acme")["error"] == "'acme' is not configured in Kamailio database"


@pytest.fixture
def store(tmp_path):
    """A store file made by the store's start-up, with tenants and routes written straight into it."""
    db = tmp_path / "vo.db"
    r = run([str(STORE_INIT), str(db)])
    assert r.returncode == 0, r.stderr

    def seed(enabled, tenants, routes):
        with sqlite3.connect(db) as c:
            c.execute("replace into settings(name, value) values ('did_routes_enabled', ?)", (enabled,))
            c.executemany("insert into containers(uuid, name) values (?, ?)", tenants)
            c.executemany("insert into did_routing(uuid, pattern) values (?, ?)", routes)
        c.close()
        return db

    return seed


def translate(kamailio, number):
    return kamailio.kamcmd("dialplan.translate", "1", f"s:{number}")


def test_apply_did_builds_the_dial_plan_from_the_routes_and_kamailio_translates_them(kamailio, store):
    ok(drive("create", "acme", "pbx.example.com", "10.199.0.5"))
    ok(drive("create", "beta", "pbx.example.com", "10.199.0.6"))
    db = store("1", [("u-acme", "acme"), ("u-beta", "beta"), ("u-nodomain", "gamma")],
               [("u-acme", "0049*"), ("u-beta", "0033*"), ("u-gone", "0044*"), ("u-nodomain", "0031*")])
    ok(drive("apply-did", db=db))

    # Routes of unknown tenants are skipped; a tenant without a domain row gets empty attributes.
    # Equally specific patterns are ranked by their text (pr 1 is tried first).
    assert kamailio.rows("dialplan", "dpid, pr, match_op, match_exp, match_len, subst_exp, repl_exp, attrs") == [
        ("1", "3", "2", "0049*", "0", "", "", "1"),
        ("1", "2", "2", "0033*", "0", "", "", "2"),
        ("1", "1", "2", "0031*", "0", "", "", ""),
    ]
    assert "Attributes: 1" in translate(kamailio, "0049301234")
    assert "Attributes: 2" in translate(kamailio, "0033123")
    assert translate(kamailio, "0044123").startswith("error: 500 - No translation")


def test_apply_did_with_routing_off_empties_the_dial_plan_and_reloads(kamailio, store):
    ok(drive("create", "acme", "pbx.example.com", "10.199.0.5"))
    db = store("1", [("u-acme", "acme")], [("u-acme", "0049*")])
    ok(drive("apply-did", db=db))
    assert "Attributes: 1" in translate(kamailio, "0049301234")

    with sqlite3.connect(db) as c:
        c.execute("replace into settings(name, value) values ('did_routes_enabled', '0')")
    c.close()
    ok(drive("apply-did", db=db))
    assert kamailio.sql("select count(*) from dialplan") == [["0"]]
    # The proxy has no dial plan left at all.
    assert translate(kamailio, "0049301234").startswith("error: 500 - ")


def test_apply_did_raises_a_refused_reload(kamailio, store):
    db = store("0", [], [])
    # The rebuild commits (the bad row goes) before the reload, so a refusal
    # must come from another table: a dispatcher destination that is no URI.
    kamailio.sql("insert into dispatcher(setid, destination) values (1, 'not a uri')")
    out = drive("apply-did", db=db)
    assert out["error"].startswith("dispatcher.reload: error: ")


def test_a_failing_connect_step_rolls_the_transaction_back(kamailio, store):
    refuse = ("--refuse-on-connect",)
    out = drive("create", "acme", "pbx.example.com", "10.199.0.5", options=refuse)
    assert out["error"] == "refused on connect"
    assert kamailio.sql("select count(*) from domain") == [["0"]]

    ok(drive("create", "acme", "pbx.example.com", "10.199.0.5"))
    db = store("1", [("u-acme", "acme")], [("u-acme", "0049*")])
    ok(drive("apply-did", db=db))
    before = kamailio.rows("dialplan", "match_exp, attrs")
    with sqlite3.connect(db) as c:
        c.execute("delete from did_routing")
    c.close()
    assert drive("apply-did", db=db, options=refuse)["error"] == "refused on connect"
    assert kamailio.rows("dialplan", "match_exp, attrs") == before == [("0049*", "1")]
    assert drive("remove", "acme", options=refuse)["error"] == "refused on connect"
    assert kamailio.sql("select count(*) from domain") == [["3"]]
    # Renaming runs no connect step.
    ok(drive("rename", "acme", "zenith", "pbx.example.com", options=refuse))


def test_a_dial_plan_of_several_batches_keeps_every_route_in_order(kamailio, store):
    ok(drive("create", "acme", "pbx.example.com", "10.199.0.5"))
    patterns = [f"00{n:06d}*" for n in range(2345)]
    db = store("1", [("u-acme", "acme")], [("u-acme", p) for p in patterns])
    ok(drive("apply-did", db=db))
    assert [r[0] for r in kamailio.sql("select match_exp from dialplan order by id")] == patterns
    assert "Attributes: 1" in translate(kamailio, "00002344123")
