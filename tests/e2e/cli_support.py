"""Helpers of the command-line tests: the executable, the administration key
and the stand-in console server (tests/standins/fake_console_server.py)."""
import json
import os
import pathlib
import signal
import subprocess

import secrets_support
from conftest import BUILD, SOURCE, STATE_DIR, note_state_secrets, wait_port

FAKE_SERVER = SOURCE / "tests" / "standins" / "fake_console_server.py"
KEY_PATH = STATE_DIR / "admin.key"


def program():
    """The executable: at the top of the build tree or where CMake puts it."""
    for p in (BUILD / "vo-didize", BUILD / "src" / "vo-didize"):
        if p.exists():
            return p
    raise FileNotFoundError(f"no vo-didize under {BUILD}")


def write_key(key=None):
    key = key if key is not None else os.urandom(32)
    secrets_support.note(key, "an administration key written by a test")
    STATE_DIR.mkdir(parents=True, exist_ok=True)
    KEY_PATH.write_bytes(key)
    KEY_PATH.chmod(0o600)
    return key


def stop(proc):
    """Ends a process this module started, by its PID."""
    note_state_secrets()
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class FakeServer:
    """The stand-in console server on 127.0.0.1:8080, ended by its PID."""

    def __init__(self, workdir, replies=None):
        self.log_path = pathlib.Path(workdir) / "requests.jsonl"
        config = pathlib.Path(workdir) / "fake.json"
        config.write_text(json.dumps({"key_path": str(KEY_PATH), "log": str(self.log_path),
                                      "replies": replies or {}}))
        self.err_path = pathlib.Path(workdir) / "fake.stderr"
        self._err = open(self.err_path, "w")
        self.proc = subprocess.Popen(["/usr/bin/python3", str(FAKE_SERVER), str(config)],
                                     stdout=subprocess.DEVNULL, stderr=self._err)
        wait_port("127.0.0.1", 8080, 20, self.proc)

    def requests(self):
        if not self.log_path.exists():
            return []
        return [json.loads(line) for line in self.log_path.read_text().splitlines()]

    def stop(self):
        stop(self.proc)
        self._err.close()


def start_server(db, args=(), env=None, netns=False):
    """The real executable as a server on `db` (optionally in a network
    namespace of its own, which has no lxdbr0); stdout and stderr go to files
    beside the database. Returns (process, stdout path, stderr path)."""
    db = pathlib.Path(db)
    out_path, err_path = db.with_suffix(".stdout"), db.with_suffix(".stderr")
    e = dict(os.environ)
    e.update(env or {})
    cmd = [str(program()), *args, str(db)]
    if netns:
        cmd = ["unshare", "--net", "--", *cmd]
    with open(out_path, "w") as out, open(err_path, "w") as err:
        proc = subprocess.Popen(cmd, stdout=out, stderr=err, env=e)
    secrets_support.watch_file(out_path, f"server standard output {out_path}")
    secrets_support.watch_file(err_path, f"server standard error {err_path}")
    return proc, out_path, err_path

