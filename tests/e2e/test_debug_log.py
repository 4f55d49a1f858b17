"""The server's debug lines with the debug option: frames of any depth are
masked without ending the process, a frame that is not JSON is reported by
what failed and where, never by its text, and every secret member is masked."""
import asyncio
import json

import pytest
import websockets

from cli_support import start_server, stop
from conftest import STATE_DIR, wait_port

URL = "ws://127.0.0.1:8080/"


@pytest.fixture
def server(fresh_state, tmp_path):
    proc, out, err = start_server(tmp_path / "vo.db", args=["-d"])
    wait_port("127.0.0.1", 8080, 30, proc)
    server = type("S", (), {})()
    server.proc = proc
    server.password = (STATE_DIR / "init_password").read_text().strip("\n")
    server.logs = lambda: out.read_text() + err.read_text()
    yield server
    stop(proc)


async def send_all(frames, replies, timeout=10, password=None):
    """Sends the frames on one connection (logged in first with `password`);
    returns the first `replies` replies."""
    async with websockets.connect(URL, max_size=None) as ws:
        json.loads(await ws.recv())  # the greeting
        if password:
            await ws.send(json.dumps({"action": "authenticate", "message_id": 0, "username": "admin",
                                      "password": password}))
            assert json.loads(await asyncio.wait_for(ws.recv(), timeout))["status"] == "success"
        for frame in frames:
            await ws.send(frame)
        return [json.loads(await asyncio.wait_for(ws.recv(), timeout)) for _ in range(replies)]


@pytest.mark.parametrize("depth", [10_000, 100_000, 1_000_000])
def test_a_deeply_nested_frame_is_answered_and_the_server_goes_on(server, depth):
    # Logged in: a frame past 64 KiB closes a connection without a session.
    frame = '{"action":"x","message_id":1,"x":' + "[" * depth + "]" * depth + "}"
    replies = asyncio.run(send_all([frame, '{"action":"x","message_id":2}'], 2, timeout=120,
                                   password=server.password))
    assert replies == [{"message": "Unhandled request", "message_id": i, "status": "error"} for i in (1, 2)]
    assert server.proc.poll() is None
    assert asyncio.run(send_all(['{"action":"x","message_id":3}'], 1))[0]["message_id"] == 3
    assert "ws.reader(" in server.logs()


# Frames that are not JSON, each carrying a secret in one member.
MALFORMED = {
    "truncated value": '{"action":"x","message_id":1,"%s":"%s',
    "bad escape": '{"action":"x","message_id":1,"%s":"%s\\q"}',
    "raw control character": '{"action":"x","message_id":1,"%s":"%s\x01"}',
    "garbage after the object": '{"action":"x","message_id":1,"%s":"%s"}x',
}


def test_a_malformed_frame_is_logged_by_what_failed_and_where_never_its_text(server):
    frames, secrets = [], []
    for form, template in MALFORMED.items():
        for member in ("password", "session_id", "token"):
            secret = "S3cr3t-%s-%s" % (form.replace(" ", "-"), member)
            frames.append(template % (member, secret))
            secrets.append(secret)
    replies = asyncio.run(send_all(frames + ['{"action":"x","message_id":7}'], 1))
    assert replies == [{"message": "Unhandled request", "message_id": 7, "status": "error"}]
    logs = server.logs()
    for secret in secrets:
        assert secret not in logs
    errors = [line for line in logs.splitlines() if "Error processing message:" in line]
    assert len(errors) == len(frames)
    for line in errors:
        assert "invalid JSON at byte " in line and "last read" not in line, line


def test_the_text_of_check_strength_is_masked(server):
    async def scenario():
        async with websockets.connect(URL) as ws:
            await ws.recv()
            await ws.send(json.dumps({"action": "authenticate", "message_id": 1, "username": "admin",
                                      "password": server.password}))
            assert json.loads(await ws.recv())["status"] == "success"
            await ws.send(json.dumps({"action": "check-strength", "message_id": 2,
                                      "string": "Candidate-S3cr3t-Passw0rd"}))
            return json.loads(await ws.recv())

    reply = asyncio.run(scenario())
    assert reply["status"] == "success"
    logs = server.logs()
    assert '"string":"********"' in logs
    assert "Candidate-S3cr3t-Passw0rd" not in logs
