#!/usr/bin/python3
"""A stand-in for the running server, for the command-line client modes.

Serves ws://127.0.0.1:8080/ like the console: sends the greeting, reads one
request per connection, checks it and answers with the reply the test chose.

    fake_console_server.py CONFIG.json

CONFIG: {"key_path": "/var/lib/vo-didize/admin.key",
         "log": "/tmp/requests.jsonl",
         "replies": {"<action>": <reply object> | {"raw": "<frame text>"} | {"silent": true}}}

A "silent" reply is none: the connection stays open and unanswered.

Checks, in order (a failed check answers like the real server would not, with
{"status": "error", "message": "fake: ..."} so the client shows it):
- the frame is a JSON object with a text "action" and no "message_id";
- its members are exactly "action", "nonce", "token" and the action's own
  (with their JSON types);
- the administration proof: nonce 64 lowercase hex digits, token the SHA-256
  of (key XOR nonce bytes) in lowercase hex. A pair that is not valid is
  answered {"status": "rejected"}, as the real actions do.

Each request is appended to the log as {"action", "members", "proof_valid",
"nonce_digest", "problem", "request"}, where "request" holds the request without nonce and token.
"""
import asyncio
import hashlib
import json
import sys

import websockets

MEMBERS = {
    "reset-password": {"username": str},
    "api_get_available_resources": {"resource_type": str},
    "api_keys_list": {},
    "api_key_add": {"name": str, "key": str, "role": int},
    "api_key_del": {"name": str},
}


def proof_valid(key, nonce, token):
    if not isinstance(nonce, str) or not isinstance(token, str):
        return False
    if len(nonce) != 64 or len(token) != 64:
        return False
    try:
        n = bytes.fromhex(nonce)
    except ValueError:
        return False
    if nonce != nonce.lower():
        return False
    want = hashlib.sha256(bytes(a ^ b for a, b in zip(key, n))).hexdigest()
    return token == want


def check(request):
    if not isinstance(request, dict):
        return "the request is not an object"
    if "message_id" in request:
        return "the request carries message_id"
    action = request.get("action")
    if not isinstance(action, str) or action not in MEMBERS:
        return f"unknown action {action!r}"
    own = MEMBERS[action]
    want = {"action", "nonce", "token", *own}
    if set(request) != want:
        return f"members {sorted(request)} instead of {sorted(want)}"
    for name, kind in own.items():
        value = request[name]
        if kind is int and (isinstance(value, bool) or not isinstance(value, int)):
            return f"{name} is not an integer"
        if kind is str and not isinstance(value, str):
            return f"{name} is not a text"
    return None


async def main(config_path):
    with open(config_path) as f:
        config = json.load(f)
    with open(config["key_path"], "rb") as f:
        key = f.read()
    replies = config.get("replies", {})

    async def serve(ws, path="/"):
        await ws.send(json.dumps({"version": "fake"}))
        frame = await ws.recv()
        try:
            request = json.loads(frame)
        except ValueError:
            request = None
        problem = check(request)
        valid = problem is None and proof_valid(key, request.get("nonce"), request.get("token"))
        entry = {
            "action": request.get("action") if isinstance(request, dict) else None,
            "members": sorted(request) if isinstance(request, dict) else None,
            "proof_valid": valid,
            # Tells runs apart without keeping the nonce itself.
            "nonce_digest": hashlib.sha256(str(request.get("nonce")).encode()).hexdigest()
            if isinstance(request, dict) else None,
            "problem": problem,
            "request": {k: v for k, v in request.items() if k not in ("nonce", "token")}
            if isinstance(request, dict) else None,
        }
        with open(config["log"], "a") as f:
            f.write(json.dumps(entry) + "\n")
        if problem is not None:
            await ws.send(json.dumps({"status": "error", "message": "fake: " + problem}))
        elif not valid:
            await ws.send(json.dumps({"status": "rejected"}))
        else:
            reply = replies.get(request["action"], {"status": "success"})
            if not reply.get("silent"):
                await ws.send(reply["raw"] if "raw" in reply else json.dumps(reply))
        try:
            await ws.wait_closed()
        except Exception:
            pass

    async with websockets.serve(serve, "127.0.0.1", 8080):
        await asyncio.Future()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1]))
