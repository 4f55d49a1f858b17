"""The secrets sweep of the end-to-end suite.

Every secret the tests use (passwords, API keys and their hashes, tokens,
nonces, session identifiers, shared and client secrets, confirmation tokens)
is noted here, and no captured standard output or standard error of the
server or of a client mode may show one:

- every console frame a test sends or receives, and every integration API
  body and reply of api_support, is read for the values of the
  members the hub masks ("password", "key", "token", "nonce", "session_id",
  "session", "shared_secret", "client_secret", "code", "string", at any depth
  and in any letter case) and for the new password a "reset-password" reply
  carries (a hook on the websockets client, installed by `install`);
- support modules and tests note the ones they make or read themselves
  (`note`): the administration key, the initial password file, the RADIUS
  shared secret, the API key given to a client mode on its command line;
- the server's output files and the client modes' captured output are
  watched (`watch_file`, `watch_text`).

After each test its outputs are checked against every secret known then; when
the session ends every output is checked against every secret (one learnt
later may have leaked earlier); when the suite runs in several sessions at
once (run-sandboxes), each session dumps its secrets and outputs and the
outputs of all are checked against the secrets of all at the end. A client mode's own product (the "New
password" line of "--reset-password") is allowed in that mode's standard
output alone. Values shorter than MIN_LENGTH characters are not checked: a
test's "x" or "abc" would be found in unrelated text.
"""
import base64
import csv
import json
import pathlib
import re
import threading

SECRET_MEMBERS = {"password", "key", "token", "nonce", "session_id", "session", "shared_secret",
                  "client_secret", "code", "string"}
MIN_LENGTH = 6

_lock = threading.Lock()
_secrets = {}  # value -> where it was learnt
_outputs = []  # Output, in the order watched
_actions = {}  # (connection id, message_id) -> the action of a sent request


class Output:
    def __init__(self, label, path=None, text=None, allowed=()):
        self.label, self.path, self.text, self.allowed = label, path, text, set(allowed)

    def read(self):
        if self.text is not None:
            return self.text
        try:
            return pathlib.Path(self.path).read_text(errors="replace")
        except FileNotFoundError:
            return ""


def note(value, origin):
    """Notes one secret (a text, or bytes: noted as their hex and Base64 forms)."""
    if isinstance(value, (bytes, bytearray)):
        note(bytes(value).hex(), origin)
        note(base64.b64encode(bytes(value)).decode(), origin)
        return
    if not isinstance(value, str) or len(value.strip()) < MIN_LENGTH:
        return
    with _lock:
        _secrets.setdefault(value, origin)


def note_file(path, origin, binary=False):
    """Notes the content of a secret file when it exists."""
    p = pathlib.Path(path)
    try:
        note(p.read_bytes() if binary else p.read_text().strip("\n"), origin)
    except (OSError, UnicodeDecodeError):
        pass


def harvest(value, origin):
    """Notes the values of the secret members anywhere in a JSON value."""
    stack = [value]
    while stack:
        v = stack.pop()
        if isinstance(v, dict):
            for k, x in v.items():
                if isinstance(k, str) and k.lower() in SECRET_MEMBERS and isinstance(x, str):
                    note(x, f"{origin} member {k!r}")
                stack.append(x)
        elif isinstance(v, list):
            stack.extend(v)


def harvest_text(data, origin):
    """Notes the secret members of a JSON text (bytes or text; anything else
    is skipped): the integration API's bodies and replies."""
    if isinstance(data, (bytes, bytearray)):
        data = bytes(data).decode(errors="replace")
    if not isinstance(data, str):
        return
    try:
        harvest(json.loads(data), origin)
    except (ValueError, RecursionError):
        pass


def watch_file(path, label):
    with _lock:
        _outputs.append(Output(label, path=path))


def watch_text(text, label, allowed=()):
    with _lock:
        _outputs.append(Output(label, text=text or "", allowed=allowed))


def watch_client_mode(args, result):
    """The captured output of one client-mode run; notes the API key given on
    its command line and allows its own new password on its standard output."""
    for a in args[1:]:
        m = re.match(r"--key-add=(.*)", str(a), re.S)
        if m:
            for row in csv.reader([m.group(1)]):
                if len(row) > 1:
                    note(row[1], "an API key on a client mode's command line")
    label = " ".join(map(str, args))
    fresh = re.findall(r"^New password: (.*)$", result.stdout or "", re.M)
    for p in fresh:
        note(p, "a client mode's new password")
    watch_text(result.stdout, f"standard output of `{label}`", allowed=fresh)
    watch_text(result.stderr, f"standard error of `{label}`")


def output_count():
    with _lock:
        return len(_outputs)


def secret_count():
    with _lock:
        return len(_secrets)


def leaks(first_output=0):
    """(output label, where the secret was learnt, the secret) for every secret
    found in the outputs watched from `first_output` on."""
    with _lock:
        outputs = list(_outputs[first_output:])
        secrets = dict(_secrets)
    # Every secret is at least MIN_LENGTH long: a window of that many
    # characters slid over each text finds the candidates in one pass.
    by_prefix = {}
    for s in secrets:
        by_prefix.setdefault(s[:MIN_LENGTH], []).append(s)
    found = []
    for o in outputs:
        text = o.read()
        seen = set()
        for i in range(len(text) - MIN_LENGTH + 1):
            for s in by_prefix.get(text[i:i + MIN_LENGTH], ()):
                if s not in seen and s not in o.allowed and text.startswith(s, i):
                    seen.add(s)
                    found.append((o.label, secrets[s], s))
    return found


def dump(path):
    """Writes every secret known and the text of every output watched to `path`
    (JSON), for a sweep over several sessions' outputs together (`load`)."""
    with _lock:
        outputs = list(_outputs)
        secrets = dict(_secrets)
    data = {"secrets": secrets,
            "outputs": [{"label": o.label, "text": o.read(), "allowed": sorted(o.allowed)} for o in outputs]}
    pathlib.Path(path).write_text(json.dumps(data))


def load(path):
    """Adds the secrets and outputs of a session's `dump`."""
    data = json.loads(pathlib.Path(path).read_text())
    with _lock:
        for value, origin in data["secrets"].items():
            _secrets.setdefault(value, origin)
        for o in data["outputs"]:
            _outputs.append(Output(o["label"], text=o["text"], allowed=o["allowed"]))


def describe(found):
    return "\n".join(f"  {label}: a secret ({origin}) {secret!r}" for label, origin, secret in found)


def install():
    """Reads every console frame the tests' websockets connections send and receive."""
    from websockets.legacy.protocol import WebSocketCommonProtocol

    send, recv = WebSocketCommonProtocol.send, WebSocketCommonProtocol.recv

    def frame_of(message):
        if isinstance(message, (bytes, bytearray)):
            message = bytes(message).decode(errors="replace")
        if not isinstance(message, str):
            return None
        try:
            return json.loads(message)
        except (ValueError, RecursionError):  # a test's deeply nested frame
            return None

    async def sending(self, message):
        frame = frame_of(message)
        if frame is not None:
            harvest(frame, "a console request")
            if isinstance(frame, dict) and isinstance(frame.get("action"), str):
                with _lock:
                    _actions[(id(self), frame.get("message_id"))] = frame["action"]
        return await send(self, message)

    async def receiving(self):
        message = await recv(self)
        frame = frame_of(message)
        if frame is not None:
            harvest(frame, "a console reply")
            if isinstance(frame, dict):
                with _lock:
                    action = _actions.pop((id(self), frame.get("message_id")), None)
                if action == "reset-password" and isinstance(frame.get("data"), str):
                    note(frame["data"], "a reset-password reply")
        return message

    WebSocketCommonProtocol.send = sending
    WebSocketCommonProtocol.recv = receiving
