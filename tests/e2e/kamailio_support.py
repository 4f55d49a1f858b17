"""The sandbox's MariaDB and Kamailio for the end-to-end tests.

`kamailio_peers` (session scope, used by every test through conftest.py)
starts both once with tests/sandbox/peers/kamailio-up: MariaDB on
/var/run/mysqld/mysqld.sock with Kamailio's schema in the database "kamailio",
and a Kamailio with the domain, dispatcher, dialplan and ctl modules whose
control socket is kamcmd's default, so the server's own "kamcmd X.reload"
reaches it. The sandbox stops both at its end (tests/sandbox/peers/kamailio-down).

`kamailio` (per test) empties the SIP proxy tables the system writes and
reloads, so each test starts from an empty proxy.
"""
import subprocess

import pytest

from conftest import SOURCE

SOCKET = "/var/run/mysqld/mysqld.sock"
TABLES = ("domain", "domain_attrs", "dispatcher", "dialplan")


class KamailioPeers:
    """Direct access to the database and to the running proxy, to check what the adapter wrote."""

    socket = SOCKET

    def sql(self, statement):
        """Runs statements as root in the database "kamailio"; the rows of the last, as lists of texts (None for NULL)."""
        r = subprocess.run(["mariadb", "--no-defaults", "-S", SOCKET, "-uroot", "-B", "-N", "-r", "kamailio",
                            "-e", statement], capture_output=True, text=True, timeout=60)
        if r.returncode != 0:
            raise RuntimeError(f"mariadb: {r.stderr.strip()}")
        return [[None if v == "NULL" else v for v in line.split("\t")] for line in r.stdout.splitlines()]

    def rows(self, table, columns):
        return [tuple(r) for r in self.sql(f"select {columns} from {table} order by id")]

    def kamcmd(self, *args):
        """kamcmd's answer; it exits 0 even when Kamailio refuses ("error: NNN - ...")."""
        r = subprocess.run(["kamcmd", *args], capture_output=True, text=True, timeout=30)
        assert r.returncode == 0, r.stderr
        return r.stdout

    def reload(self):
        for what in ("dispatcher", "domain", "dialplan"):
            out = self.kamcmd(f"{what}.reload")
            assert not out.startswith("error"), out

    def clear(self):
        self.sql("; ".join(f"truncate table {t}" for t in TABLES))
        self.reload()


@pytest.fixture(scope="session", autouse=True)
def kamailio_peers(require_sandbox):
    r = subprocess.run([str(SOURCE / "tests/sandbox/peers/kamailio-up")], capture_output=True, text=True,
                       timeout=180)
    if r.returncode != 0:
        pytest.fail(f"kamailio-up failed ({r.returncode}): {r.stderr}")
    return KamailioPeers()


@pytest.fixture
def kamailio(kamailio_peers):
    kamailio_peers.clear()
    yield kamailio_peers
    kamailio_peers.clear()
