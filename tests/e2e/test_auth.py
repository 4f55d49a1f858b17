"""Logins, sessions, the password and key actions and the client modes that
send them, against the real server on a fresh database in the sandbox."""
import asyncio
import base64
import hashlib
import json
import os
import re

import pytest
from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from cli_support import KEY_PATH, program, start_server, stop
from console_support import Console
from conftest import STATE_DIR, run, wait_port

HEX32 = re.compile(r"^[0-9a-f]{32}$")


def decrypt_key_string(name, text):
    """The key text inside an encrypted API key string."""
    raw = base64.b64decode(text, validate=True)
    dec = Cipher(algorithms.AES((name.encode() * 32)[:32]), modes.CBC(raw[:16])).decryptor()
    unpad = padding.PKCS7(128).unpadder()
    return (unpad.update(dec.update(raw[16:]) + dec.finalize()) + unpad.finalize()).decode()


def proof(nonce=None):
    """A nonce and token made under the administration key, as the client modes make them."""
    key = KEY_PATH.read_bytes()
    raw = nonce if nonce is not None else os.urandom(32)
    token = hashlib.sha256(bytes(a ^ b for a, b in zip(key, raw))).hexdigest()
    return raw.hex(), token


@pytest.fixture
def server(fresh_state, tmp_path):
    proc, out, err = start_server(tmp_path / "vo.db", args=["-d"])
    wait_port("127.0.0.1", 8080, 30, proc)
    server = type("S", (), {})()
    server.proc, server.out, server.err = proc, out, err
    server.password = (STATE_DIR / "init_password").read_text().strip("\n")
    server.logs = lambda: out.read_text() + err.read_text()
    server.records = lambda: [json.loads(line) for line in out.read_text().splitlines() if line.startswith("{")]
    yield server
    stop(proc)


def mode(*args):
    return run([str(program()), *args])


def test_login_resume_and_logout(server):
    async def scenario():
        first = await Console.open()
        reply = await first.ask("authenticate", username="admin", password=server.password)
        assert reply["status"] == "success", reply
        data = reply["data"]
        session_id = data["session_id"]
        assert HEX32.match(session_id)
        assert data == {"session_id": session_id, "can_customize_resource_limits": True,
                        "can_see_resellers": True, "can_change_settings": True,
                        "notify_whitelist_unconfigured": True}

        second = await Console.open()
        reply = await second.ask("authenticate", session_id=session_id)
        assert reply["status"] == "success"
        assert set(reply["data"]) == {"session_id", "can_customize_resource_limits", "can_see_resellers",
                                      "can_change_settings", "can_change_username", "is_auto_created",
                                      "notify_whitelist_unconfigured"}
        assert reply["data"]["can_change_username"] is True and reply["data"]["is_auto_created"] is False

        third = await Console.open()
        reply = await third.ask("authenticate", session_id="0" * 32, username="admin", password=server.password)
        assert reply == {"message_id": 1, "status": "rejected"}

        assert (await second.ask("check-strength", string="x"))["status"] == "success"
        assert await first.ask("logout") == {"message_id": 2, "status": "success"}
        assert (await second.ask("check-strength", string="x"))["status"] == "rejected"
        assert (await second.ask("logout"))["status"] == "rejected"
        assert (await third.ask("authenticate", session_id=session_id))["status"] == "rejected"
        for c in (first, second, third):
            await c.close()

    asyncio.run(scenario())
    records = [{k: v for k, v in r.items() if k != "time"} for r in server.records()]
    assert {"level": "INFO", "msg": "", "category": "SECURITY", "event": "login", "method": "local",
            "user": "admin", "host": "127.0.0.1"} in records
    assert {"level": "INFO", "msg": "", "category": "SECURITY", "event": "logout", "user": "admin",
            "host": "127.0.0.1"} in records


def test_refused_logins_and_no_secret_in_the_logs(server):
    async def scenario():
        c = await Console.open()
        assert await c.ask("authenticate", username="admin", password="not-the-password") == \
            {"message_id": 1, "status": "rejected"}
        assert await c.ask("authenticate", username=" ", password="x") == \
            {"message": "Username empty", "message_id": 2, "status": "error"}
        assert await c.ask("authenticate", username="admin", password="   ") == \
            {"message": "Password empty", "message_id": 3, "status": "error"}
        assert (await c.ask("check-strength", string="abc"))["status"] == "rejected"
        await c.close()

    asyncio.run(scenario())
    records = [{k: v for k, v in r.items() if k != "time"} for r in server.records()]
    assert {"level": "ERROR", "msg": "", "category": "SECURITY", "event": "login", "method": "local",
            "user": "admin", "host": "127.0.0.1"} in records
    logs = server.logs()
    for secret in ("not-the-password", hashlib.sha256(b"not-the-password").hexdigest(), server.password,
                   hashlib.sha256(server.password.encode()).hexdigest()):
        assert secret not in logs


def test_check_strength_values(server):
    async def scenario():
        c = await Console.open()
        assert (await c.ask("authenticate", username="admin", password=server.password))["status"] == "success"
        for text, score in (("", 0), ("aaaa", 0), ("ab", 2), ("abcd", 8), ("abcdefgh", 24), ("äb", 3)):
            assert await c.ask("check-strength", string=text) == \
                {"data": score, "message_id": c.next_id, "status": "success"}, text
        await c.close()

    asyncio.run(scenario())


def test_key_modes_end_to_end(server):
    r = mode("--key-add=billing,s3cret-key,1")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == "I:Added API key billing"
    m = re.fullmatch(r"I: Encrypted API key string: (\S+)", lines[1])
    assert m and len(lines) == 2
    assert decrypt_key_string("billing", m.group(1)) == "s3cret-key"

    r = mode("--key-add=other,s3cret-key,1")
    assert r.returncode == 1 and "Key already exists" in r.stderr
    r = mode("--key-add=bad,k,7")
    assert r.returncode == 1 and "Invalid role" in r.stderr

    r = mode("--key-list")
    assert r.returncode == 0
    assert r.stdout == "I: List of installed API keys:\n0: billing\n"

    r = mode("--key-del=billing")
    assert r.returncode == 0 and r.stdout == "I: Deleted API key billing\n"
    assert mode("--key-list").stdout == "I: List of installed API keys:\n"
    assert "s3cret-key" not in server.logs()


def test_reset_password_mode(server):
    r = mode("--reset-password=admin")
    assert r.returncode == 0, r.stderr
    m = re.fullmatch(r"Resetting password for admin\nNew password: (\S{16})\n", r.stdout)
    assert m, r.stdout
    fresh = m.group(1)

    async def scenario():
        c = await Console.open()
        assert (await c.ask("authenticate", username="admin", password=server.password))["status"] == "rejected"
        assert (await c.ask("authenticate", username="admin", password=fresh))["status"] == "success"
        await c.close()

    asyncio.run(scenario())
    assert fresh not in server.logs()
    r = mode("--reset-password=ghost")
    assert r.returncode == 1 and "User does not exist" in r.stderr


def test_the_administration_proof(server):
    async def scenario():
        c = await Console.open()
        nonce, token = proof()
        assert (await c.ask("api_keys_list", nonce=nonce, token=token)) == \
            {"data": None, "message_id": 1, "status": "success"}
        # The same pair again, also with the nonce in capitals.
        assert (await c.ask("api_keys_list", nonce=nonce, token=token))["status"] == "rejected"
        assert (await c.ask("reset-password", nonce=nonce.upper(), token=token, username="admin"))["status"] == \
            "rejected"
        nonce, token = proof()
        assert (await c.ask("reset-password", nonce=nonce[:63], token=token, username="admin"))["status"] == \
            "rejected"
        assert (await c.ask("reset-password", nonce=nonce, token=token.upper(), username="admin"))["status"] == \
            "rejected"
        reply = await c.ask("reset-password", nonce="z" + nonce[1:], token=token, username="admin")
        assert reply["status"] == "error" and reply["message"]
        await c.close()

    asyncio.run(scenario())
    # None of the refused attempts changed the password.
    async def login():
        c = await Console.open()
        reply = await c.ask("authenticate", username="admin", password=server.password)
        await c.close()
        return reply["status"]

    assert asyncio.run(login()) == "success"


def restarted_after(db, change):
    """Starts the server once on `db` (which makes its state and the admin's
    first password), stops it, runs `change` and starts it again; returns the
    second start's (process, stdout path, stderr path) and that password."""
    proc, _, _ = start_server(db)
    wait_port("127.0.0.1", 8080, 30, proc)
    stop(proc)
    change()
    password = (STATE_DIR / "init_password").read_text().strip("\n")
    proc, out, err = start_server(db)
    wait_port("127.0.0.1", 8080, 30, proc)
    return proc, out, err, password


def test_the_idle_timeout_comes_from_the_setting_at_start(fresh_state, tmp_path):
    import sqlite3
    db = tmp_path / "vo.db"

    def no_timeout():
        with sqlite3.connect(db) as c:
            c.execute("update settings set value = '0' where name = 'session_timeout'")

    proc, _, _, password = restarted_after(db, no_timeout)
    try:

        async def scenario():
            c = await Console.open()
            reply = await c.ask("authenticate", username="admin", password=password)
            assert reply["status"] == "success"
            # With a timeout of zero minutes every session is expired at once.
            assert (await c.ask("check-strength", string="x"))["status"] == "rejected"
            assert (await c.ask("authenticate", session_id=reply["data"]["session_id"]))["status"] == "rejected"
            await c.close()

        asyncio.run(scenario())
    finally:
        stop(proc)


@pytest.mark.parametrize("damage", ["short file", "long file", "directory"])
def test_a_damaged_key_leaves_the_server_serving_and_every_proof_rejected(fresh_state, tmp_path, damage):
    key = None

    def damage_key():
        nonlocal key
        key = KEY_PATH.read_bytes()
        KEY_PATH.unlink()
        if damage == "directory":
            KEY_PATH.mkdir()
        else:
            KEY_PATH.write_bytes(key[:5] if damage == "short file" else key * 2)

    proc, out, err, password = restarted_after(tmp_path / "vo.db", damage_key)
    try:

        async def scenario():
            c = await Console.open()
            raw = os.urandom(32)
            token = hashlib.sha256(bytes(a ^ b for a, b in zip(key, raw))).hexdigest()
            replies = [await c.ask(action, nonce=raw.hex(), token=token, **members) for action, members in (
                ("api_keys_list", {}), ("api_key_add", {"name": "one"}), ("api_key_del", {"name": "one"}),
                ("reset-password", {"username": "admin"}))]
            assert (await c.ask("authenticate", username="admin", password=password))["status"] == "success"
            await c.close()
            return replies

        assert [r["status"] for r in asyncio.run(scenario())] == ["rejected"] * 4
        assert proc.poll() is None
        records = [json.loads(line) for line in out.read_text().splitlines() if line.startswith("{")]
        errors = [r for r in records if r["level"] == "ERROR"]
        assert len(errors) == 1 and errors[0]["msg"] == "cannot read the administration key", records
        assert key.hex() not in out.read_text() + err.read_text()
    finally:
        stop(proc)
    # The damaged file is left for the administrator, not replaced.
    assert KEY_PATH.is_dir() if damage == "directory" else len(KEY_PATH.read_bytes()) in (5, 64)
