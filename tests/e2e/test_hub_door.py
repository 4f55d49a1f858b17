"""The tenants' listener (the bridge's address, port 8081, which every tenant
container reaches) against a flood, on the real executable: a body past 1 MiB
gets 413 from its header, frames stay at 64 KiB after a login, one address
holds at most 32 connections without a login, requests that never finish and
console connections that never log in are closed after 30 s on both listeners
(a kept-alive connection idle that long only on the bridge's; on 127.0.0.1 it
serves its next request),
and repeated failed logins from one address are slowed without a thread
waiting, while a right password from another address is not."""
import asyncio
import json
import os
import socket
import struct
import threading
import time

import websockets

from conftest import STATE_DIR, wait_port

LOOPBACK = ("127.0.0.1", 8080)
BRIDGE = ("10.199.0.1", 8081)
# The bridge's own address is no tenant's: its connections and logins count
# under the key every such address of the bridge shares.
NO_TENANTS = "bridge addresses of no tenant"
PER_ADDRESS = 32
TIME_OUT = 30


def door_server(server_factory):
    """The server once both listeners take connections: the bridge's opens
    after the loopback one."""
    server = server_factory()
    wait_port(*BRIDGE, proc=server.proc)
    return server


def password():
    return (STATE_DIR / "init_password").read_text().strip("\n")


def response(s, timeout=10):
    """(status, body) of the one response on the socket."""
    s.settimeout(timeout)
    data = b""
    while True:
        head, sep, rest = data.partition(b"\r\n\r\n")
        if sep:
            length = [int(line.split(b":", 1)[1]) for line in head.split(b"\r\n")
                      if line.lower().startswith(b"content-length:")]
            if length and len(rest) >= length[0]:
                return int(head.split(b" ", 2)[1]), rest[:length[0]]
        chunk = s.recv(65536)
        if not chunk:
            raise ConnectionError("closed before the response: %r" % data[:200])
        data += chunk


def post(addr, body, extra=b""):
    with socket.create_connection(addr, timeout=10) as s:
        s.sendall(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n%s\r\n" % (len(body), extra) + body)
        return response(s)


def padded(size):
    head, tail = b'{"action":"version","pad":"', b'"}'
    return head + b"x" * (size - len(head) - len(tail)) + tail


def ws_url(addr):
    return "ws://%s:%d/" % addr


async def console(addr, login=True):
    ws = await websockets.connect(ws_url(addr), max_size=None, ping_interval=None, close_timeout=2)
    assert "version" in json.loads(await ws.recv())
    if login:
        await ws.send(json.dumps({"action": "authenticate", "message_id": 1, "username": "admin",
                                  "password": password()}))
        reply = json.loads(await asyncio.wait_for(ws.recv(), 30))
        assert reply["status"] == "success", reply
    return ws


async def ping(ws, message_id, timeout=10):
    await ws.send(json.dumps({"action": "ping", "message_id": message_id}))
    return json.loads(await asyncio.wait_for(ws.recv(), timeout))


def unmasked_frame(payload):
    """A client frame under the all-zero mask, which leaves the payload as it is."""
    n = len(payload)
    size = bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + struct.pack(">H", n) if n < 65536 else \
        bytes([0x80 | 127]) + struct.pack(">Q", n)
    return bytes([0x81]) + size + bytes(4) + payload


def closed_by_server(s, timeout):
    """Whether the server ends the connection within `timeout` seconds."""
    s.settimeout(timeout)
    try:
        while True:
            if not s.recv(65536):
                return True
    except socket.timeout:
        return False
    except ConnectionResetError:
        return True


def test_the_bridge_refuses_bodies_past_1_mib_and_frames_past_64_kib_after_login(server_factory):
    server = door_server(server_factory)
    limit = 1 << 20
    # Refused from the header alone: no byte of the body is sent.
    with socket.create_connection(BRIDGE, timeout=10) as s:
        s.sendall(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % (limit + 1))
        started = time.monotonic()
        status, _ = response(s)
        assert status == 413 and time.monotonic() - started < 5
    # A chunked body, once it grows past the limit.
    with socket.create_connection(BRIDGE, timeout=10) as s:
        s.sendall(b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n")
        chunk = b"%x\r\n%s\r\n" % (64 << 10, b"x" * (64 << 10))
        try:
            for _ in range(limit // (64 << 10) + 1):
                s.sendall(chunk)
        except (BrokenPipeError, ConnectionResetError):
            pass
        assert response(s)[0] == 413
    # A body of exactly the limit is answered; the local listener keeps its
    # large limit.
    assert post(BRIDGE, padded(limit)) == (200, b'{"apiversion":2}')
    assert post(LOOPBACK, padded(4 * limit)) == (200, b'{"apiversion":2}')

    async def frames():
        # After the login the bridge's frames stay at 64 KiB; the local listener's do not.
        bridge = await console(BRIDGE)
        pad = json.dumps({"action": "ping", "message_id": 2, "pad": "x" * (64 << 10)})
        await bridge.send(pad)
        try:
            reply = await asyncio.wait_for(bridge.recv(), 10)
            assert False, reply
        except websockets.exceptions.ConnectionClosed as e:
            assert e.rcvd is not None and e.rcvd.code == 1009, e
        local = await console(LOOPBACK)
        await local.send(pad)
        reply = json.loads(await asyncio.wait_for(local.recv(), 10))
        assert (reply["message_id"], reply["status"]) == (2, "success"), reply
        await local.close()

    asyncio.run(frames())
    assert server.proc.poll() is None


def test_one_address_holds_at_most_32_connections_without_a_login_on_the_bridge(server_factory):
    server = door_server(server_factory)

    async def scenario():
        # A logged-in console connection holds no place.
        logged_in = await console(BRIDGE)
        held = [socket.create_connection(BRIDGE, timeout=10) for _ in range(PER_ADDRESS)]
        try:
            # Each of them is served ...
            held[-1].sendall(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\n{\"action\":\"version\"}")
            assert response(held[-1]) == (200, b'{"apiversion":2}')
            # ... and the next one is closed before it is read.
            with socket.create_connection(BRIDGE, timeout=10) as extra:
                assert closed_by_server(extra, 5)
            # Other listeners and logged-in connections go on.
            assert (await ping(logged_in, 2))["status"] == "success"
            loopback = [socket.create_connection(LOOPBACK, timeout=10) for _ in range(PER_ADDRESS + 8)]
            assert not closed_by_server(loopback[-1], 0.5)
            for s in loopback:
                s.close()
            # A place given back is free again.
            held.pop().close()
            deadline = time.monotonic() + 5
            while True:
                with socket.create_connection(BRIDGE, timeout=10) as again:
                    if not closed_by_server(again, 0.5):
                        break
                assert time.monotonic() < deadline, "the place was never given back"
        finally:
            for s in held:
                s.close()
            await logged_in.close()

    asyncio.run(scenario())
    records = [json.loads(line) for line in server.stdout().splitlines() if line.startswith("{")]
    refusals = [r for r in records if r.get("level") == "WARN" and r.get("host") == NO_TENANTS]
    assert len(refusals) == 1, refusals
    assert server.proc.poll() is None


def test_requests_and_consoles_that_never_finish_or_log_in_are_closed_after_30_s(server_factory):
    server = door_server(server_factory)
    pwd = password()

    def half_header(addr):
        s = socket.create_connection(addr, timeout=10)
        s.sendall(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Le")
        return s

    def half_body(addr):
        s = socket.create_connection(addr, timeout=10)
        s.sendall(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"action\":")
        return s

    def kept_alive(addr):
        # A whole request answered, then nothing.
        s = socket.create_connection(addr, timeout=10)
        s.sendall(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\n{\"action\":\"version\"}")
        assert response(s)[0] == 200
        return s

    def upgraded(addr, login):
        s = socket.create_connection(addr, timeout=10)
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
        data = b""
        while b"\r\n\r\n" not in data:
            data += s.recv(4096)
        assert data.startswith(b"HTTP/1.1 101"), data
        if login:
            payload = json.dumps({"action": "authenticate", "message_id": 1, "username": "admin",
                                  "password": pwd}).encode()
            s.sendall(unmasked_frame(payload))
            deadline = time.monotonic() + 20
            while b'"status":"success"' not in data:
                assert time.monotonic() < deadline, data
                data += s.recv(4096)
        return s

    kinds = {"half header": half_header, "half body": half_body, "kept alive": kept_alive,
             "console without login": lambda addr: upgraded(addr, False)}
    doomed = [(name, addr, make(addr)) for name, make in kinds.items() for addr in (LOOPBACK, BRIDGE)
              if (name, addr) != ("kept alive", LOOPBACK)]
    kept = [upgraded(addr, True) for addr in (LOOPBACK, BRIDGE)]
    # The local listener counts a request's time from its first byte: a
    # kept-alive connection idle past it is still open.
    idle_local = kept_alive(LOOPBACK)
    started = time.monotonic()
    ended = {}

    def watch(name, addr, s):
        if closed_by_server(s, TIME_OUT + 10):
            ended[(name, addr)] = time.monotonic() - started

    threads = [threading.Thread(target=watch, args=d) for d in doomed]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for name, addr, s in doomed:
        s.close()
    assert sorted(ended) == sorted((name, addr) for name, addr, _ in doomed), ended
    assert all(TIME_OUT - 2 <= took <= TIME_OUT + 5 for took in ended.values()), ended
    # The logged-in connections have no idle limit.
    for s in kept:
        assert not closed_by_server(s, 0.2)
        s.close()
    # Idle for more than the request time, then served.
    time.sleep(max(0.0, started + TIME_OUT + 2 - time.monotonic()))
    idle_local.sendall(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 20\r\n\r\n{\"action\":\"version\"}")
    assert response(idle_local) == (200, b'{"apiversion":2}')
    idle_local.close()
    assert server.proc.poll() is None


def thread_count(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(next(line for line in f if line.startswith("Threads:")).split()[1])


def test_repeated_failed_logins_from_one_address_are_slowed_and_others_are_not(server_factory):
    server = door_server(server_factory)
    pwd = password()

    async def attempt(addr, secret, forwarded=None):
        ws = await websockets.connect(ws_url(addr), ping_interval=None, close_timeout=2,
                                      extra_headers={"X-Forwarded-For": forwarded} if forwarded else {})
        try:
            assert "version" in json.loads(await ws.recv())
            started = time.monotonic()
            await ws.send(json.dumps({"action": "authenticate", "message_id": 1, "username": "admin",
                                      "password": secret}))
            reply = json.loads(await asyncio.wait_for(ws.recv(), 60))
            return reply, time.monotonic() - started
        finally:
            await ws.close()

    rejected = {"message_id": 1, "status": "rejected"}

    async def scenario():
        # Five failures are free; then each further attempt waits, longer
        # after each failure.
        for _ in range(5):
            reply, took = await attempt(BRIDGE, "wrong")
            assert reply == rejected and took < 1, (reply, took)
        waits = []
        for _ in range(3):
            reply, took = await attempt(BRIDGE, "wrong")
            assert reply == rejected
            waits.append(took)
        assert 0.45 < waits[0] and waits[0] * 1.7 < waits[1] and waits[1] * 1.7 < waits[2] < 3, waits
        # The right password from another address is not slowed.
        reply, took = await attempt(LOOPBACK, pwd)
        assert reply["status"] == "success" and took < 0.4, (reply, took)
        # A client behind the front web server is known by its forwarded
        # address. Its attempts sent at once take turns, and none holds a
        # thread while it waits.
        client = "192.0.2.7"
        for _ in range(5):
            assert (await attempt(LOOPBACK, "wrong", client))[0] == rejected
        conns = []
        for _ in range(16):
            ws = await websockets.connect(ws_url(LOOPBACK), ping_interval=None, close_timeout=1,
                                          extra_headers={"X-Forwarded-For": client})
            assert "version" in json.loads(await ws.recv())
            conns.append(ws)
        # A request answered at once on every connection, sent at once: the
        # pool grows to what a burst of 16 takes on this machine (a slow one
        # runs more of them side by side), and its idle threads stay.
        for ws in conns:
            await ws.send(json.dumps({"action": "containers", "message_id": 0}))
        for ws in conns:
            json.loads(await asyncio.wait_for(ws.recv(), 30))
        before = thread_count(server.proc.pid)
        started = time.monotonic()
        for ws in conns:
            await ws.send(json.dumps({"action": "authenticate", "message_id": 1, "username": "admin",
                                      "password": "wrong"}))

        async def reply_time(ws):
            assert json.loads(await asyncio.wait_for(ws.recv(), 30)) == rejected
            return time.monotonic() - started

        replies = [asyncio.create_task(reply_time(ws)) for ws in conns]
        await asyncio.sleep(1.0)
        during = thread_count(server.proc.pid)
        assert during <= before + 8, (before, during)
        # The first four turns: 0.5 s apart. The others are dropped with their connections.
        done, waiting = await asyncio.wait(replies, timeout=started + 2.25 - time.monotonic())
        took = sorted(t.result() for t in done)
        for t in waiting:
            t.cancel()
        for ws in conns:
            await ws.close()
        assert len(took) == 4 and took[0] > 0.4 and all(b - a > 0.3 for a, b in zip(took, took[1:])), took

    asyncio.run(scenario())

    # The API's logins from the same address wait too, and keep their reply.
    started = time.monotonic()
    status, body = post(BRIDGE, json.dumps({"action": "authenticate", "key": "no such key"}).encode())
    assert (status, json.loads(body)) == (200, {"status": "error", "error": "Authentication failed."})
    assert time.monotonic() - started > 3
    status, body = post(LOOPBACK, json.dumps({"action": "authenticate", "username": "admin",
                                              "password": pwd}).encode())
    assert json.loads(body)["status"] == "success"
    assert server.proc.poll() is None
