"""Console connections to the real server and a server on a fresh database,
for the end-to-end tests of the console's actions.

`console_server` starts the executable with the debug log on a fresh
database in the sandbox and ends it by its PID; `tenant` writes a tenant row
straight into the running server's database file (tenants come from the
store, which reads them at every request).
"""
import asyncio
import json
import re
import sqlite3
import time
import uuid

import pytest
import websockets

from cli_support import start_server, stop
from conftest import STATE_DIR, wait_port

URL = "ws://127.0.0.1:8080/"


class Console:
    """One console connection. `ask` sends a request and returns its reply;
    pushes (messages without "message_id") that arrive meanwhile are kept in
    `pushes`."""

    def __init__(self, ws):
        self.ws = ws
        self.next_id = 0
        self.pushes = []

    @classmethod
    async def open(cls):
        ws = await websockets.connect(URL, max_size=None)
        greeting = json.loads(await ws.recv())
        assert "version" in greeting
        return cls(ws)

    @classmethod
    async def login(cls, username, password):
        c = await cls.open()
        reply = await c.ask("authenticate", username=username, password=password)
        assert reply["status"] == "success", reply
        return c

    async def _next(self, timeout):
        message = json.loads(await asyncio.wait_for(self.ws.recv(), timeout))
        if "message_id" not in message:
            self.pushes.append(message)
        return message

    async def ask(self, action, timeout=60, **members):
        self.next_id += 1
        await self.ws.send(json.dumps({"action": action, "message_id": self.next_id, **members}))
        while True:
            message = await self._next(timeout)
            if message.get("message_id") == self.next_id:
                return message

    async def do(self, action, **members):
        """The reply without its message identifier."""
        reply = await self.ask(action, **members)
        reply.pop("message_id")
        return reply

    async def until_done(self, task_id, timeout=240):
        """"completed", or "failed: " and the reason of the task's "error" push."""
        while True:
            for m in self.pushes:
                if m.get("status") == "completed" and m.get("task_id") == task_id:
                    return "completed"
                if m.get("event") == "error" and m["data"]["task_id"] == task_id:
                    return "failed: " + m["data"]["reason"]
            await self._next(timeout)

    async def current(self, tid):
        """An "update-container" request that leaves the tenant as the console shows it."""
        data = (await self.ask("container", uuid=tid))["data"]
        c = data["container"]
        keys = ("uuid", "name", "system_name", "owner", "resource_plan", "diskspace", "memory", "cpu",
                "company_name", "contact_name", "phone", "address", "email", "notes")
        return {"item": {k: c[k] for k in keys}, "services": data["services"], "whitelist": data["whitelist"],
                "apps": {k: v["max"] for k, v in c["apps"].items() if v["active"]}, "did_routes": []}

    def events(self):
        """The events of the pushes kept, in order of arrival."""
        return [m["event"] for m in self.pushes if "event" in m]

    async def push(self, event, timeout=10):
        """The first push of that event, waiting for it when it has not come yet."""
        while True:
            for p in self.pushes:
                if p.get("event") == event:
                    self.pushes.remove(p)
                    return p
            await self._next(timeout)

    async def quiet(self, seconds=0.5):
        """The pushes that arrive within the next moments."""
        try:
            while True:
                await self._next(seconds)
        except asyncio.TimeoutError:
            pass
        return self.pushes

    async def close(self):
        await self.ws.close()


async def update_request(console, tid, did_routes=()):
    """An "update-container" request that leaves the tenant as the console
    shows it, with these DID route patterns."""
    data = (await console.ask("container", uuid=tid))["data"]
    c = data["container"]
    keys = ("uuid", "name", "system_name", "owner", "resource_plan", "diskspace", "memory", "cpu",
            "company_name", "contact_name", "phone", "address", "email", "notes")
    return {"item": {k: c[k] for k in keys}, "services": data["services"], "whitelist": data["whitelist"],
            "apps": {k: v["max"] for k, v in c["apps"].items() if v["active"]},
            "did_routes": [{"pattern": p} for p in did_routes]}


class ConsoleServer:
    def __init__(self, proc, db, out, err):
        self.proc, self.db, self.out, self.err = proc, db, out, err
        self.password = (STATE_DIR / "init_password").read_text().strip("\n")

    def records(self):
        return [json.loads(line) for line in self.out.read_text().splitlines() if line.startswith("{")]

    def sql(self, statement, args=()):
        """One statement on the server's database file; its rows."""
        with sqlite3.connect(self.db, timeout=10) as c:
            rows = c.execute(statement, args).fetchall()
        c.close()
        return rows

    def tenant(self, name, owner=""):
        """A tenant row written straight into the store; its identifier."""
        tid = str(uuid.uuid4())
        self.sql("insert into containers (uuid, name, owner) values (?, ?, ?)", (tid, name, owner))
        return tid


def wait_first_scan(proc, err, timeout=60):
    """The container scan at start-up deletes tenant rows that have no
    container (lost tenants): rows a test writes must come after it ends."""
    deadline = time.time() + timeout
    while not re.search(r"Container scan completed|Error while scanning containers", err.read_text()):
        assert proc.poll() is None, "the server ended"
        assert time.time() < deadline, "the scan at start-up never ended"
        time.sleep(0.05)


@pytest.fixture
def console_server(fresh_state, tmp_path):
    db = tmp_path / "vo.db"
    proc, out, err = start_server(db, args=["-d"])
    wait_port("127.0.0.1", 8080, 30, proc)
    wait_first_scan(proc, err)
    yield ConsoleServer(proc, db, out, err)
    stop(proc)
