"""The sandbox's MariaDB and Kamailio for the end-to-end tests.

`kamailio_peers` (session scope, used by every test through conftest.py)
starts both once with tests/sandbox/peers/kamailio-up: MariaDB on
/var/run/mysqld/mysqld.sock with Kamailio's schema in the database "kamailio",
and a Kamailio with the domain, dispatcher, dialplan and ctl modules whose
control socket is kamcmd's default, so the server's own "kamcmd X.reload"
reaches it. The sandbox stops both at its end (tests/sandbox/peers/kamailio-down).

`kamailio` (per test) empties the SIP proxy tables the system writes and
reloads what the running proxy still holds, so each test starts from an empty
proxy; after the test it empties the tables only. Kamailio runs at its default reload settings: its dispatcher and
dialplan modules refuse a reload within 5 seconds of the previous one
("error: 500 - Ongoing reload"); `reload` waits that out, and `clear` reloads
only the modules that hold something, so that tests do not wait for nothing.

`dispatchers`, `domains` and `dial_plan` read what the running proxy holds
(`kamcmd dispatcher.list`, `domain.dump`, `dialplan.dump 1`), to show that a
change reached it and not only its tables.
"""
import re
import subprocess
import time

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

    def reload(self, modules=("dispatcher", "domain", "dialplan")):
        for what in modules:
            deadline = time.monotonic() + 12
            out = self.kamcmd(f"{what}.reload")
            while "ongoing reload" in out.lower() and time.monotonic() < deadline:
                time.sleep(0.2)
                out = self.kamcmd(f"{what}.reload")
            assert not out.startswith("error"), out

    def dispatchers(self):
        """The running dispatcher's destinations: {set id: [URI, ...]}."""
        sets, current = {}, None
        for line in self.kamcmd("dispatcher.list").splitlines():
            if m := re.fullmatch(r"\s*ID: (\d+)", line):
                current = sets.setdefault(m[1], [])
            elif (m := re.fullmatch(r"\s*URI: (\S+)", line)) and current is not None:
                current.append(m[1])
        return sets

    def domains(self):
        """The running domain module's domains: {domain: did}."""
        dump = self.kamcmd("domain.dump")
        return dict(re.findall(r"domain: (\S+)\s+did: (\S+)", dump))

    def dial_plan(self):
        """The running dial plan 1: [(match expression, attributes), ...] in Kamailio's order."""
        dump = self.kamcmd("dialplan.dump", "1")
        return [(m, "" if a == "<null string>" else a)
                for m, a in re.findall(r"MATCHEXP: (.*)\n(?:.*\n)*?\s*ATTRS: (.*)", dump)]

    def clear(self, reload=True):
        """Empties the tables and, unless told not to, the running proxy."""
        self.sql("; ".join(f"truncate table {t}" for t in TABLES))
        if not reload:
            return
        held = {"dispatcher": self.dispatchers(), "domain": "did:" in self.kamcmd("domain.dump"),
                "dialplan": self.dial_plan()}
        self.reload([m for m in ("dispatcher", "domain", "dialplan") if held[m]])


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
    # The next user empties the running proxy when it starts: a reload here,
    # right after the test's own, would wait out Kamailio's limit for nothing.
    kamailio_peers.clear(reload=False)
