"""The real server without the debug option under bursts: 1,000 simultaneous
logins, then four frames one byte past 64 KiB from connections without a login
(each closed with the close code of a too-large message), then four
simultaneous frames of 64 MiB (the largest the hub accepts) from logged-in
connections. A connection logged in beforehand has its "ping" answered
throughout, every login and every large frame gets its reply, and afterwards
the server still accepts and serves a new connection. (Latency and resident size are measured
by bench/burst, not here.)"""
import asyncio
import resource

import burst_support
from conftest import STATE_DIR

LOGINS = 1000
LARGE_FRAMES = 4


def test_a_login_burst_and_four_largest_frames_leave_the_server_serving(server_factory):
    # The server inherits the limit: 1,000 connections on each side.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = min(hard, 8192)
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
    server = server_factory()
    password = (STATE_DIR / "init_password").read_text().strip("\n")

    async def scenario():
        watcher, reply = await burst_support.login(password)
        assert reply["status"] == "success", reply
        pinger = burst_support.Pinger(watcher).start()
        statuses = await burst_support.login_burst(password, LOGINS)
        refused = await burst_support.frames_before_login(LARGE_FRAMES, 64 * 1024 + 1)
        replies = await burst_support.largest_frames(LARGE_FRAMES, password)
        latencies = await pinger.stop()
        await watcher.close()
        fresh, reply = await burst_support.login(password, timeout=30)
        after = await burst_support.ask(fresh, {"action": "ping", "message_id": 2}, timeout=30)
        await fresh.close()
        return statuses, refused, replies, latencies, pinger.failures, reply, after

    statuses, refused, replies, latencies, failures, reply, after = asyncio.run(scenario())
    assert statuses == ["success"] * LOGINS, [s for s in statuses if s != "success"][:5]
    assert refused == [1009] * LARGE_FRAMES, refused
    assert [(r.get("message_id"), r.get("status")) for r in replies] == [(1, "success")] * LARGE_FRAMES, replies
    assert failures == [] and latencies, failures
    assert reply["status"] == "success" and (after["message_id"], after["status"]) == (2, "success")
    assert server.proc.poll() is None
