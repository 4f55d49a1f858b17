"""Fixtures of the end-to-end tests.

pytest runs inside the sandbox (tests/sandbox/run): every host path the system
writes is private, the network is loopback plus the bridge lxdbr0, so the
tests drive the real executable on its real paths and ports.
"""
import json
import os
import pathlib
import shutil
import signal
import socket
import subprocess
import time

import pytest

import secrets_support

BUILD = pathlib.Path(os.environ.get("VO_BUILD_DIR", "build/debug")).resolve()
SOURCE = pathlib.Path(os.environ.get("VO_SOURCE_DIR", ".")).resolve()
BIN = BUILD / "vo-didize"
STATE_DIR = pathlib.Path("/var/lib/vo-didize")


def in_sandbox():
    return os.environ.get("VO_SANDBOX") == "1"


@pytest.fixture(scope="session", autouse=True)
def require_sandbox():
    if not in_sandbox():
        pytest.exit("the end-to-end tests run inside tests/sandbox/run", returncode=2)


def clear_state():
    """Empties /var/lib/vo-didize (private to the sandbox), made if missing."""
    STATE_DIR.mkdir(parents=True, exist_ok=True)
    for p in STATE_DIR.iterdir():
        if p.is_dir() and not p.is_symlink():
            shutil.rmtree(p)
        else:
            p.unlink()


@pytest.fixture
def fresh_state():
    """An empty /var/lib/vo-didize, emptied again after."""
    clear_state()
    yield STATE_DIR
    clear_state()


def run(args, **kw):
    """Runs the executable (or any command) to its end and returns the CompletedProcess."""
    kw.setdefault("capture_output", True)
    kw.setdefault("text", True)
    kw.setdefault("timeout", 60)
    r = subprocess.run(args, **kw)
    if args and pathlib.Path(str(args[0])).name == "vo-didize" and kw["capture_output"] and kw["text"]:
        secrets_support.watch_client_mode(args, r)
    return r


def run_driver(args, **kw):
    """Runs one of tests/drivers' adapter drivers, which prints one JSON object
    ("init_error", "error", "result"); returns that object and the driver's
    standard error. The adapter must have started."""
    r = run([str(a) for a in args], **kw)
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout)
    assert out["init_error"] is None, out
    return out, r.stderr


def wait_port(host, port, timeout=20.0, proc=None):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError(f"process exited with {proc.returncode} before {host}:{port} opened")
        try:
            with socket.create_connection((host, port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.05)
    raise TimeoutError(f"{host}:{port} did not open")


def note_state_secrets():
    """Notes the secrets a server keeps in its state directory (read before it
    is emptied)."""
    secrets_support.note_file(STATE_DIR / "admin.key", "the administration key", binary=True)
    secrets_support.note_file(STATE_DIR / "init_password", "the initial password")


class Server:
    """The real executable running as a server; ended by its PID."""

    def __init__(self, db, args=(), env=None, program=None):
        self.db = pathlib.Path(db)
        self.stdout_path = self.db.with_suffix(".stdout")
        self.stderr_path = self.db.with_suffix(".stderr")
        self._out = open(self.stdout_path, "w")
        self._err = open(self.stderr_path, "w")
        secrets_support.watch_file(self.stdout_path, f"server standard output {self.stdout_path}")
        secrets_support.watch_file(self.stderr_path, f"server standard error {self.stderr_path}")
        e = dict(os.environ)
        e.update(env or {})
        self.proc = subprocess.Popen([str(program or BIN), *args, str(self.db)], stdout=self._out,
                                     stderr=self._err, env=e)

    def wait_listening(self, timeout=30.0):
        wait_port("127.0.0.1", 8080, timeout, self.proc)
        return self

    def stdout(self):
        return self.stdout_path.read_text()

    def stderr(self):
        return self.stderr_path.read_text()

    def stop(self):
        note_state_secrets()
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._out.close()
        self._err.close()


@pytest.fixture
def server_factory(fresh_state, tmp_path):
    """Starts servers on fresh databases; stops each by PID at the end of the test."""
    started = []

    def start(args=(), db=None, env=None, wait=True, program=None):
        s = Server(db or tmp_path / "vo.db", args, env, program)
        started.append(s)
        if wait:
            s.wait_listening()
        return s

    yield start
    for s in started:
        s.stop()


# MariaDB and Kamailio run once for the whole session, for every test (the
# server's tenant operations reach them on their real paths).
from kamailio_support import kamailio, kamailio_peers  # noqa: E402,F401
# The tenants' network namespace is made once per session: a session fixture
# imported into several test modules would be made once per module.
from apache_support import tenant_network  # noqa: E402,F401


# The secrets sweep (secrets_support.py): each test's server and client-mode
# output against the secrets known when it ends, and at the end of the session
# every output against every secret.
secrets_support.install()


@pytest.fixture(autouse=True)
def no_secret_in_the_output():
    first = secrets_support.output_count()
    yield
    found = secrets_support.leaks(first)
    if found:
        pytest.fail("secrets in the captured output:\n" + secrets_support.describe(found), pytrace=False)


def pytest_sessionfinish(session, exitstatus):
    found = secrets_support.leaks()
    summary = {"secrets": secrets_support.secret_count(), "outputs": secrets_support.output_count(),
               "found": len(found)}
    session.config._secrets_sweep = (summary, found)
    # One session of several (run-sandboxes): its secrets and outputs for the sweep over all.
    if os.environ.get("VO_E2E_SWEEP_DUMP"):
        secrets_support.dump(os.environ["VO_E2E_SWEEP_DUMP"])
    if found and session.exitstatus == 0:
        session.exitstatus = 1


def pytest_terminal_summary(terminalreporter):
    summary, found = getattr(terminalreporter.config, "_secrets_sweep", ({}, []))
    terminalreporter.write_line(
        f"secrets sweep: {summary.get('secrets', 0)} secrets, {summary.get('outputs', 0)} outputs, "
        f"{summary.get('found', 0)} found")
    if found:
        terminalreporter.write_line(secrets_support.describe(found))
