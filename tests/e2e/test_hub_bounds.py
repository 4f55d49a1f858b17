"""What one tenant address and one connection may hold on the real
executable: 2,000 logged-in consoles from one address on the bridge listener
(64 are kept, the rest closed at once; the loopback listener and the System
Owner's requests go on, and the server's descriptors stay bounded), and a
logged-in console that never reads while it asks for replies of about 1 MB
again and again (its requests pause once 8 MiB are unwritten, the server's
resident size stays within a few times that, and the connection is closed
once nothing moved for 30 s)."""
import asyncio
import json
import os
import resource
import socket
import time

import websockets

from burst_support import RawConsole
from conftest import wait_port
from test_hub_door import BRIDGE, LOOPBACK, NO_TENANTS, console, door_server, password, ping, ws_url
from test_hub_limits import open_descriptors

PER_ADDRESS = 64
CONSOLES = 2000
UNWRITTEN = 8 << 20


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(next(line for line in f if line.startswith("VmRSS:")).split()[1])


def test_one_address_holds_at_most_64_logged_in_consoles_on_the_bridge(server_factory):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < min(hard, 8192):
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
    server = door_server(server_factory)
    pwd = password()
    before = open_descriptors(server.proc.pid)

    async def one(gate):
        async with gate:
            try:
                ws = await websockets.connect(ws_url(BRIDGE), ping_interval=None, close_timeout=1, open_timeout=30)
            except (OSError, asyncio.TimeoutError, websockets.exceptions.WebSocketException):
                return None
            try:
                assert "version" in json.loads(await asyncio.wait_for(ws.recv(), 30))
                await ws.send(json.dumps({"action": "authenticate", "message_id": 1, "username": "admin",
                                          "password": pwd}))
                reply = json.loads(await asyncio.wait_for(ws.recv(), 60))
                assert reply["status"] == "success", reply
                return ws
            except websockets.exceptions.ConnectionClosed:
                return None

    async def scenario():
        # A few at a time, so that none is refused only for being without a
        # login yet: the bound on those is 32.
        gate = asyncio.Semaphore(16)
        results = await asyncio.wait_for(asyncio.gather(*[one(gate) for _ in range(CONSOLES)]), 600)
        kept = [ws for ws in results if ws is not None]
        try:
            held = open_descriptors(server.proc.pid)
            # The kept ones are served; the loopback listener and a System
            # Owner there go on.
            assert (await ping(kept[0], 2))["status"] == "success"
            local = await console(LOOPBACK)
            assert (await ping(local, 3))["status"] == "success"
            await local.send(json.dumps({"action": "update-whitelist-services", "message_id": 4,
                                         "services": [{"name": "SIP", "internal_port": 5060}]}))
            assert json.loads(await asyncio.wait_for(local.recv(), 30))["status"] == "success"
            await local.close()
            return len(kept), held
        finally:
            await asyncio.gather(*[ws.close() for ws in kept], return_exceptions=True)

    kept, held = asyncio.run(scenario())
    assert kept == PER_ADDRESS
    assert held - before < PER_ADDRESS + 16, (before, held)
    records = [json.loads(line) for line in server.stdout().splitlines() if line.startswith("{")]
    refusals = [r for r in records if r.get("level") == "WARN" and r.get("host") == NO_TENANTS]
    assert [r["msg"] for r in refusals] == ["too many connections from one address; refusing more"], refusals
    assert server.proc.poll() is None


def test_a_console_that_never_reads_holds_a_bounded_size_and_is_closed_once_nothing_moves(server_factory):
    # The sanitizer gives freed memory back at once, so the resident size
    # shows what is held, not its quarantine.
    asan = ":".join(o for o in (os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=0",
                                "thread_local_quarantine_size_kb=0") if o)
    server = server_factory(env={"ASAN_OPTIONS": asan})
    wait_port(*BRIDGE, proc=server.proc)
    pwd = password()
    pid = server.proc.pid

    async def scenario():
        # One service named with 1 MB: its list is a reply of about 1 MB.
        admin = await console(LOOPBACK)
        await admin.send(json.dumps({"action": "update-whitelist-services", "message_id": 2,
                                     "services": [{"name": "x" * 1_000_000, "internal_port": 5060}]}))
        assert json.loads(await asyncio.wait_for(admin.recv(), 30))["status"] == "success"
        idle = rss_kib(pid)
        # Logged in, then never read: its socket takes little.
        sink = RawConsole()
        raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 << 10)
        raw.connect(LOOPBACK)
        sink.reader, sink.writer = await asyncio.open_connection(sock=raw)
        sink.writer.write(b"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
        assert (await asyncio.wait_for(sink.reader.readuntil(b"\r\n\r\n"), 10)).startswith(b"HTTP/1.1 101")
        await sink.read(10)
        await sink.send(json.dumps({"action": "authenticate", "message_id": 1, "username": "admin",
                                    "password": pwd}).encode())
        assert json.loads(await sink.read(30))["status"] == "success"
        with_sink = open_descriptors(pid)
        # 300 requests: about 300 MB of replies if they all ran.
        started = time.monotonic()
        peak = idle
        for i in range(300):
            await sink.send(json.dumps({"action": "whitelist-services", "message_id": 10 + i}).encode())
            peak = max(peak, rss_kib(pid))
        for _ in range(100):
            await asyncio.sleep(0.1)
            peak = max(peak, rss_kib(pid))
        # The other console is served meanwhile.
        assert (await ping(admin, 3))["status"] == "success"
        # Closed once nothing moved for 30 s: what it holds unread then ends.
        closed = None
        while time.monotonic() - started < 75:
            await asyncio.sleep(0.5)
            peak = max(peak, rss_kib(pid))
            if open_descriptors(pid) < with_sink:
                closed = time.monotonic() - started
                break
        await sink.close()
        await admin.close()
        return idle, peak, closed

    idle, peak, closed = asyncio.run(scenario())
    # A few times the bound: what is unwritten, the replies being made, and
    # the allocator's slack (the debug build's sanitizer adds its own).
    assert (peak - idle) * 1024 < 8 * UNWRITTEN, (idle, peak)
    assert closed is not None and 25 < closed < 75, closed
    assert server.proc.poll() is None
