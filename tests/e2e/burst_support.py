"""Bursts against the real server on 127.0.0.1:8080, for the end-to-end test
that it keeps serving (test_bounded_resources.py) and for the benchmark that
measures it meanwhile (bench/burst): many simultaneous logins, several
simultaneous frames of the largest size the hub accepts from logged-in
connections, frames past the smaller limit of connections without a login,
and a connection that keeps sending "ping" while they run. Every loop is bounded in count and time.
"""
import asyncio
import base64
import json
import os
import time

import websockets

URL = "ws://127.0.0.1:8080/"
LARGEST_FRAME = 64 * 1024 * 1024


async def connect(timeout=120):
    ws = await websockets.connect(URL, max_size=None, open_timeout=timeout, close_timeout=5,
                                  ping_interval=None)
    greeting = json.loads(await asyncio.wait_for(ws.recv(), timeout))
    assert "version" in greeting, greeting
    return ws


async def ask(ws, frame, timeout=120):
    """Sends one request and returns its reply (pushes are skipped)."""
    await ws.send(frame if isinstance(frame, str) else json.dumps(frame))
    wanted = json.loads(frame)["message_id"] if isinstance(frame, str) else frame["message_id"]
    deadline = time.monotonic() + timeout
    while True:
        reply = json.loads(await asyncio.wait_for(ws.recv(), max(0.1, deadline - time.monotonic())))
        if reply.get("message_id") == wanted:
            return reply


async def login(password, timeout=120):
    ws = await connect(timeout)
    reply = await ask(ws, {"action": "authenticate", "message_id": 1, "username": "admin", "password": password},
                      timeout)
    return ws, reply


async def login_burst(password, count, timeout=180):
    """`count` connections opened and logged in at once; the replies' statuses.
    Every connection is closed before it returns."""
    async def one():
        ws, reply = await login(password, timeout)
        return ws, reply["status"]

    results = await asyncio.wait_for(asyncio.gather(*[one() for _ in range(count)], return_exceptions=True),
                                     timeout)
    statuses = []
    for r in results:
        if isinstance(r, BaseException):
            statuses.append(f"failed: {r!r}")
        else:
            statuses.append(r[1])
    await asyncio.gather(*[r[0].close() for r in results if not isinstance(r, BaseException)],
                         return_exceptions=True)
    return statuses


def largest_ping():
    """A "ping" request of exactly LARGEST_FRAME bytes."""
    head, tail = b'{"action":"ping","message_id":1,"pad":"', b'"}'
    return head + b"x" * (LARGEST_FRAME - len(head) - len(tail)) + tail


class ClosedByServer(ConnectionError):
    pass


class RawConsole:
    """A console connection spoken by hand, for frames too large for the
    websockets client: it masks every frame in Python (seconds per 64 MiB),
    where this one sends its frames under the all-zero mask, which leaves the
    payload as it is."""

    @classmethod
    async def open(cls, timeout):
        self = cls()
        self.reader, self.writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", 8080), timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        self.writer.write(("GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
                           % key).encode())
        head = await asyncio.wait_for(self.reader.readuntil(b"\r\n\r\n"), timeout)
        assert head.startswith(b"HTTP/1.1 101"), head
        greeting = json.loads(await self.read(timeout))
        assert "version" in greeting, greeting
        return self

    async def read(self, timeout):
        """The payload of the next text frame (the server sends them whole and unmasked)."""
        async def frame():
            b0, b1 = await self.reader.readexactly(2)
            n = b1 & 0x7F
            if n == 126:
                n = int.from_bytes(await self.reader.readexactly(2), "big")
            elif n == 127:
                n = int.from_bytes(await self.reader.readexactly(8), "big")
            return b0 & 0x0F, await self.reader.readexactly(n)

        while True:
            opcode, payload = await asyncio.wait_for(frame(), timeout)
            if opcode == 1:
                return payload.decode()
            if opcode == 8:
                self.close_code = int.from_bytes(payload[:2], "big") if len(payload) >= 2 else None
                raise ClosedByServer("closed by the server")

    async def send(self, payload):
        n = len(payload)
        size = bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + n.to_bytes(2, "big") if n < 65536 else \
            bytes([0x80 | 127]) + n.to_bytes(8, "big")
        self.writer.write(bytes([0x81]) + size + bytes(4))
        self.writer.write(payload)
        await self.writer.drain()

    async def close(self):
        self.writer.close()
        try:
            await asyncio.wait_for(self.writer.wait_closed(), 5)
        except (OSError, asyncio.TimeoutError):
            pass


async def largest_frames(count, password, timeout=600):
    """`count` connections, each logged in, sending one ping of the largest
    size at once; the replies (or what failed)."""
    frame = largest_ping()

    async def one():
        c = await RawConsole.open(timeout)
        try:
            await c.send(json.dumps({"action": "authenticate", "message_id": 0, "username": "admin",
                                     "password": password}).encode())
            reply = json.loads(await c.read(timeout))
            if reply.get("status") != "success":
                return {"login": reply}
            await c.send(frame)
            return json.loads(await c.read(timeout))
        finally:
            await c.close()

    results = await asyncio.wait_for(asyncio.gather(*[one() for _ in range(count)], return_exceptions=True),
                                     timeout)
    return [r if not isinstance(r, BaseException) else {"failed": repr(r)} for r in results]


async def frames_before_login(count, size, timeout=60):
    """`count` connections, none logged in, each sending one ping of `size`
    bytes at once: the close code each gets (None: a reply came instead; a
    text: the connection ended without a close frame)."""
    head = b'{"action":"ping","message_id":1,"pad":"'
    frame = head + b"x" * (size - len(head) - 2) + b'"}'

    async def one():
        c = await RawConsole.open(timeout)
        try:
            try:
                await c.send(frame)
            except ConnectionError:
                pass  # closed while the frame was still going out: its close frame may be read yet
            try:
                await c.read(timeout)
                return None
            except ClosedByServer:
                return c.close_code
            except (ConnectionError, asyncio.IncompleteReadError) as e:
                return repr(e)
        finally:
            await c.close()

    return await asyncio.wait_for(asyncio.gather(*[one() for _ in range(count)]), timeout)


class Pinger:
    """A logged-in connection that sends "ping" one after the other until
    stopped (at most `limit` pings), recording each round trip in seconds."""

    def __init__(self, ws, limit=100000, pause=0.02):
        self.ws, self.limit, self.pause = ws, limit, pause
        self.latencies, self.failures = [], []
        self._stop = asyncio.Event()
        self._task = None

    def start(self):
        self._task = asyncio.create_task(self._run())
        return self

    async def _run(self):
        for i in range(self.limit):
            if self._stop.is_set():
                return
            start = time.monotonic()
            try:
                reply = await ask(self.ws, {"action": "ping", "message_id": 1000 + i}, timeout=60)
                if reply.get("status") != "success":
                    self.failures.append(reply)
            except Exception as e:  # noqa: BLE001 - the failure is the finding
                self.failures.append(repr(e))
                return
            self.latencies.append(time.monotonic() - start)
            await asyncio.sleep(self.pause)

    async def stop(self):
        self._stop.set()
        await asyncio.wait_for(self._task, 120)
        return self.latencies
