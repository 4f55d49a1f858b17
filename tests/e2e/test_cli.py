"""The command line of the real executable: usage, parse errors, the client
modes (against no server and against the stand-in console server) and the
server's start-up."""
import asyncio
import base64
import json
import os
import re
import signal
import socket
import sqlite3
import subprocess
import time

import pytest
import websockets
from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

import cli_support
from cli_support import FakeServer, program, start_server, stop, write_key
from conftest import run, wait_port

PROG = None


@pytest.fixture(autouse=True)
def _prog():
    global PROG
    PROG = str(program())


def usage(prog):
    rows = [
        ("  -d, --debug", "run in the debug mode"),
        ("  -h, --help", "show help"),
        ("      --key-add strings", "<name,key,role> add a key"),
        ("      --key-del string", "<name> delete a key"),
        ("      --key-list", "list all API keys"),
        ('      --reset-password string[="username"]', "generate a new password for the user"),
        ("      --resource-available string", "get available resource: cpu, mem, storage"),
        ("      --scan duration", "scan containers interval. Examples: 35s, 1m, 1h30m20s (default 1m0s)"),
    ]
    width = max(len(left) for left, _ in rows) + 3
    listing = "".join(left.ljust(width) + right + "\n" for left, right in rows)
    return f"Usage: {prog} [options] [<database_filespec>]\n\nOptions:\n" + listing


def test_no_database_argument_is_reported_on_standard_output():
    r = run([PROG])
    assert (r.returncode, r.stdout, r.stderr) == (1, "E: database file name is not specified.\n", "")


@pytest.mark.parametrize("flag", ["-h", "--help", "-dh"])
def test_help_writes_the_usage_to_standard_error(flag):
    r = run([PROG, flag, "ignored.db"])
    assert (r.returncode, r.stdout, r.stderr) == (0, "", usage(PROG))


@pytest.mark.parametrize("args,message", [
    (["--x"], "unknown flag: --x"),
    (["--deb"], "unknown flag: --deb"),
    (["-q"], "unknown shorthand flag: 'q' in -q"),
    (["--scan"], "flag needs an argument: --scan"),
    (["--scan=abc"], 'invalid argument "abc" for "--scan" flag: time: invalid duration "abc"'),
    (["--scan", "0"], 'invalid argument "0" for "--scan" flag: the interval must be greater than zero'),
    (["--scan=-1m"], 'invalid argument "-1m" for "--scan" flag: the interval must be greater than zero'),
    (["--debug=maybe"],
     'invalid argument "maybe" for "-d, --debug" flag: strconv.ParseBool: parsing "maybe": invalid syntax'),
    (["db", "--key-list", "-h", "--nope"], "unknown flag: --nope"),
])
def test_parse_error_message_on_both_streams_and_status_2(args, message):
    r = run([PROG, *args])
    assert r.returncode == 2
    assert r.stdout == message + "\n"
    assert r.stderr == message + "\n" + usage(PROG)


@pytest.mark.parametrize("args", [["--reset-password"], ["--reset-password=username"],
                                  ["--reset-password", "alice"]])
def test_reset_password_usage_line(args):
    r = run([PROG, *args])
    assert (r.returncode, r.stdout, r.stderr) == (1, "", f"usage: {PROG} --reset-password=username\n")


@pytest.mark.parametrize("args", [["--key-add=a,b"], ["--key-add=a,b,1,2"], ["--key-add=a", "--key-add=b"]])
def test_key_add_usage_line(args):
    r = run([PROG, *args])
    assert (r.returncode, r.stdout, r.stderr) == (1, "", f"usage: {PROG} --key-add=name,key,role\n")


@pytest.mark.parametrize("role", ["x", "1.5", "", " 1", "0x10"])
def test_key_add_role_must_be_an_integer(role):
    r = run([PROG, f"--key-add=name,key,{role}"])
    assert (r.returncode, r.stdout, r.stderr) == (1, "", "E: the API key role must be an integer.\n")


def test_empty_key_add_counts_as_not_given():
    r = run([PROG, "--key-add="])
    assert (r.returncode, r.stdout) == (1, "E: database file name is not specified.\n")


def test_invalid_resource_type_without_connecting():
    r = run([PROG, "--resource-available=disk"])
    assert (r.returncode, r.stdout, r.stderr) == (
        1, "", "E: Invalid resource type 'disk'. Valid options: cpu, mem, storage\n")


@pytest.mark.parametrize("args,stdout,stderr_prefix", [
    (["--reset-password=alice"], "Resetting password for alice\n", "E: "),
    (["--resource-available=cpu"], "", "E: "),
    (["--key-list"], "", "E: "),
    (["--key-add=k,k3y-never-stored,1"], "", "E: Failed to add API key. Error: "),
    (["--key-del=k"], "", "E: Failed to delete API key. Error: "),
    # key-list comes before key-add, whose value would be refused.
    (["--key-add=a,b", "--key-list"], "", "E: "),
])
def test_client_modes_without_a_server_fail_at_the_connection(fresh_state, args, stdout, stderr_prefix):
    write_key()
    r = run([PROG, *args])
    assert r.returncode == 1
    assert r.stdout == stdout
    assert r.stderr.startswith(stderr_prefix)
    assert "127.0.0.1:8080" in r.stderr and "refused" in r.stderr.lower()
    assert r.stderr.count("\n") == 1


def decrypt_key_string(name, text):
    raw = base64.b64decode(text, validate=True)
    aes_key = (name.encode() * 32)[:32]
    dec = Cipher(algorithms.AES(aes_key), modes.CBC(raw[:16])).decryptor()
    padded = dec.update(raw[16:]) + dec.finalize()
    unpad = padding.PKCS7(128).unpadder()
    return (unpad.update(padded) + unpad.finalize()).decode()


@pytest.fixture
def fake(fresh_state, tmp_path):
    started = []

    def start(replies=None):
        s = FakeServer(tmp_path, replies)
        started.append(s)
        return s

    write_key()
    yield start
    for s in started:
        s.stop()


# (arguments, replies of the stand-in, request wanted, status, stdout, stderr)
SUCCESS_CASES = [
    (["--reset-password=alice"], {"reset-password": {"status": "success", "data": "N3wPassw0rd+/Ab"}},
     {"action": "reset-password", "username": "alice"},
     0, "Resetting password for alice\nNew password: N3wPassw0rd+/Ab\n", ""),
    (["--resource-available=mem"], {"api_get_available_resources": {"status": "success", "data": 12.345}},
     {"action": "api_get_available_resources", "resource_type": "mem"}, 0, "12.35\n", ""),
    (["--resource-available", "storage"], {"api_get_available_resources": {"status": "success", "data": 7}},
     {"action": "api_get_available_resources", "resource_type": "storage"}, 0, "7.00\n", ""),
    (["--key-list"], {"api_keys_list": {"status": "success", "data": [
        {"Name": "first", "Key": "h1", "Role": 1}, {"Name": "second", "Key": "h2", "Role": 2}]}},
     {"action": "api_keys_list"}, 0, "I: List of installed API keys:\n0: first\n1: second\n", ""),
    (["--key-list"], {"api_keys_list": {"status": "success", "data": None}},
     {"action": "api_keys_list"}, 0, "I: List of installed API keys:\n", ""),
    (["--key-del=old"], {}, {"action": "api_key_del", "name": "old"}, 0, "I: Deleted API key old\n", ""),
    # Failures reported from the reply.
    (["--reset-password=bob"], {"reset-password": {"status": "error", "message": "User does not exist"}},
     {"action": "reset-password", "username": "bob"}, 1, "Resetting password for bob\n",
     "E: Unable to reset password on user bob: User does not exist\n"),
    (["--reset-password=bob"], {"reset-password": {"status": "pending", "task_id": 3}},
     {"action": "reset-password", "username": "bob"}, 1, "Resetting password for bob\n",
     "E: Unable to reset password on user bob\n"),
    (["--resource-available=cpu"], {"api_get_available_resources": {"status": "error", "message": "boom"}},
     {"action": "api_get_available_resources", "resource_type": "cpu"}, 1, "",
     "E: Unable to get available resources: boom\n"),
    (["--resource-available=cpu"], {"api_get_available_resources": {"raw": '{"status":"rejected"}'}},
     {"action": "api_get_available_resources", "resource_type": "cpu"}, 1, "",
     'E: Unexpected response: {"status":"rejected"}\n'),
    (["--key-list"], {"api_keys_list": {"status": "error", "message": "x"}},
     {"action": "api_keys_list"}, 1, "", "E: Unable to get list of API keys\n"),
    (["--key-list"], {"api_keys_list": {"raw": '{"status":"rejected"}'}},
     {"action": "api_keys_list"}, 1, "", 'E: Unexpected response: {"status":"rejected"}\n'),
    (["--key-add=k,v,1"], {"api_key_add": {"status": "error", "message": "Key name already exists"}},
     {"action": "api_key_add", "name": "k", "key": "v", "role": 1}, 1, "",
     "E: Failed to add API key. Error: Key name already exists\n"),
    (["--key-del=k"], {"api_key_del": {"status": "error", "message": "Invalid key name requested"}},
     {"action": "api_key_del", "name": "k"}, 1, "",
     "E: Failed to delete API key. Error: Invalid key name requested\n"),
]


@pytest.mark.parametrize("args,replies,request_wanted,status,stdout,stderr", SUCCESS_CASES)
def test_client_modes_against_the_stand_in(fake, args, replies, request_wanted, status, stdout, stderr):
    server = fake(replies)
    r = run([PROG, *args])
    assert (r.returncode, r.stdout, r.stderr) == (status, stdout, stderr)
    reqs = server.requests()
    assert len(reqs) == 1
    assert reqs[0]["problem"] is None
    assert reqs[0]["proof_valid"] is True
    assert reqs[0]["request"] == request_wanted


@pytest.mark.parametrize("stage", ["websocket handshake with 127.0.0.1:8080", "read reply"])
def test_a_server_that_does_not_answer_ends_the_mode_with_status_1(fake, stage):
    """A stopped server accepts the connection in the kernel and answers
    nothing; one that hangs after the request answers no reply. The mode
    gives up after its time limit and says which answer did not come."""
    server = fake({"api_keys_list": {"silent": True}})
    if stage.startswith("websocket"):
        os.kill(server.proc.pid, signal.SIGSTOP)
    try:
        r = run([PROG, "--key-list"], timeout=90)
    finally:
        os.kill(server.proc.pid, signal.SIGCONT)
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == f"E: {stage}: the server at 127.0.0.1:8080 did not answer within 30 seconds\n"


def test_key_add_prints_the_encrypted_key_string(fake):
    server = fake()
    name, key = " My key", 'se"cr,et'
    r = run([PROG, '--key-add=" My key","se""cr,et",+2'])
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert lines[0] == "I:Added API key  My key"
    m = re.fullmatch(r"I: Encrypted API key string: (\S+)", lines[1])
    assert m and len(lines) == 2
    assert decrypt_key_string(name, m.group(1)) == key
    assert server.requests()[0]["request"] == {"action": "api_key_add", "name": name, "key": key, "role": 2}


def test_repeated_key_add_values_form_one_list(fake):
    server = fake()
    r = run([PROG, "--key-add", "name,key", "--key-add=0"])
    assert r.returncode == 0, r.stderr
    assert server.requests()[0]["request"] == {"action": "api_key_add", "name": "name", "key": "key", "role": 0}


def test_key_list_wins_over_key_add(fake):
    server = fake({"api_keys_list": {"status": "success", "data": []}})
    r = run([PROG, "--key-add=a,b,1", "--key-del=c", "--key-list"])
    assert (r.returncode, r.stdout) == (0, "I: List of installed API keys:\n")
    assert [q["action"] for q in server.requests()] == ["api_keys_list"]


def test_a_rejected_key_add_prints_an_empty_error(fake):
    write_key(bytes(32))  # the stand-in checks against another key than the client's
    server = fake()
    write_key(b"\x01" * 32)
    r = run([PROG, "--key-add=a,b,1"])
    assert (r.returncode, r.stdout, r.stderr) == (1, "", "E: Failed to add API key. Error: \n")
    assert server.requests()[0]["proof_valid"] is False


def test_each_run_sends_a_fresh_proof(fake):
    server = fake()
    for _ in range(3):
        assert run([PROG, "--key-del=x"]).returncode == 0
    reqs = server.requests()
    assert [q["proof_valid"] for q in reqs] == [True, True, True]
    assert len({q["nonce_digest"] for q in reqs}) == 3


def test_a_mode_without_the_administration_key_fails_the_exchange(fake):
    fake()
    cli_support.KEY_PATH.unlink()
    r = run([PROG, "--key-del=x"])
    assert r.returncode == 1
    assert r.stderr == ("E: Failed to delete API key. Error: open /var/lib/vo-didize/admin.key: "
                        "no such file or directory\n")


def test_a_reply_of_the_wrong_type_is_a_decoder_error(fake):
    fake({"reset-password": {"status": "success", "data": 5}})
    r = run([PROG, "--reset-password=alice"])
    assert r.returncode == 1
    assert r.stderr.startswith("E: ") and "data" in r.stderr


async def first_frame(url):
    async with websockets.connect(url) as ws:
        return await asyncio.wait_for(ws.recv(), 10)


TIME_RE = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3} \+05:30"


def test_start_on_a_new_database_without_lxdbr0(fresh_state, tmp_path):
    db = tmp_path / "new.db"
    proc, out, err = start_server(db, env={"TZ": "Asia/Kolkata"}, netns=True)
    assert proc.wait(60) == 1
    records = [json.loads(line) for line in out.read_text().splitlines()]
    # Without LXD in reach its one WARN record follows the start record.
    assert [(r["level"], r["msg"]) for r in records[1:]] in ([], [("WARN", "LXD cannot be reached")]), records
    record = records[0]
    assert list(record) == ["time", "level", "msg", "Git_revision"]
    assert re.fullmatch(TIME_RE, record["time"]), record["time"]
    assert (record["level"], record["msg"]) == ("INFO", "")
    assert err.read_text().startswith("E: E: could not find interface: ")
    assert err.read_text().count("\n") == 1
    # Step 10 created the database with its schema, the password file and the key.
    with sqlite3.connect(db) as c:
        version = c.execute("select value from settings where name = 'version'").fetchone()
    assert version == ("115",)
    assert len((fresh_state / "admin.key").read_bytes()) == 32
    assert (fresh_state / "init_password").exists()


def test_a_failing_start_up_transaction_ends_with_status_2(fresh_state, tmp_path):
    db = tmp_path / "bad.db"
    db.write_text("this is not a database file, not at all" * 100)
    proc, out, err = start_server(db)
    assert proc.wait(60) == 2
    assert err.read_text().strip() != ""
    assert json.loads(out.read_text().splitlines()[0])["level"] == "INFO"


@pytest.mark.parametrize("case", ["no folder", "not a database", "read-only state folder"])
def test_a_start_up_failure_names_the_path(fresh_state, tmp_path, case):
    db = tmp_path / ("no-dir/vo.db" if case == "no folder" else "vo.db")
    if case == "not a database":
        db.write_text("this is not a database file, not at all" * 100)
    if case == "read-only state folder":
        subprocess.run(["mount", "--bind", "-o", "ro", str(fresh_state), str(fresh_state)], check=True)
    try:
        r = run([PROG, str(db)])
    finally:
        if case == "read-only state folder":
            subprocess.run(["umount", str(fresh_state)], check=True)
    assert r.returncode == 2
    text = r.stderr
    assert text.startswith(f"database {db}: ") and text.count("\n") == 1, text
    if case == "no folder":
        assert text == f"database {db}: unable to open database file\n"
    elif case == "not a database":
        assert text == f"database {db}: file is not a database\n"
    else:
        assert re.search(rf"\(for {fresh_state}/[a-z_.]+\): read-only file system\n$", text), text


def test_the_server_stays_up_with_both_listeners(fresh_state, tmp_path):
    proc, out, err = start_server(tmp_path / "vo.db", args=["--scan=35s", "-d"])
    try:
        wait_port("127.0.0.1", 8080, 30, proc)
        wait_port("10.199.0.1", 8081, 30, proc)
        for host, port in (("127.0.0.1", 8080), ("10.199.0.1", 8081)):
            assert "version" in json.loads(asyncio.run(first_frame(f"ws://{host}:{port}/")))
        assert proc.poll() is None
        record = json.loads(out.read_text().splitlines()[0])
        assert list(record) == ["time", "level", "msg", "Git_revision"]
        assert "cannot read the administration key" not in err.read_text()
    finally:
        stop(proc)


def test_a_taken_port_ends_the_server_with_status_2(fresh_state, tmp_path):
    blocker = socket.socket()
    blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    blocker.bind(("127.0.0.1", 8080))
    blocker.listen()
    try:
        proc, out, err = start_server(tmp_path / "vo.db")
        try:
            assert proc.wait(30) == 2
        finally:
            stop(proc)
        assert err.read_text().strip() != ""
    finally:
        blocker.close()


def test_a_bridge_without_ipv4_leaves_the_loopback_listener_alone(fresh_state, tmp_path):
    db = tmp_path / "vo.db"
    err_path = tmp_path / "noaddr.stderr"
    script = ("ip link set lo up && ip link add lxdbr0 type bridge && ip link set lxdbr0 up && "
              f'exec "{PROG}" "{db}"')
    with open(err_path, "w") as err:
        proc = subprocess.Popen(["unshare", "--net", "--", "sh", "-c", script],
                                stdout=subprocess.DEVNULL, stderr=err)
    try:
        deadline = time.time() + 30
        while "no IPv4 address" not in err_path.read_text() and time.time() < deadline:
            assert proc.poll() is None, err_path.read_text()
            time.sleep(0.1)
        assert err_path.read_text() == "E: interface lxdbr0 has no IPv4 address; serving 127.0.0.1:8080 only\n"
        time.sleep(0.5)
        assert proc.poll() is None
    finally:
        stop(proc)


def test_a_second_server_on_the_same_state_folder_exits_before_it_reads_a_row(server_factory, tmp_path):
    """The state folder is held by the running server: a second one exits at
    once, before its start record and before it opens any database (its own,
    or the running server's, whose live rows it would settle); the client
    modes do not look at the lock."""
    first = server_factory(args=["-d"])
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    message = "E: another server runs on the state folder /var/lib/vo-didize; this server ends\n"
    for db in (elsewhere / "vo.db", first.db):
        r = run([PROG, "-d", str(db)], timeout=30)
        assert (r.returncode, r.stdout, r.stderr) == (1, "", message), db
    assert list(elsewhere.iterdir()) == []
    assert first.proc.poll() is None
    r = run([PROG, "--key-list"], timeout=30)
    assert (r.returncode, r.stdout) == (0, "I: List of installed API keys:\n"), r.stderr
