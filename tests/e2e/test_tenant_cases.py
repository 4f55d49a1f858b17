"""Tenant actions through the real server's console in the cases the road
test leaves out: a failure at each step of a creation's body on the real LXD,
Apache, iptables and MariaDB + Kamailio, with what its undo leaves; a
Reseller's batches of own, foreign and repeated identifiers, with a failing
upgrade; every tenant action refused to a connection without a login; and a
foreign tenant answered exactly as a missing one."""
import asyncio

import pytest

from apache_support import apache  # noqa: F401
from conftest import BUILD
from console_support import Console as PlainConsole, console_server  # noqa: F401
from lxd_support import lxd  # noqa: F401
from road_support import NAME, Console, assert_no_trace, create_request, road_factory  # noqa: F401
from tenant_support import drive, tenant_images, tenants  # noqa: F401

FAULTY_SERVER = BUILD / "tests" / "faulty_server"
STRONG = "Str0ng-Passw0rd!"

# Steps of the creation's body made to fail, one for each set of things its
# undo actions must take away on the real peers (the unit tests fail every
# step): the tenant row alone (LXC::Create); the container too, started and
# configured but without SIP rows (Kamailio::CreateDomain, inside the
# first configuration); the SIP rows too (Apache::GenerateVirtualHost); the
# site, with Apache reloaded without it (Apache::Apply); the firewall rebuilt
# by the undo after a failed rebuild (Firewall::Apply); and, at the last step,
# the rules loaded and the tenant's API key stored (LXC::PushAPIKeyToTenant).
# The failing call does not reach the real adapter.
BODY_STEPS = [
    "LXC::Create",
    "Kamailio::CreateDomain",
    "Apache::GenerateVirtualHost",
    "Apache::Apply",
    "Firewall::Apply",
    "LXC::PushAPIKeyToTenant",
]


@pytest.mark.parametrize("step", BODY_STEPS)
def test_a_creation_failing_at_each_step_leaves_nothing_behind(road_factory, kamailio, step):
    server = road_factory(program=FAULTY_SERVER, env={"VO_FAIL": step})

    async def scenario():
        c = await Console.login("admin", server.password)
        reply = await c.ask("create-container", **create_request())
        assert reply["status"] == "pending", reply
        outcome = await c.until_done(reply["task_id"])
        await c.quiet(0.5)
        return c, reply["task_id"], outcome

    c, task_id, outcome = asyncio.run(scenario())
    assert outcome == f"failed: injected failure at {step}", server.stderr()[-3000:]
    events = c.events()
    assert events[0] == "creating-container"
    assert events[-2:] == ["container-removed", "error"]
    assert "container-created" not in events
    assert not any(m.get("status") == "completed" for m in c.pushes)
    error = [m for m in c.pushes if m.get("event") == "error"][0]
    assert error["data"] == {"task_id": task_id, "reason": f"injected failure at {step}"}
    assert_no_trace(server, kamailio)


async def reseller_session(s, name):
    admin = await PlainConsole.login("admin", s.password)
    item = {"name": name, "displayname": f"{name} display", "company_name": f"{name} company",
            "password": STRONG}
    assert await admin.do("create-reseller", item=item) == {"status": "success"}
    uuid = (await admin.push("reseller-created"))["data"]["uuid"]
    await admin.close()
    return uuid


def test_a_resellers_batches_run_its_own_tenants_only_once_per_listing(console_server, tenants):
    s = console_server
    own_name = tenants.make("rsown")
    foreign_name = tenants.make("rsforeign")
    tenants.script(own_name, "apt-get-update", err="E: no network\n", code=100)

    async def scenario():
        rs1 = await reseller_session(s, "rs1")
        rs2 = await reseller_session(s, "rs2")
        own = s.tenant(own_name, rs1)
        foreign = s.tenant(foreign_name, rs2)
        c = await Console.login("rs1", STRONG)

        # The upgrade fails inside the own tenant; the foreign one is skipped.
        reply = await c.ask("upgrade-containers", uuids=[foreign, own])
        upgrade_batch = reply["task_id"]
        assert await c.until_done(upgrade_batch) == "completed"
        await c.quiet()
        upgrades = [m for m in c.pushes if "event" in m]
        upgrade_completions = [m for m in c.pushes if m.get("status") == "completed"]
        c.pushes.clear()

        # Own, foreign, own again (with blanks) and a missing one.
        reply = await c.ask("stop-containers", uuids=[own, foreign, f" {own} ", "no-such-tenant"])
        assert reply["status"] == "pending", reply
        batch = reply["task_id"]
        assert await c.until_done(batch) == "completed"
        await c.quiet()
        stops = [m for m in c.pushes if m.get("event") in ("stopping-container", "container-stopped")]
        completions = [m for m in c.pushes if m.get("status") == "completed"]
        return own, batch, stops, completions, upgrade_batch, upgrades, upgrade_completions

    own, batch, stops, completions, upgrade_batch, upgrades, upgrade_completions = asyncio.run(scenario())

    # Two sub-tasks for the own tenant, one after the other, each under its own
    # identifier; nothing for the foreign or the missing one; one completion.
    assert [(m["event"], m["data"]["uuid"], m["data"]["name"]) for m in stops] == [
        ("stopping-container", own, own_name), ("container-stopped", own, own_name)] * 2
    first, second = stops[0]["data"]["task_id"], stops[2]["data"]["task_id"]
    assert first != second and batch not in (first, second)
    assert stops[1]["data"]["task_id"] == first and stops[3]["data"]["task_id"] == second
    assert completions == [{"status": "completed", "task_id": batch}]
    assert tenants.lxd.state(own_name)["status"] == "Stopped"
    assert tenants.lxd.state(foreign_name)["status"] == "Running"
    assert s.sql("select status from containers where uuid = ?", (own,)) == [("stopped",)]

    # The upgrade fails inside the tenant: reported, and the batch still completes once.
    assert [m["event"] for m in upgrades] == ["upgrading-container", "container-upgrade-failed"]
    failed = upgrades[1]["data"]
    assert failed["uuid"] == own and failed["name"] == own_name and failed["reason"] == "E: no network\n"
    assert failed["task_id"] not in (upgrade_batch, batch)
    assert upgrade_completions == [{"status": "completed", "task_id": upgrade_batch}]
    assert not any(c[0] in ("apt-get", "apt", "yum") for c in tenants.calls(foreign_name))
    events = s.sql("select type from events where type like '%upgrad%' order by rowid")
    assert events == [("upgrading-container",), ("container-upgrade-failed",)]
    failures = [r for r in s.records() if r.get("event") == "upgrading-tenant-failed"]
    assert len(failures) == 1 and failures[0]["level"] == "ERROR" and failures[0]["reason"] == "E: no network\n"


# Every tenant action of the console, each with a request it would otherwise
# act on (or fail to decode: the refusal comes first).
TENANT_ACTIONS = {
    "containers": {},
    "container": {"uuid": "{tid}"},
    "search": {"query": "t"},
    "create-container": {"item": {"name": "new1", "image": "x"}},
    "remove-container": {"uuid": "{tid}"},
    "start-container": {"uuid": "{tid}"},
    "stop-container": {"uuid": "{tid}"},
    "start-containers": {"uuids": ["{tid}"]},
    "stop-containers": {"uuids": ["{tid}"]},
    "upgrade-containers": {"uuids": ["{tid}"]},
    "cancel": {"task_id": 1},
    "reset-tenant-password": {"tenant_name": "t1"},
}


def test_a_connection_without_a_login_is_refused_every_tenant_action(console_server):
    s = console_server
    tid = s.tenant("t1")

    async def scenario():
        c = await PlainConsole.open()
        replies = {}
        for action, members in TENANT_ACTIONS.items():
            filled = {k: (tid if v == "{tid}" else [tid] if v == ["{tid}"] else v) for k, v in members.items()}
            replies[action] = await c.do(action, **filled)
            replies[action + " undecodable"] = await c.do(action, uuid=7, uuids="x", item=[], task_id="x",
                                                          tenant_name=5, query=[])
        await c.quiet()
        return replies, c.pushes

    replies, pushes = asyncio.run(scenario())
    assert replies == {name: {"status": "rejected"} for name in replies}
    assert pushes == []
    assert s.sql("select uuid, name from containers") == [(tid, "t1")]
    assert s.sql("select count(*) from events where type like 'container%'") == [(0,)]


def test_a_foreign_tenant_is_answered_exactly_as_a_missing_one(console_server):
    s = console_server

    async def scenario():
        rs1 = await reseller_session(s, "rs1")
        rs2 = await reseller_session(s, "rs2")
        mine = s.tenant("mine", rs1)
        theirs = s.tenant("theirs", rs2)
        c = await PlainConsole.login("rs1", STRONG)
        answers = []
        for tid, name in ((theirs, "theirs"), ("no-such-tenant", "nosuch")):
            answers.append([await c.do(action, uuid=tid) for action in
                            ("container", "remove-container", "start-container", "stop-container")] +
                           [await c.do("reset-tenant-password", tenant_name=name)])
        listed = (await c.ask("containers"))["data"]
        found = (await c.ask("search", query="i"))["data"]["containers"]
        await c.quiet()
        return mine, answers, listed, found, c.pushes

    mine, (foreign, missing), listed, found, pushes = asyncio.run(scenario())
    assert foreign == missing == [{"status": "error", "message": "Tenant does not exist"}] * 5
    assert [t["uuid"] for t in listed] == [mine]
    assert found == [{"uuid": mine, "name": "mine"}]
    assert pushes == []
    assert sorted(r[0] for r in s.sql("select name from containers")) == ["mine", "theirs"]
