"""The real server when it runs out of file descriptors: accepting fails for a
while, the server says so once, keeps serving the connections it has, and
accepts again once descriptors are free."""
import asyncio
import json
import os
import re
import socket
import subprocess
import time

import websockets

URL = "ws://127.0.0.1:8080/"
SANITIZER_MARKS = ("runtime error", "AddressSanitizer", "LeakSanitizer", "UndefinedBehaviorSanitizer")


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def accept_failures(stdout):
    records = [json.loads(line) for line in stdout.splitlines() if line.startswith("{")]
    return [r for r in records if r.get("level") == "ERROR" and "listener" in r]


async def ping(ws, message_id):
    await ws.send(json.dumps({"action": "ping", "message_id": message_id}))
    reply = json.loads(await asyncio.wait_for(ws.recv(), 10))
    assert reply["message_id"] == message_id


def test_out_of_descriptors_the_server_keeps_serving_and_accepts_again(server_factory):
    # The sanitisers' own check of an object's dynamic type needs a free
    # descriptor (it probes memory through a pipe): one made for the first time
    # while none is free reports a false "invalid vptr" and ends the sanitised
    # server. So the limit comes only once the server does nothing but what
    # this test asks: the scan at start-up (which works on whatever LXD holds
    # from other tests) has ended, and the next one is an hour away.
    server = server_factory(args=["-d", "--scan=1h"])
    pid = server.proc.pid
    deadline = time.time() + 60
    while not re.search(r"Container scan completed|Error while scanning containers", server.stderr()):
        assert server.proc.poll() is None and time.time() < deadline, "the scan at start-up never ended"
        time.sleep(0.05)

    async def scenario():
        kept = await websockets.connect(URL)
        json.loads(await kept.recv())
        # A few descriptors above what the server holds now, then many more
        # idle connections than that allows.
        limit = open_descriptors(pid) + 8
        subprocess.run(["prlimit", "--pid", str(pid), f"--nofile={limit}:{limit}"], check=True)
        idle = [socket.create_connection(("127.0.0.1", 8080), timeout=5) for _ in range(60)]
        deadline = time.time() + 10
        while not accept_failures(server.stdout()) and time.time() < deadline:
            await asyncio.sleep(0.1)
        assert open_descriptors(pid) <= limit
        # The connection it has is still served, while accepting fails.
        for i in range(1, 4):
            await ping(kept, i)
            await asyncio.sleep(0.3)
        assert server.proc.poll() is None
        for s in idle:
            s.close()
        # Free descriptors again: a new connection gets its greeting.
        deadline = time.time() + 15
        while True:
            try:
                fresh = await websockets.connect(URL, open_timeout=3)
                greeting = json.loads(await asyncio.wait_for(fresh.recv(), 3))
                break
            except (OSError, asyncio.TimeoutError, websockets.exceptions.WebSocketException):
                assert time.time() < deadline, "the server never accepted again"
                await asyncio.sleep(0.2)
        assert "version" in greeting
        await ping(fresh, 7)
        await ping(kept, 8)
        await fresh.close()
        await kept.close()

    try:
        asyncio.run(scenario())
    finally:
        assert server.proc.poll() is None, (server.proc.returncode, server.stderr()[-3000:])
    # One record for the run of failures, not one per attempt: the attempts
    # ran for seconds, 50 ms to 1 s apart, and freeing the idle connections
    # let accepts and failures alternate for a moment; none of it was quiet
    # for long enough to start a new run.
    failures = accept_failures(server.stdout())
    assert len(failures) == 1, failures
    assert "Too many open files" in failures[0]["error"]
    assert not [m for m in SANITIZER_MARKS if m in server.stderr()], server.stderr()
