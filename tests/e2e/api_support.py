"""HTTP requests to the integration API of the real server.

`Api` posts one JSON body to "/" on a listener and gives back the reply's
status, headers and body (checked to be one JSON object answered with status
200 and "Content-Type: application/json", as every API reply is). `api_server`
is the console server of console_support (the executable with the debug log
on a fresh database) with an `Api` on the loopback listener; `token` logs in
by password through the API; `add_reseller` stores a Reseller through the
console.
"""
import asyncio
import http.client
import json
import sqlite3
import time

import pytest

import secrets_support

from console_support import Console, console_server  # noqa: F401  (fixture)

RESELLER_PASSWORD = "Str0ng-Passw0rd!"


class Reply:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def json(self):
        return json.loads(self.body)


class Api:
    def __init__(self, host="127.0.0.1", port=8080):
        self.host, self.port = host, port

    def raw(self, body, method="POST", headers=None):
        """Sends the bytes as they are; the Reply."""
        c = http.client.HTTPConnection(self.host, self.port, timeout=120)
        try:
            c.request(method, "/", body=body, headers=headers or {})
            r = c.getresponse()
            reply = Reply(r.status, dict(r.getheaders()), r.read())
            secrets_support.harvest_text(body, "an API request")
            secrets_support.harvest_text(reply.body, "an API reply")
            return reply
        finally:
            c.close()

    def __call__(self, action, headers=None, **members):
        """The reply to {"action": action, **members}, as a dict."""
        return self.send({"action": action, **members}, headers)

    def send(self, body, headers=None):
        r = self.raw(json.dumps(body).encode(), headers=headers)
        assert r.status == 200, r.status
        assert r.headers.get("Content-Type") == "application/json", r.headers
        assert not r.body.endswith(b"\n")
        return r.json()

    def login(self, username, password):
        reply = self("authenticate", username=username, password=password)
        assert reply["status"] == "success", reply
        return reply["token"]

    def wait(self, token, task_id, timeout=300):
        """Polls "status" until the task has ended; its last reply."""
        deadline = time.time() + timeout
        while True:
            reply = self("status", token=token, task_id=task_id)
            if reply["status"] in ("completed", "failed", "cancelled", "unknown"):
                return reply
            assert time.time() < deadline, reply
            time.sleep(0.2)


@pytest.fixture
def api_server(console_server):  # noqa: F811
    console_server.api = Api()
    return console_server


@pytest.fixture
def token(api_server):
    return api_server.api.login("admin", api_server.password)


def add_reseller(db, admin_password, name):
    """A stored Reseller with RESELLER_PASSWORD, made through the console of the
    server on `db`; its identifier."""
    async def scenario():
        admin = await Console.login("admin", admin_password)
        reply = await admin.do("create-reseller", item={"name": name, "displayname": name.upper(),
                                                        "company_name": "Co " + name, "password": RESELLER_PASSWORD})
        assert reply["status"] == "success", reply
        await admin.close()
    asyncio.run(scenario())
    with sqlite3.connect(db) as c:
        return c.execute("select uuid from users where username = ?", (name,)).fetchone()[0]
