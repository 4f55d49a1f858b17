"""The console's settings change with confirm-or-revert against the real
server, with the sandbox's real Apache serving two tenant sites and the real
iptables rules: a change confirmed in time stays, unconfirmed ones revert
after 15 s to the last confirmed host whitelist (the settings and rules stay),
confirmations of two changes keep the newer change's list in whatever order
they run, refused requests change nothing stored and nothing on the host, a failed
firewall rebuild is done again by the next change; the settings page and
what a connection without a session may do."""
import asyncio
import json
import os
import re
import time

from apache_support import INCLUDES, PID_FILE, apache, configtest, site  # noqa: F401
from conftest import STATE_DIR
from lxd_support import lxd  # noqa: F401
from settings_support import (REVERT_LINE, Console, apache_tree, eventually, iptables_save, serves,  # noqa: F401
                              settings, settings_server, whitelist)

HOST_INCLUDE = INCLUDES / "000-qorn-whitelist.conf"
STRONG = "Str0ng-Passw0rd!"
TIMED_OUT = {"status": "error", "message": "Request timed out, changes have been reverted"}


def include_for(*addresses):
    lines = "".join(f"\t\tRequire ip {a}\n" for a in addresses)
    return f'<Location "/">\n\t<RequireAny>\n{lines}\t</RequireAny>\n</Location>\n'


def nat_interfaces():
    """The external interfaces of the NAT jumps in the loaded rules."""
    return [m.group(1) for line in iptables_save() if (m := re.match(r"-A PREROUTING -i (\S+) .*-j qz-nat$", line))]


def plans_data(s):
    n = s.sql("select count(*) from resource_limits")[0][0]
    return [{}] * n or None


def after_revert(s, n, timeout=40):
    """Waits until the server's n-th revert has written its files: the Apache
    reload after its debug line has begun. Returns when it began."""
    def written():
        text = s.err.read_text()
        at = -1
        for _ in range(n):
            at = text.find(REVERT_LINE, at + 1)
            if at < 0:
                return False
        return "exec systemctl reload apache2" in text[at:]
    eventually(written, timeout, f"revert number {n}")
    return time.time()


def test_a_confirmed_change_stays_and_an_earlier_unconfirmed_one_reverts_to_it(settings_server):
    s = settings_server

    async def scenario():
        admin = await Console.login("admin", s.password)
        reply = await s.confirmed(admin, "vo-ext1", whitelist("127.0.0.3"), image=" tenant-deb ")
        assert reply["data"] == plans_data(s)
        assert (s.setting("interface"), s.setting("pbx_image")) == ("vo-ext1", "tenant-deb")
        assert nat_interfaces() == ["vo-ext1"]
        assert HOST_INCLUDE.read_text() == include_for("127.0.0.3")
        # The restricted tenant's site lets the host whitelist's addresses in too; the open one stays open.
        assert "\t\t\tRequire ip 127.0.0.2 127.0.0.3\n" in site("t1").read_text()
        assert "Require" not in site("t2").read_text()
        assert (serves("t1", "127.0.0.3"), serves("t1", "127.0.0.2"), serves("t1", "127.0.0.4")) == (200, 200, 403)
        assert serves("t2", "127.0.0.4") == 200

        # A: a new interface (the firewall is rebuilt at once) and list, never confirmed.
        reverts = s.reverts()
        token_a = await s.change(admin, "vo-ext2", whitelist("127.0.0.4"))
        pushed_a = time.time()
        assert nat_interfaces() == ["vo-ext2"]
        assert (serves("t1", "127.0.0.4"), serves("t1", "127.0.0.3")) == (200, 403)

        # B: the same interface (no rebuild), a list with an SSH-only entry, confirmed.
        rebuilds = s.err.read_text().count("exec iptables-restore")
        entries_b = whitelist("127.0.0.5", ("127.0.0.6", False, True))
        assert (await s.confirmed(admin, "vo-ext2", entries_b))["data"] == plans_data(s)
        assert s.err.read_text().count("exec iptables-restore") == rebuilds
        assert HOST_INCLUDE.read_text() == include_for("127.0.0.5")
        assert s.host_whitelist() == [("127.0.0.5", 0, 1, 1), ("127.0.0.6", 1, 0, 0)]
        tree_b, rules_b = apache_tree(), iptables_save()

        # A's revert after 15 s puts back the last confirmed list, B's; settings and rules stay.
        assert s.reverts() == reverts
        reverted = after_revert(s, reverts + 1)
        assert reverted - pushed_a >= 14, reverted - pushed_a
        assert apache_tree() == tree_b
        assert s.host_whitelist() == [("127.0.0.5", 0, 1, 1), ("127.0.0.6", 1, 0, 0)]
        assert iptables_save() == rules_b and s.setting("interface") == "vo-ext2"
        eventually(lambda: serves("t1", "127.0.0.5") == 200 and serves("t1", "127.0.0.4") == 403, 20, "B's list live")
        listed = (await admin.do("host-whitelist"))["data"]
        assert [(e["address"], e["web"], e["ssh"]) for e in listed] == [("127.0.0.5", True, False),
                                                                         ("127.0.0.6", False, True)]

        # Both tokens are used up.
        assert await admin.do("confirm-changes", token=token_a) == TIMED_OUT
        await admin.close()

    asyncio.run(scenario())
    assert configtest()[0] == 0


def test_two_unconfirmed_changes_both_revert_and_apache_serves_as_before(settings_server, apache):  # noqa: F811
    s = settings_server

    async def scenario():
        admin = await Console.login("admin", s.password)
        await s.confirmed(admin, "vo-ext3", whitelist("127.0.0.3"), cpu=120, memory=110)
        before, reverts = apache_tree(), s.reverts()

        await s.change(admin, "vo-ext3", whitelist("127.0.0.7"), image="image-c")
        await s.change(admin, "vo-ext4", whitelist("127.0.0.8", "127.0.0.9"), cpu=130, image="image-d")
        assert HOST_INCLUDE.read_text() == include_for("127.0.0.8", "127.0.0.9")
        assert serves("t1", "127.0.0.8") == 200 and serves("t1", "127.0.0.3") == 403

        after_revert(s, reverts + 2)
        assert apache_tree() == before
        assert s.host_whitelist() == [("127.0.0.3", 0, 1, 1)]
        eventually(lambda: serves("t1", "127.0.0.3") == 200 and serves("t1", "127.0.0.8") == 403, 20,
                   "the confirmed list live again")
        assert serves("t2", "127.0.0.8") == 200
        # Only the host whitelist is reverted: the last change's settings and rules stay.
        assert (s.setting("interface"), s.setting("pbx_image"), s.setting("cpu_overprovision")) == \
            ("vo-ext4", "image-d", "130.0")
        assert nat_interfaces() == ["vo-ext4"]
        assert admin.pushes == []  # a revert tells nobody
        await admin.close()

    asyncio.run(scenario())
    # The same Apache serves on, with a configuration it accepts.
    assert int(PID_FILE.read_text()) == apache
    assert configtest()[0] == 0


def test_refused_changes_leave_the_store_and_the_host_as_they_were(settings_server):
    s = settings_server

    async def scenario():
        admin = await Console.login("admin", s.password)
        await s.confirmed(admin, "vo-ext1", whitelist("127.0.0.3"))
        assert (await admin.do("create-reseller", item={
            "name": "rs1", "displayname": "rs1", "company_name": "Co", "password": STRONG}))["status"] == "success"
        reseller = await Console.login("rs1", STRONG)
        anonymous = await Console.open()

        def state():
            return (s.sql("select name, value from settings order by name"), s.host_whitelist(), iptables_save(),
                    apache_tree())
        before = state()

        good = whitelist("127.0.0.9")
        cases = [
            (admin, settings("vo-ext9\n-A INPUT -j ACCEPT"), good, "Invalid interface name"),
            (admin, settings("vo ext9"), good, "Invalid interface name"),
            (admin, settings('vo"ext9'), good, "Invalid interface name"),
            (admin, settings("   "), good, "Interface is not defined"),
            (admin, settings(""), good, "Interface is not defined"),
            (admin, settings("vo-ext9"), whitelist("not-an-address"), "Invalid IP Address not-an-address"),
            (admin, settings("vo-ext9"), whitelist("127.0.0.9", "127.0.0.9"), "Duplicate IP Address 127.0.0.9"),
            (admin, settings("vo-ext9"), whitelist("0.0.0.0/0"), "Address 0.0.0.0/0 is not allowed"),
            (admin, settings("vo-ext9", cpu=-5), good, "CPU over-provision value is invalid. Must be a positive number"),
            (admin, settings("vo-ext9", memory=0.01), good,
             "The new overprovisioning Memory value will result in less than the currently allocated resources"),
        ]
        for console, values, entries, message in cases:
            reply = await console.do("update-settings", settings=values, whitelist=entries)
            assert reply == {"status": "error", "message": message}, (values, entries)
        # Requests that do not decode, and connections without the right.
        assert (await admin.do("update-settings", settings="vo-ext9", whitelist=good))["status"] == "error"
        assert (await admin.do("update-settings", settings=settings("vo-ext9"), whitelist=[5]))["status"] == "error"
        for console in (reseller, anonymous):
            assert await console.do("update-settings", settings=settings("vo-ext9"), whitelist=good) == \
                {"status": "rejected"}
            for action, members in (("set", {"values": {"system_whitelist_notification_dismissed": True}}),
                                    ("update-whitelist-services", {"services": []}),
                                    ("update-resource-plans", {"items": []})):
                assert await console.do(action, **members) == {"status": "rejected"}, action

        assert state() == before
        for c in (admin, reseller, anonymous):
            assert [p for p in await c.quiet() if p.get("event") == "confirm-changes"] == []
            await c.close()

    asyncio.run(scenario())


def test_a_failed_firewall_rebuild_is_done_again_by_the_next_change(settings_server):
    s = settings_server

    async def scenario():
        admin = await Console.login("admin", s.password)
        await s.confirmed(admin, "vo-ext1", whitelist("127.0.0.3"))
        rules, listed = iptables_save(), s.host_whitelist()
        # An adopted tenant's 18-byte name makes a chain name iptables refuses.
        long_name = s.tenant_row("adopted-long-name1", "10.199.9.13")
        reply = await admin.do("update-settings", settings=settings("vo-ext5"), whitelist=whitelist("127.0.0.4"))
        assert reply["status"] == "error" and reply["message"].startswith("exit status "), reply
        assert iptables_save() == rules and s.host_whitelist() == listed
        assert s.setting("interface") == "vo-ext5"  # the settings were written before the rebuild

        s.sql("delete from containers where uuid = ?", (long_name,))
        token = await s.change(admin, "vo-ext5", whitelist("127.0.0.4"))
        assert nat_interfaces() == ["vo-ext5"]
        assert (await admin.do("confirm-changes", token=token))["status"] == "success"
        await admin.close()

    asyncio.run(scenario())


def test_the_settings_page_shows_the_host_and_no_secret(settings_server):
    s = settings_server
    s.sql("replace into settings (name, value) values ('oidc_client_secret', 'the-client-secret')")
    key = (STATE_DIR / "admin.key").read_bytes()

    reply = s.admin_asks("settings")
    data = reply["data"]
    assert reply["status"] == "success"
    stored = dict(s.sql("select name, value from settings"))
    assert "version" in stored and "oidc_client_secret" in stored
    assert data["settings"] == {k: v for k, v in stored.items() if k not in ("version", "oidc_client_secret")}
    text = json.dumps(reply)
    assert "the-client-secret" not in text and key.hex() not in text.lower()
    meminfo = dict(line.split(":", 1) for line in open("/proc/meminfo").read().splitlines())
    assert data["system_resources"] == {"cpu": len(os.sched_getaffinity(0)),
                                        "memory": int(meminfo["MemTotal"].split()[0]),
                                        "diskspace": 8 * 1024 ** 3}
    assert data["allocated_resources"] == {"cpu": 2.0, "memory": 3.0, "diskspace": 5.0}


def test_without_a_session_only_ping_the_token_and_the_administration_proof_are_served(settings_server):
    s = settings_server
    refused = ["settings", "host-whitelist", "whitelist-services", "version", "apps", "events", "resource-plans",
               "update-resource-plans", "update-whitelist-services", "set", "images", "interfaces", "start-dump",
               "stop-dump", "update-settings"]

    async def scenario():
        c = await Console.open()
        replies = {a: await c.do(a, amount=5, uuid="x", items=[], services=[], values={},
                                 settings=settings("vo-ext8"), whitelist=[]) for a in refused}
        ping = await c.do("ping")
        confirm = await c.do("confirm-changes", token="no such token")
        proof = await c.do("api_get_available_resources", resource_type="cpu", nonce="00" * 32, token="00" * 32)
        pushes = await c.quiet()
        await c.close()
        return replies, ping, confirm, proof, pushes

    before = s.sql("select name, value from settings order by name"), s.host_whitelist()
    replies, ping, confirm, proof, pushes = asyncio.run(scenario())
    assert replies == {a: {"status": "rejected"} for a in refused}
    assert ping == {"status": "success", "data": "pong"}
    assert confirm == TIMED_OUT
    assert proof == {"status": "rejected"}
    assert pushes == []
    assert (s.sql("select name, value from settings order by name"), s.host_whitelist()) == before


def test_confirmations_in_any_order_keep_the_newer_changes_list(settings_server):
    s = settings_server
    older_list, newer_list = whitelist("127.0.0.11"), whitelist("127.0.0.12")

    async def confirm_both(console, first, second, at_once):
        if not at_once:
            for token in (first, second):
                assert await console.do("confirm-changes", token=token) == {"status": "success",
                                                                            "data": plans_data(s)}
                # The newer change's list stays live, whichever confirmation ran.
                assert s.host_whitelist() == [("127.0.0.12", 0, 1, 1)]
            return
        # Both sent before either is answered: their threads may run in either order.
        for n, token in enumerate((first, second), start=console.next_id + 1):
            await console.ws.send(json.dumps({"action": "confirm-changes", "message_id": n, "token": token}))
        console.next_id += 2
        replies = [await console._next(60) for _ in range(2)]
        assert sorted(r["message_id"] for r in replies) == [console.next_id - 1, console.next_id]
        assert all(r["status"] == "success" for r in replies), replies

    async def scenario():
        admin = await Console.login("admin", s.password)
        for order, at_once in (("older first", False), ("newer first", False), ("older first", True)):
            await s.confirmed(admin, "vo-ext1", whitelist("127.0.0.3"))
            older = await s.change(admin, "vo-ext1", older_list)
            newer = await s.change(admin, "vo-ext1", newer_list)
            tokens = (older, newer) if order == "older first" else (newer, older)
            await confirm_both(admin, *tokens, at_once)
            assert s.host_whitelist() == [("127.0.0.12", 0, 1, 1)], (order, at_once)
            assert HOST_INCLUDE.read_text() == include_for("127.0.0.12"), (order, at_once)
            assert await admin.do("confirm-changes", token=older) == TIMED_OUT
        await admin.close()

    asyncio.run(scenario())
    assert configtest()[0] == 0



def test_an_apache_failure_puts_back_a_stored_list_that_a_new_request_could_not_set(settings_server):
    s = settings_server

    async def scenario():
        admin = await Console.login("admin", s.password)
        await s.confirmed(admin, "vo-ext1", whitelist("127.0.0.3"))
        # A list stored before "::/0" was refused, written straight into the store, and a
        # tenant whose address makes every generation of the virtual hosts fail.
        s.sql("delete from host_services")
        s.sql("insert into host_services (description, address, ssh, http, https) values ('all', '::/0', 0, 1, 1)")
        broken = s.tenant_row("t-broken", "10.199.9.300")
        try:
            reply = await admin.do("update-settings", settings=settings("vo-ext1"), whitelist=whitelist("127.0.0.4"))
            assert reply == {"status": "error", "message": 'invalid tenant address "10.199.9.300"'}, reply
            assert s.host_whitelist() == [("::/0", 0, 1, 1)]
            assert HOST_INCLUDE.read_text() == include_for("::/0")
            assert "Error putting the host whitelist back: invalid tenant address" in s.err.read_text()
            # A new request with it is still refused.
            reply = await admin.do("update-settings", settings=settings("vo-ext1"), whitelist=whitelist("::/0"))
            assert reply == {"status": "error", "message": "Address ::/0 is not allowed"}
        finally:
            s.sql("delete from containers where uuid = ?", (broken,))
        await s.confirmed(admin, "vo-ext1", whitelist("127.0.0.3"))
        await admin.close()

    asyncio.run(scenario())
    assert configtest()[0] == 0
