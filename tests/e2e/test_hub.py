"""The server hub over the network: routing, the console protocol, one-shot
downloads, both listeners, limits and debug-line masking.

Until the executable's start-up serves the hub, these tests run the hub test
driver (tests/drivers/hub_driver.cc), which links the hub, fills a few console
actions with test behaviours and registers one-shot downloads.
"""
import asyncio
import base64
import json
import os
import socket
import struct
import subprocess
import time

import pytest
import websockets

from conftest import BUILD, wait_port

LOOPBACK = ("127.0.0.1", 8080)
BRIDGE = ("10.199.0.1", 8081)


class Hub:
    def __init__(self, tmp_path):
        self.err_path = tmp_path / "hub.stderr"
        self.out_path = tmp_path / "hub.stdout"
        self._err = open(self.err_path, "w")
        self._out = open(self.out_path, "w")
        self.proc = subprocess.Popen(
            [str(BUILD / "tests" / "hub_driver"), "--debug", "--callbacks", "2",
             "%s:%d" % LOOPBACK, "%s:%d" % BRIDGE],
            stdout=self._out, stderr=self._err)
        wait_port(*LOOPBACK, proc=self.proc)
        wait_port(*BRIDGE, proc=self.proc)
        deadline = time.time() + 10
        while "ready" not in self.out_path.read_text():
            assert time.time() < deadline, "driver never became ready"
            time.sleep(0.05)

    def callbacks(self):
        return [line.split()[1] for line in self.out_path.read_text().splitlines() if line.startswith("callback ")]

    def debug_log(self):
        return self.err_path.read_text()

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)
        self._err.close()
        self._out.close()


@pytest.fixture
def hub(tmp_path):
    h = Hub(tmp_path)
    yield h
    h.stop()


def http(addr, raw):
    """Sends raw HTTP bytes and returns (status, headers, body) of the response."""
    with socket.create_connection(addr, timeout=5) as s:
        s.sendall(raw)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
            head, sep, rest = data.partition(b"\r\n\r\n")
            if sep:
                headers = parse_headers(head)
                if len(rest) >= int(headers.get("content-length", "0")):
                    break
    head, _, body = data.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    return status, parse_headers(head), body


def parse_headers(head):
    lines = head.decode().split("\r\n")[1:]
    return {k.strip().lower(): v.strip() for k, v in (line.split(":", 1) for line in lines if ":" in line)}


def get(addr, path, extra=""):
    return http(addr, f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n{extra}\r\n".encode())


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 60))


async def exchange(addr, frames, replies, headers=None):
    """Connects, reads the greeting, sends frames, returns (greeting, replies)."""
    async with websockets.connect("ws://%s:%d/" % addr, extra_headers=headers or {}, max_size=None) as ws:
        greeting = json.loads(await ws.recv())
        for f in frames:
            await ws.send(f)
        got = [json.loads(await asyncio.wait_for(ws.recv(), 10)) for _ in range(replies)]
        return greeting, got


def test_greeting_is_first_and_carries_the_version(hub):
    greeting, _ = run(exchange(LOOPBACK, [], 0))
    assert list(greeting) == ["version"] and greeting["version"]


def test_requests_get_their_replies_in_order(hub):
    frames = [
        '{"action":"not-an-action","message_id":7}',
        '{"action":"ping","message_id":1}',
        '{"action":"ping"}',
        '{"action":"version","message_id":2}',
        '{"action":"events","message_id":3}',
        '{"action":"cancel","message_id":4}',
        'null',
    ]
    _, replies = run(exchange(LOOPBACK, frames, len(frames)))
    assert replies[0] == {"message_id": 7, "status": "error", "message": "Unhandled request"}
    assert replies[1] == {"message_id": 1, "status": "success"}
    assert replies[2] == {"message_id": 0, "status": "success"}
    assert replies[3] == {"message_id": 2, "status": "success", "data": {"hub": "driver"}}
    assert replies[4] == {"message_id": 3, "status": "error", "message": "events are not kept here"}
    assert replies[5]["message_id"] == 4 and replies[5]["status"] == "error" and "range" in replies[5]["message"]
    assert replies[6] == {"message_id": 0, "status": "error", "message": "Unhandled request"}


def test_reply_members_are_in_name_order(hub):
    async def go():
        async with websockets.connect("ws://127.0.0.1:8080/") as ws:
            greeting = await ws.recv()
            await ws.send('{"action":"version","message_id":5}')
            return greeting, await ws.recv()
    greeting, text = run(go())
    assert greeting.startswith('{"version":"')
    assert text == '{"data":{"hub":"driver"},"message_id":5,"status":"success"}'


def test_undecodable_frames_get_no_reply_and_the_connection_goes_on(hub):
    bad = ["not json", '{"action":1,"message_id":1}', '{"action":"ping","message_id":1.5}',
           '{"action":"ping","message_id":"2"}', "[1,2]"]
    _, replies = run(exchange(LOOPBACK, bad + ['{"action":"ping","message_id":9}'], 1))
    assert replies == [{"message_id": 9, "status": "success"}]
    assert "Error processing message:" in hub.debug_log()


def raw_upgrade(addr, connection, upgrade, xff=None):
    key = base64.b64encode(os.urandom(16)).decode()
    extra = f"X-Forwarded-For: {xff}\r\n" if xff else ""
    s = socket.create_connection(addr, timeout=5)
    s.sendall((f"GET / HTTP/1.1\r\nHost: x\r\nConnection: {connection}\r\nUpgrade: {upgrade}\r\n"
               f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n{extra}\r\n").encode())
    # Byte by byte, so the first frame stays unread in the socket.
    data = b""
    while not data.endswith(b"\r\n\r\n"):
        chunk = s.recv(1)
        if not chunk:
            break
        data += chunk
    return s, data


def read_frame(s):
    """One unmasked server frame: (opcode, payload)."""
    def exact(n):
        out = b""
        while len(out) < n:
            chunk = s.recv(n - len(out))
            if not chunk:
                raise EOFError
            out += chunk
        return out
    b0, b1 = exact(2)
    n = b1 & 0x7F
    if n == 126:
        n = struct.unpack(">H", exact(2))[0]
    elif n == 127:
        n = struct.unpack(">Q", exact(8))[0]
    return b0 & 0x0F, exact(n)


def client_frame(payload, opcode=1):
    mask = os.urandom(4)
    n = len(payload)
    head = bytes([0x80 | opcode])
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 65536:
        head += bytes([0x80 | 126]) + struct.pack(">H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack(">Q", n)
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def test_an_upgrade_with_keep_alive_and_upgrade_is_a_console_connection(hub):
    s, head = raw_upgrade(LOOPBACK, "keep-alive, Upgrade", "WebSocket")
    with s:
        assert head.startswith(b"HTTP/1.1 101"), head
        opcode, payload = read_frame(s)
        assert opcode == 1 and "version" in json.loads(payload)


def test_connection_upgrade_without_upgrade_header_goes_to_the_api(hub):
    status, headers, body = http(LOOPBACK, b"GET / HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, Upgrade\r\n"
                                           b"Content-Length: 0\r\n\r\n")
    assert status == 200
    assert headers["content-type"] == "application/json"
    assert json.loads(body) == {"status": "error", "error": "Invalid request"}


def test_api_requests_get_the_invalid_request_reply_on_both_listeners(hub):
    body = b'{"action":"version"}'
    for addr in (LOOPBACK, BRIDGE):
        status, headers, reply = http(addr, b"POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                            b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n%s"
                                            % (len(body), body))
        assert status == 200 and headers["content-type"] == "application/json"
        assert reply == b'{"status":"error","error":"Invalid request"}'


def test_unknown_paths_get_404(hub):
    for path in ("/nothing", "/a/b.pcap", "//"):
        status, headers, body = get(LOOPBACK, path)
        assert status == 404 and body == b"404 page not found", path
        assert headers["content-type"].startswith("text/plain")


def test_a_download_path_serves_once(hub):
    first, second = hub.callbacks()
    assert first != second and first.endswith(".pcap") and first.startswith("/")
    status, _, body = get(LOOPBACK, first)
    assert status == 200 and body == b"capture 0"
    status, _, body = get(LOOPBACK, first)
    assert status == 404 and body == b"404 page not found"
    # The bridge listener serves the same routing.
    status, _, body = get(BRIDGE, second)
    assert status == 200 and body == b"capture 1"


def test_both_listeners_serve_console_connections(hub):
    for addr in (LOOPBACK, BRIDGE):
        greeting, replies = run(exchange(addr, ['{"action":"ping","message_id":3}'], 1))
        assert "version" in greeting and replies == [{"message_id": 3, "status": "success"}]


def test_client_address_from_x_forwarded_for_only_through_loopback(hub):
    run(exchange(LOOPBACK, [], 0, headers={"X-Forwarded-For": "192.0.2.1, 198.51.100.2"}))
    run(exchange(BRIDGE, [], 0, headers={"X-Forwarded-For": "192.0.2.9"}))
    run(exchange(LOOPBACK, [], 0))
    log = hub.debug_log()
    assert "ws.accept(192.0.2.1, 198.51.100.2)" in log
    assert "ws.accept(10.199.0.1)" in log and "192.0.2.9" not in log
    assert "ws.accept(127.0.0.1)" in log


def test_a_client_that_vanishes_does_not_stop_the_server(hub):
    for _ in range(5):
        s, head = raw_upgrade(LOOPBACK, "Upgrade", "websocket")
        assert head.startswith(b"HTTP/1.1 101")
        read_frame(s)
        s.sendall(client_frame(b'{"action":"ping","message_id":1}')[:5])  # half a frame
        s.close()
    s, _ = raw_upgrade(LOOPBACK, "Upgrade", "websocket")
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    s.close()  # reset
    time.sleep(0.3)
    assert hub.alive()
    _, replies = run(exchange(LOOPBACK, ['{"action":"ping","message_id":2}'], 1))
    assert replies == [{"message_id": 2, "status": "success"}]
    assert "ws.reader error: websocket: close 1006" in hub.debug_log()


def test_an_unexpected_close_code_is_logged_and_a_normal_one_is_not(hub):
    async def close_with(code):
        ws = await websockets.connect("ws://127.0.0.1:8080/")
        await ws.recv()
        await ws.close(code=code)
    run(close_with(1000))
    run(close_with(4001))
    time.sleep(0.3)
    log = hub.debug_log()
    assert "ws.reader error: websocket: close 4001" in log
    assert "close 1000" not in log


def test_two_hundred_connections_at_once_each_get_their_greeting(hub):
    async def go():
        async def one(i):
            async with websockets.connect("ws://127.0.0.1:8080/", open_timeout=30) as ws:
                g = json.loads(await ws.recv())
                await ws.send('{"action":"ping","message_id":%d}' % i)
                return g, json.loads(await ws.recv())
        return await asyncio.gather(*(one(i) for i in range(200)))
    results = run(go())
    assert len(results) == 200
    for i, (greeting, reply) in enumerate(results):
        assert "version" in greeting and reply == {"message_id": i, "status": "success"}


def test_limits_413_for_a_body_and_close_for_a_frame(hub):
    status, _, _ = http(LOOPBACK, b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % (64 * 1024 * 1024 + 1))
    assert status == 413
    s, head = raw_upgrade(LOOPBACK, "Upgrade", "websocket")
    with s:
        read_frame(s)
        # The header of a frame one byte past 64 MiB: the hub closes.
        big = 64 * 1024 * 1024 + 1
        s.sendall(bytes([0x81, 0x80 | 127]) + struct.pack(">Q", big) + os.urandom(4))
        s.settimeout(5)
        opcode, payload = read_frame(s)
        assert opcode == 8 and struct.unpack(">H", payload[:2])[0] == 1009
    # Headers past 64 KiB end the connection without a response.
    with socket.create_connection(LOOPBACK, timeout=5) as c:
        c.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * (70 * 1024) + b"\r\n\r\n")
        try:
            assert c.recv(100) == b""
        except ConnectionResetError:
            pass
    assert hub.alive()


def test_secrets_never_reach_the_debug_log(hub):
    frames = ['{"action":"authenticate","message_id":1,"username":"admin","Password":"hunter2-secret"}',
              '{"action":"reset-password","message_id":2,"nonce":"n0nce-secret","token":"t0ken-secret",'
              '"x":{"deep":[{"CLIENT_SECRET":"cs-secret"}]}}']
    _, replies = run(exchange(LOOPBACK, frames, 2))
    assert replies[1] == {"message_id": 2, "status": "success", "data": "NewSecret123"}
    log = hub.debug_log()
    assert "ws.reader(" in log and "ws.writer(" in log and "request.invoke(reset-password)" in log
    for secret in ("hunter2-secret", "n0nce-secret", "t0ken-secret", "cs-secret", "NewSecret123"):
        assert secret not in log


def test_many_pipelined_requests_are_all_answered_in_order(hub):
    # Logged in: more than the hub reads ahead of the running request, and a large one.
    frames = ['{"action":"ping","message_id":%d}' % i for i in range(1, 301)]
    frames[150] = '{"action":"ping","message_id":151,"pad":"%s"}' % ("x" * (5 << 20))
    _, replies = run(exchange(LOOPBACK, ['{"action":"authenticate","message_id":1000}'] + frames, len(frames) + 1))
    assert [r["message_id"] for r in replies] == [1000] + list(range(1, 301))


def unmasked_frame(payload):
    """A client frame under the all-zero mask, which leaves the payload as it is
    (Python masks a large frame too slowly)."""
    n = len(payload)
    size = bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + struct.pack(">H", n) if n < 65536 else \
        bytes([0x80 | 127]) + struct.pack(">Q", n)
    return bytes([0x81]) + size + bytes(4) + payload


def ping_of_size(size, message_id=1, head=b""):
    start = b'{"action":"ping","message_id":%d,%s"pad":"' % (message_id, head)
    return start + b"x" * (size - len(start) - 2) + b'"}'


def too_big_closes(s, size):
    """Sends the header of a frame of `size` bytes; whether the hub closes with 1009."""
    s.sendall(bytes([0x81, 0x80 | 127]) + struct.pack(">Q", size) + os.urandom(4))
    opcode, payload = read_frame(s)
    return opcode == 8 and struct.unpack(">H", payload[:2])[0] == 1009


def test_before_a_login_frames_past_64_kib_close_the_connection_and_after_it_64_mib_is_the_limit(hub):
    small, large = 64 * 1024, 64 * 1024 * 1024
    s, _ = raw_upgrade(LOOPBACK, "Upgrade", "websocket")
    with s:
        s.settimeout(10)
        read_frame(s)
        s.sendall(unmasked_frame(ping_of_size(small)))
        assert json.loads(read_frame(s)[1]) == {"message_id": 1, "status": "success"}
        assert too_big_closes(s, small + 1)
    s, _ = raw_upgrade(LOOPBACK, "Upgrade", "websocket")
    with s:
        s.settimeout(30)
        read_frame(s)
        # The frame right after the login, sent before its reply, is read under the session's limit.
        s.sendall(unmasked_frame(b'{"action":"authenticate","message_id":2}') +
                  unmasked_frame(ping_of_size(1 << 20, 3, b'"password":"hunter2-secret",')))
        assert [json.loads(read_frame(s)[1])["message_id"] for _ in range(2)] == [2, 3]
        assert too_big_closes(s, large + 1)
    # The debug line of the long frame shows its first part, its secret masked, and its length.
    time.sleep(0.3)
    lines = [line for line in hub.debug_log().splitlines() if '"message_id":3,' in line and "ws.reader(" in line]
    assert len(lines) == 1, lines
    assert '"password":"********","pad":' in lines[0] and lines[0].endswith("... (1048576 bytes in all))")
    assert "hunter2-secret" not in hub.debug_log() and len(lines[0]) < 70 * 1024
    assert hub.alive()


def test_a_body_that_expects_100_continue_gets_it_at_once(hub, tmp_path):
    body = tmp_path / "body.json"
    body.write_bytes(b'{"pad":"' + b"x" * (2 << 20) + b'"}')
    # curl asks for "100 Continue" for a body over 1 MiB and waits a second for it.
    r = subprocess.run(["curl", "-sS", "-v", "-o", "-", "-w", "\n%{http_code} %{time_total}",
                        "--data-binary", "@%s" % body, "http://127.0.0.1:8080/"],
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    assert "Expect: 100-continue" in r.stderr and "< HTTP/1.1 100 Continue" in r.stderr, r.stderr
    reply, status_time = r.stdout.rsplit("\n", 1)
    status, took = status_time.split()
    assert (json.loads(reply), status) == ({"status": "error", "error": "Invalid request"}, "200")
    assert float(took) < 0.8, took
    # A body past the limit gets 413 instead, and no interim response.
    too_big = tmp_path / "big.json"
    with open(too_big, "wb") as f:
        f.truncate(64 * 1024 * 1024 + 1)
    r = subprocess.run(["curl", "-sS", "-v", "-o", "/dev/null", "-w", "%{http_code}", "--data-binary",
                        "@%s" % too_big, "http://127.0.0.1:8080/"], capture_output=True, text=True, timeout=60)
    assert r.stdout == "413" and "100 Continue" not in r.stderr, (r.stdout, r.stderr[-2000:])
