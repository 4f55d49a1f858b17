"""RADIUS logins of the real server against a real FreeRADIUS on loopback,
and against UDP stand-ins for servers that stay silent, answer garbage or sign
under another secret."""
import asyncio
import json
import os
import time

import pytest

from cli_support import start_server, stop
from conftest import STATE_DIR, wait_port
from radius_support import ADDRESS, SECRET, closed_port, freeradius, signed_reply, stand_in  # noqa: F401
from test_auth import Console


@pytest.fixture
def server(fresh_state, tmp_path):
    proc, out, err = start_server(tmp_path / "vo.db")
    wait_port("127.0.0.1", 8080, 30, proc)
    s = type("S", (), {})()
    s.password = (STATE_DIR / "init_password").read_text().strip("\n")
    s.records = lambda: [{k: v for k, v in json.loads(line).items() if k != "time"}
                         for line in out.read_text().splitlines() if line.startswith("{")]
    s.logs = lambda: out.read_text() + err.read_text()
    yield s
    stop(proc)


def entry(address, authentication="plain", secret=SECRET, name=None, vsas=None):
    return {"name": name or address + authentication, "address": address, "shared_secret": secret,
            "authentication": authentication, "vsas": vsas or {}}


async def admin(server, servers=()):
    """A console logged in as admin; the methods are "local" then "radius" with `servers`."""
    c = await Console.open()
    assert (await c.ask("authenticate", username="admin", password=server.password))["status"] == "success"
    reply = await c.ask("update-auth", auth_settings={"first_method": "local", "second_method": "radius",
                                                      "third_method": ""},
                        servers=list(servers), oidc_settings={})
    assert reply["status"] == "success", reply
    return c


async def login(username, password):
    """A password login on a new connection; it may wait on several servers in turn."""
    c = await Console.open()
    await c.ws.send(json.dumps({"action": "authenticate", "message_id": 1, "username": username,
                                "password": password}))
    reply = json.loads(await asyncio.wait_for(c.ws.recv(), 30))
    await c.close()
    return reply


def login_record(level, user, **extra):
    record = {"level": level, "msg": "", "category": "SECURITY", "event": "login", "method": "radius"}
    record.update(extra)
    record.update({"user": user, "host": "127.0.0.1"})
    return record


def warn_record(user, message):
    return {"level": "WARN", "msg": message, "category": "SECURITY", "event": "login", "user": user,
            "host": "127.0.0.1"}


def warnings(server):
    return [r["msg"] for r in server.records() if r["level"] == "WARN"]


@pytest.mark.parametrize("mode,auth_type", [("plain", "PAP"), ("chap", "CHAP"), ("", "CHAP")])
def test_pap_and_chap_accept_and_reject(server, freeradius, mode, auth_type):
    chosen = freeradius.log().count(f"Found Auth-Type = {auth_type}")

    async def scenario():
        c = await admin(server, [entry(ADDRESS, mode)])
        reply = await login("alice", "alicepw")
        assert reply["status"] == "success", reply
        # Every accepted RADIUS user acts as a System Owner, without a stored user.
        assert reply["data"]["can_change_settings"] is True
        resumed = await Console.open()
        data = (await resumed.ask("authenticate", session_id=reply["data"]["session_id"]))["data"]
        assert data["is_auto_created"] is True and data["can_change_username"] is True
        await resumed.close()
        assert await login("alice", "wrong") == {"message_id": 1, "status": "rejected"}
        await c.close()

    asyncio.run(scenario())
    records = server.records()
    assert login_record("INFO", "alice", radius_server=ADDRESS) in records
    assert login_record("ERROR", "alice") in records
    assert warnings(server) == []
    assert freeradius.log().count(f"Found Auth-Type = {auth_type}") > chosen
    assert "alicepw" not in server.logs() and SECRET not in server.logs()


def test_a_vendor_attribute_the_server_checks(server, freeradius):
    async def scenario():
        c = await admin(server, [entry(ADDRESS, "plain", name="t2", vsas={"64999-1": "t2"}),
                                 entry(ADDRESS, "chap", name="none")])
        assert (await login("bob", "bobpw"))["status"] == "rejected"
        await c.ask("update-radius-servers", servers=[entry(ADDRESS, "plain", vsas={" 64999-1 ": " t1 "})])
        assert (await login("bob", "bobpw"))["status"] == "success"
        await c.close()

    asyncio.run(scenario())
    assert 'Testvendor-Tenant = "t2"' in freeradius.log()
    assert 'Testvendor-Tenant = "t1"' in freeradius.log()
    assert warnings(server) == []


def test_an_unreachable_server_is_warned_and_the_next_is_asked(server, freeradius):
    down = closed_port()

    async def scenario():
        c = await admin(server, [entry(down, "chap"), entry(ADDRESS, "plain")])
        assert (await login("alice", "alicepw"))["status"] == "success"
        await c.ask("update-radius-servers", servers=[entry(down, "plain")])
        assert (await login("alice", "alicepw"))["status"] == "rejected"
        # In auto mode the errors are not reported.
        await c.ask("update-radius-servers", servers=[entry(down, "")])
        assert (await login("carol", "pw"))["status"] == "rejected"
        await c.close()

    asyncio.run(scenario())
    records = server.records()
    refused = [r for r in records if r["level"] == "WARN"]
    assert len(refused) == 2
    for r in refused:
        assert r["msg"].startswith(f"RADIUS server {down} error: ") and "connection refused" in r["msg"], r
        assert r == warn_record("alice", r["msg"])
    assert login_record("INFO", "alice", radius_server=ADDRESS) in records
    errors = [r for r in records if r["level"] == "ERROR" and r.get("method") == "radius"]
    assert errors == [login_record("ERROR", "alice"), login_record("ERROR", "carol")]


def test_a_wrong_shared_secret(server, freeradius, stand_in):
    # A stand-in that accepts everyone, but signs under another secret: its replies are refused.
    forger = stand_in(lambda request: [signed_reply(request, 2, "other-secret")])

    async def scenario():
        c = await admin(server, [entry(forger.address, "plain"), entry(ADDRESS, "plain", secret="wrong")])
        start = time.monotonic()
        assert (await login("alice", "alicepw"))["status"] == "rejected"
        assert 9.5 < time.monotonic() - start < 14
        await c.close()

    asyncio.run(scenario())
    assert len(forger.received) >= 5
    assert warnings(server) == [f"RADIUS server {forger.address} error: no reply from {forger.address} within 5s",
                                f"RADIUS server {ADDRESS} error: no reply from {ADDRESS} within 5s"]
    # FreeRADIUS drops a request whose Message-Authenticator was made under another secret.
    assert "invalid Message-Authenticator" in freeradius.log()


def test_a_silent_server_takes_five_seconds_and_stalls_no_one_else(server, stand_in):
    silent = stand_in(lambda request: [])

    async def scenario():
        c = await admin(server, [entry(silent.address, "plain")])
        slow = asyncio.ensure_future(login("carol", "pw"))
        await asyncio.sleep(0.5)
        # Another connection's store operations answer at once meanwhile.
        while not slow.done():
            start = time.monotonic()
            assert (await c.ask("radius-servers"))["status"] == "success"
            assert (await c.ask("auth-settings"))["status"] == "success"
            assert time.monotonic() - start < 1.0
            await asyncio.sleep(0.25)
        await c.close()
        return await slow

    start = time.monotonic()
    assert asyncio.run(scenario())["status"] == "rejected"
    assert 5.0 <= time.monotonic() - start < 8
    # Sent every second, the same packet each time.
    sent = silent.received
    assert len(sent) == 5, [t for t, _ in sent]
    assert len({d for _, d in sent}) == 1
    assert all(0.7 < b[0] - a[0] < 1.5 for a, b in zip(sent, sent[1:]))
    assert warnings(server) == [f"RADIUS server {silent.address} error: no reply from {silent.address} within 5s"]


def garbage(request):
    """Nine datagrams that are not the reply to `request`."""
    wrong_id = (request[1] + 1) % 256
    return [os.urandom(40), b"", request[:19], signed_reply(request, 2, "other-secret"),
            signed_reply(request, 2, SECRET, identifier=wrong_id), signed_reply(request, 2, SECRET)[:-1],
            b"\x02" + request[1:2] + b"\x10\x00" + bytes(16), os.urandom(4096), signed_reply(request, 2, "x")]


def test_a_garbage_responder(server, stand_in):
    noisy = stand_in(lambda request: garbage(request) + [os.urandom(20)])
    # The same nine, then the true reply: taken.
    honest = stand_in(lambda request: garbage(request) + [signed_reply(request, 2, SECRET)])

    async def scenario():
        c = await admin(server, [entry(noisy.address, "chap")])
        start = time.monotonic()
        assert (await login("carol", "pw"))["status"] == "rejected"
        assert time.monotonic() - start < 3
        await c.ask("update-radius-servers", servers=[entry(honest.address, "chap")])
        assert (await login("carol", "pw"))["status"] == "success"
        await c.close()

    asyncio.run(scenario())
    assert len(noisy.received) == 1
    assert warnings(server) == [f"RADIUS server {noisy.address} error: 10 invalid replies from {noisy.address}"]


def test_the_server_list_actions(server, freeradius):
    servers = [entry(ADDRESS, "plain", name="real", vsas={"64999-1": "t1"}),
               entry("radius.example", "chap", secret="s2", name="spare")]

    async def scenario():
        c = await admin(server, servers)
        listed = await c.ask("radius-servers")
        assert listed["data"] == [{"name": "real", "address": ADDRESS, "shared_secret": "",
                                   "authentication": "plain", "vsas": {"64999-1": "t1"}},
                                  {"name": "spare", "address": "radius.example", "shared_secret": "",
                                   "authentication": "chap", "vsas": {}}]
        # Sent back unchanged, the list keeps its secrets: bob still gets in through "real".
        assert (await c.ask("update-radius-servers", servers=listed["data"]))["status"] == "success"
        assert (await login("bob", "bobpw"))["status"] == "success"
        reply = await c.ask("update-radius-servers", servers=listed["data"] + [entry("new", secret=" ")])
        assert reply == {"message": "Shared secret is required", "message_id": c.next_id, "status": "error"}
        reply = await c.ask("update-radius-servers", servers=[entry(ADDRESS, vsas={"64999-x": "t1"})])
        assert reply["message"] == "Vendor-specific attribute formatted incorrectly"
        assert len((await c.ask("radius-servers"))["data"]) == 2
        stranger = await Console.open()
        assert (await stranger.ask("radius-servers"))["status"] == "rejected"
        assert (await stranger.ask("update-radius-servers", servers=7))["status"] == "rejected"
        await stranger.close()
        assert (await c.ask("update-radius-servers"))["status"] == "success"
        assert (await c.ask("radius-servers"))["data"] == []
        await c.close()

    asyncio.run(scenario())
