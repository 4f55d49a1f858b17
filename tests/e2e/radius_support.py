"""A real FreeRADIUS on loopback for the RADIUS login tests, and small UDP
stand-ins for servers that misbehave.

`freeradius` (session scope) writes a private configuration (client
127.0.0.1 with the secret "testing123", the test vendor 64999 and two users)
and runs `freeradius -X` on 127.0.0.1:21812 once per test session; it is
ended by its PID. The users:
- alice / "alicepw": accepted by PAP and CHAP;
- bob / "bobpw": accepted only when the request carries the vendor attribute
  Testvendor-Tenant (64999, type 1) with the value "t1".

`UdpStandIn` answers every datagram on a loopback port with what its
`answer` function returns (nothing, garbage, a reply under another secret)
and records what it received.
"""
import hashlib
import pathlib
import socket
import subprocess
import threading
import time

import pytest

import secrets_support
from cli_support import stop

PORT = 21812
SECRET = "testing123"
secrets_support.note(SECRET, "the RADIUS shared secret")
ADDRESS = f"127.0.0.1:{PORT}"

RADIUSD_CONF = """\
prefix = /usr
exec_prefix = /usr
sysconfdir = /etc
localstatedir = /var
sbindir = /usr/sbin
logdir = {w}/log
raddbdir = {w}/raddb
run_dir = {w}/run
confdir = ${{raddbdir}}
modconfdir = ${{confdir}}/mods-config
db_dir = ${{raddbdir}}
libdir = /usr/lib/freeradius
dictdir = /usr/share/freeradius
name = freeradius
pidfile = ${{run_dir}}/${{name}}.pid
max_request_time = 30
cleanup_delay = 5
max_requests = 1024
hostname_lookups = no
log {{ destination = stdout
      auth = yes }}
security {{ allow_core_dumps = no
           max_attributes = 200
           reject_delay = 0
           status_server = yes }}
thread pool {{ start_servers = 2
              max_servers = 4
              min_spare_servers = 1
              max_spare_servers = 3
              max_requests_per_server = 0 }}
client localhost {{ ipaddr = 127.0.0.1
                   secret = {secret} }}
modules {{ pap {{ normalise = yes }}
          chap {{ }}
          files {{ filename = ${{raddbdir}}/users }} }}
server default {{
  listen {{ type = auth
           ipaddr = 127.0.0.1
           port = {port} }}
  authorize {{
    chap
    files
    pap
  }}
  authenticate {{
    Auth-Type PAP {{
      pap
    }}
    Auth-Type CHAP {{
      chap
    }}
  }}
  post-auth {{
  }}
}}
"""

DICTIONARY = """\
VENDOR Testvendor 64999
BEGIN-VENDOR Testvendor
ATTRIBUTE Testvendor-Tenant 1 string
ATTRIBUTE Testvendor-Role 2 integer
END-VENDOR Testvendor
"""

USERS = """\
alice Cleartext-Password := "alicepw"
      Reply-Message := "hello alice"

bob Cleartext-Password := "bobpw", Testvendor-Tenant == "t1"
    Reply-Message := "hello bob"
"""


class FreeRadius:
    def __init__(self, workdir):
        self.workdir = pathlib.Path(workdir)
        raddb = self.workdir / "raddb"
        for d in ("raddb", "log", "run"):
            (self.workdir / d).mkdir(parents=True, exist_ok=True)
        (raddb / "radiusd.conf").write_text(RADIUSD_CONF.format(w=self.workdir, secret=SECRET, port=PORT))
        (raddb / "dictionary").write_text(DICTIONARY)
        (raddb / "users").write_text(USERS)
        self.log_path = self.workdir / "freeradius.log"
        check = subprocess.run(["freeradius", "-XC", "-d", str(raddb)], capture_output=True, text=True,
                               timeout=60)
        if check.returncode != 0:
            raise RuntimeError("freeradius refused its configuration:\n" + check.stdout + check.stderr)
        self._log = open(self.log_path, "w")
        self.proc = subprocess.Popen(["freeradius", "-X", "-d", str(raddb)], stdout=self._log,
                                     stderr=subprocess.STDOUT)
        deadline = time.time() + 30
        while "Ready to process requests" not in self.log():
            if self.proc.poll() is not None or time.time() > deadline:
                self.stop()
                raise RuntimeError("freeradius did not start:\n" + self.log())
            time.sleep(0.05)

    def log(self):
        return self.log_path.read_text()

    def stop(self):
        stop(self.proc)
        self._log.close()


@pytest.fixture(scope="session")
def freeradius(tmp_path_factory):
    server = FreeRadius(tmp_path_factory.mktemp("freeradius"))
    yield server
    server.stop()


def response_authenticator(reply_without_auth, request, secret):
    """MD5 over code, identifier, length, the request's authenticator, the attributes, the secret."""
    return hashlib.md5(reply_without_auth[:4] + request[4:20] + reply_without_auth[20:] +
                       secret.encode()).digest()


def signed_reply(request, code, secret, identifier=None):
    """A reply to `request` with one Reply-Message, signed under `secret`."""
    attrs = bytes([18, 7]) + b"hello"
    ident = request[1] if identifier is None else identifier
    head = bytes([code, ident]) + (20 + len(attrs)).to_bytes(2, "big")
    unsigned = head + bytes(16) + attrs
    return head + response_authenticator(unsigned, request, secret) + attrs


class UdpStandIn:
    """A UDP responder on 127.0.0.1 (an ephemeral port) run by a thread of the
    test process. `answer(request)` gives the datagrams to send back."""

    def __init__(self, answer):
        self.answer = answer
        self.received = []
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.1)
        self.address = "127.0.0.1:%d" % self.sock.getsockname()[1]
        self._stopping = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while not self._stopping:
            try:
                data, peer = self.sock.recvfrom(65536)
            except socket.timeout:
                continue
            self.received.append((time.monotonic(), data))
            for d in self.answer(data):
                self.sock.sendto(d, peer)

    def close(self):
        self._stopping = True
        self._thread.join(5)
        self.sock.close()


@pytest.fixture
def stand_in():
    """Makes UDP stand-ins; closes each at the end of the test."""
    made = []

    def make(answer):
        s = UdpStandIn(answer)
        made.append(s)
        return s

    yield make
    for s in made:
        s.close()


def closed_port():
    """A loopback UDP port with nothing bound to it (the kernel answers port unreachable)."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return "127.0.0.1:%d" % s.getsockname()[1]
