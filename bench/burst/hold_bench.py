"""The server's peak resident size while consoles hold what they may, each
figure against the idle figure of the same run.

Run by bench/burst/run-inside against the real executable on 127.0.0.1:8080,
on its own fresh server. A System Owner first stores one whitelist service
named with 1 MB, so that "whitelist-services" answers about 1 MB. Then, each
with the peak (VmHWM) reset through /proc/PID/clear_refs and VmRSS sampled
every 5 ms: 1,000 consoles logged in and left idle (opened 50 at a time,
held together for a few seconds); then four logged-in consoles that never
read, each sending REQUESTS "whitelist-services" requests (about REQUESTS MB
of replies each if they all ran), sampled until the server has closed them
(30 s after their sockets stopped taking bytes) or for at most 90 s.
"""
import asyncio
import json
import os
import socket
import time

import burst_support
from proc_status import Peak, arguments, print_peaks, status_kib

LOOPBACK = ("127.0.0.1", 8080)


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


async def never_reading(password, requests):
    """A logged-in console with a small receive buffer that sends `requests`
    requests for a large reply and reads nothing after its login."""
    c = burst_support.RawConsole()
    raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 << 10)
    raw.connect(LOOPBACK)
    c.reader, c.writer = await asyncio.open_connection(sock=raw)
    c.writer.write(b"GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
    await asyncio.wait_for(c.reader.readuntil(b"\r\n\r\n"), 30)
    await c.read(30)
    await c.send(json.dumps({"action": "authenticate", "message_id": 1, "username": "admin",
                             "password": password}).encode())
    assert json.loads(await c.read(60))["status"] == "success"
    for i in range(requests):
        await asyncio.wait_for(c.send(json.dumps({"action": "whitelist-services", "message_id": 10 + i}).encode()),
                               30)
    return c


async def main(args):
    password = open(args.password_file).read().strip("\n")
    admin, reply = await burst_support.login(password)
    assert reply["status"] == "success", reply
    stored = await burst_support.ask(admin, {"action": "update-whitelist-services", "message_id": 2,
                                             "services": [{"name": "x" * 1_000_000, "internal_port": 5060}]})
    assert stored["status"] == "success", stored
    await asyncio.sleep(args.idle_seconds)
    idle = status_kib(args.pid, "VmRSS")
    rows = []

    peak = Peak(args.pid)
    gate = asyncio.Semaphore(50)

    async def one():
        async with gate:
            return await burst_support.login(password, timeout=120)

    start = time.monotonic()
    held = await asyncio.wait_for(asyncio.gather(*[one() for _ in range(args.consoles)]), 300)
    took = time.monotonic() - start
    assert all(r["status"] == "success" for _, r in held)
    await asyncio.sleep(3)
    during = status_kib(args.pid, "VmRSS")
    await asyncio.gather(*[ws.close() for ws, _ in held], return_exceptions=True)
    rows.append((f"{args.consoles} logged-in idle consoles", peak.stop(), during,
                 f"logged in in {took:.1f} s"))
    await asyncio.sleep(2)

    before = descriptors(args.pid)
    peak = Peak(args.pid)
    start = time.monotonic()
    sinks = await asyncio.gather(*[never_reading(password, args.requests) for _ in range(args.sinks)])
    with_sinks = descriptors(args.pid)
    closed_after = None
    while time.monotonic() - start < 90:
        await asyncio.sleep(0.5)
        if descriptors(args.pid) <= with_sinks - args.sinks:
            closed_after = time.monotonic() - start
            break
    during = status_kib(args.pid, "VmRSS")
    pong = await burst_support.ask(admin, {"action": "ping", "message_id": 3}, timeout=30)
    for c in sinks:
        await c.close()
    outcome = (f"closed after {closed_after:.1f} s" if closed_after else "still open after 90 s") + \
        f", another console's ping {pong['status']}, descriptors {before} before"
    rows.append((f"{args.sinks} consoles that never read, {args.requests} x 1 MB asked", peak.stop(), during,
                 outcome))
    await admin.close()

    print_peaks("hold", "held", idle, rows)


if __name__ == "__main__":
    p = arguments()
    p.add_argument("--consoles", type=int, default=1000)
    p.add_argument("--sinks", type=int, default=4)
    p.add_argument("--requests", type=int, default=300)
    asyncio.run(main(p.parse_args()))
