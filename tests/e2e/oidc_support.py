"""OpenID Connect providers for the login tests, run once per test session.

`test_ca` makes a certificate authority of the tests and a certificate for
127.0.0.1 signed by it, and adds the authority to the system's trusted store
(/etc/ssl/certs/ca-certificates.crt: the sandbox's /etc is a private overlay,
so the host's store is untouched); the server under test then verifies the
providers like any public one.

`oidc_provider` runs the real provider (npm's oidc-provider, tests/oidc) on
https://127.0.0.1:18900; `login_code` drives its login and consent pages with
plain HTTP requests, as a browser would, and returns the code for the
server's redirect URL. Accounts are set per test with `set_account`.

`oidc_standin` runs tests/standins/oidc_provider.py on https://127.0.0.1:18910
for what the real provider will not do (forged signatures, another audience,
no end-session endpoint, a token endpoint that never answers).
"""
import http.client
import json
import pathlib
import re
import secrets
import ssl
import subprocess
import urllib.parse

import pytest

from cli_support import stop
from conftest import SOURCE, in_sandbox, wait_port

SYSTEM_STORE = pathlib.Path("/etc/ssl/certs/ca-certificates.crt")
PROVIDER_PORT = 18900
PROVIDER = f"https://127.0.0.1:{PROVIDER_PORT}"
STANDIN_PORT = 18910
STANDIN = f"https://127.0.0.1:{STANDIN_PORT}"
REDIRECT = "https://panel.vo-didize.test/oidc/callback"
SCOPE = "openid profile email groups"


class TestCA:
    def __init__(self, workdir):
        self.dir = pathlib.Path(workdir)
        d = self.dir

        def openssl(*args):
            subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60)

        openssl("req", "-x509", "-nodes", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-days", "2", "-subj", "/CN=vo-didize test CA", "-keyout", str(d / "ca.key"),
                "-out", str(d / "ca.pem"))
        openssl("req", "-nodes", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-subj", "/CN=127.0.0.1", "-keyout", str(d / "key.pem"), "-out", str(d / "server.csr"))
        (d / "ext.cnf").write_text("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
        openssl("x509", "-req", "-in", str(d / "server.csr"), "-CA", str(d / "ca.pem"), "-CAkey",
                str(d / "ca.key"), "-CAcreateserial", "-days", "2", "-extfile", str(d / "ext.cnf"),
                "-out", str(d / "cert.pem"))
        self.cert, self.key, self.ca = d / "cert.pem", d / "key.pem", d / "ca.pem"

    def context(self):
        return ssl.create_default_context(cafile=str(self.ca))


@pytest.fixture(scope="session")
def test_ca(tmp_path_factory):
    assert in_sandbox(), "the trusted store is changed only inside the sandbox"
    ca = TestCA(tmp_path_factory.mktemp("test-ca"))
    with open(SYSTEM_STORE, "a") as store:
        store.write("\n" + ca.ca.read_text())
    return ca


class Peer:
    """A provider process of the tests: its output in WORKDIR/peer.log, ready
    once its port opens, ended by its PID."""

    def __init__(self, workdir, ca, command, port, cwd=None):
        self.dir = pathlib.Path(workdir)
        self.context = ca.context()
        self.log_path = self.dir / "peer.log"
        self._log = open(self.log_path, "w")
        self.proc = subprocess.Popen(command, stdout=self._log, stderr=subprocess.STDOUT, cwd=cwd)
        wait_port("127.0.0.1", port, 30, self.proc)

    def stop(self):
        stop(self.proc)
        self._log.close()


class NodeProvider(Peer):
    def __init__(self, workdir, ca):
        d = pathlib.Path(workdir)
        for name in ("cert.pem", "key.pem"):
            (d / name).write_bytes((ca.dir / name).read_bytes())
        self.accounts = {}
        (d / "accounts.json").write_text("{}")
        script = SOURCE / "tests" / "oidc" / "provider.mjs"
        super().__init__(d, ca, ["node", str(script), str(PROVIDER_PORT), str(d)], PROVIDER_PORT, script.parent)

    def _write_accounts(self):
        (self.dir / "accounts.json").write_text(json.dumps(self.accounts))

    def set_account(self, login, **claims):
        self.accounts[login] = claims
        self._write_accounts()


@pytest.fixture(scope="session")
def oidc_provider(test_ca, tmp_path_factory):
    provider = NodeProvider(tmp_path_factory.mktemp("oidc-provider"), test_ca)
    yield provider
    provider.stop()


class Browser:
    """Just enough of a browser for the provider's pages: cookies and redirects by hand."""

    def __init__(self, context):
        self.context = context
        self.cookies = {}

    def request(self, method, url, form=None):
        u = urllib.parse.urlsplit(url)
        conn = http.client.HTTPSConnection(u.hostname, u.port, context=self.context, timeout=20)
        headers = {}
        if self.cookies:
            headers["Cookie"] = "; ".join(f"{k}={v}" for k, v in self.cookies.items())
        body = None
        if form is not None:
            body = urllib.parse.urlencode(form)
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        conn.request(method, u.path + ("?" + u.query if u.query else ""), body=body, headers=headers)
        reply = conn.getresponse()
        text = reply.read().decode("utf-8", "replace")
        for header, value in reply.getheaders():
            if header.lower() == "set-cookie":
                name, _, rest = value.partition("=")
                self.cookies[name.strip()] = rest.split(";", 1)[0]
        location = reply.getheader("Location")
        conn.close()
        return reply.status, (urllib.parse.urljoin(url, location) if location else None), text


def login_code(provider, login, client_id="panel"):
    """Logs `login` in at the provider's pages and returns the authorization code."""
    browser = Browser(provider.context)
    query = urllib.parse.urlencode({"client_id": client_id, "response_type": "code", "scope": SCOPE,
                                    "redirect_uri": REDIRECT, "state": secrets.token_hex(8),
                                    "nonce": secrets.token_hex(8)})
    url, form = f"{PROVIDER}/auth?{query}", None
    for _ in range(20):
        status, location, page = browser.request("POST" if form else "GET", url, form)
        if location and location.startswith(REDIRECT):
            params = urllib.parse.parse_qs(urllib.parse.urlsplit(location).query)
            assert "code" in params, location
            return params["code"][0]
        if location:
            url, form = location, None
            continue
        assert status == 200, (status, page[:500])
        prompt = re.search(r'name="prompt" value="(\w+)"', page)
        assert prompt, page[:500]
        action = re.search(r'action="([^"]+)"', page).group(1)
        url = urllib.parse.urljoin(url, action)
        form = {"prompt": "login", "login": login, "password": "any"} if prompt.group(1) == "login" else \
            {"prompt": prompt.group(1)}
    raise AssertionError("the provider's pages did not lead to the redirect URL")


class StandIn(Peer):
    def __init__(self, workdir, ca):
        script = SOURCE / "tests" / "standins" / "oidc_provider.py"
        super().__init__(workdir, ca, ["/usr/bin/python3", str(script), str(STANDIN_PORT), str(ca.cert),
                                       str(ca.key), str(workdir)], STANDIN_PORT)

    def _call(self, method, path, body=None):
        conn = http.client.HTTPSConnection("127.0.0.1", STANDIN_PORT, context=self.context, timeout=20)
        conn.request(method, path, body=json.dumps(body) if body is not None else None,
                     headers={"Content-Type": "application/json"})
        reply = conn.getresponse()
        data = json.loads(reply.read())
        conn.close()
        return data

    def discovery(self, case):
        return f"{STANDIN}/{case}/.well-known/openid-configuration"

    def issue(self, id_token=None, access_token=None, userinfo=None):
        """A code whose token reply holds tokens with these claims ("opaque": an opaque access token)."""
        return self._call("POST", "/_issue", {"id_token": id_token, "access_token": access_token,
                                              "userinfo": userinfo or {}})["code"]

    def requests(self):
        return self._call("GET", "/_requests")


@pytest.fixture(scope="session")
def oidc_standin(test_ca, tmp_path_factory):
    standin = StandIn(tmp_path_factory.mktemp("oidc-standin"), test_ca)
    yield standin
    standin.stop()
