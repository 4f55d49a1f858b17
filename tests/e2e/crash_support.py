"""What the crash test checks on the host after a restart, and how it holds a
tenant task at one of its host steps.

`host_inconsistencies` compares the host with the store for every tenant of
the test (names beginning with the prefix): each stored tenant has its
container (running when stored "running"), its site file and link naming its
address, its forwarding chain and NAT rule, its SIP proxy domain rows, and,
when it runs, its own API key stored and its key file inside the container
holding that key (encrypted under the container's serial), and the container's own
setup naming it (host name, hosts file, provisioning host, proxy file's
domain: what a rename changes inside); and no container,
site, chain, SIP domain or tenant key is left of a tenant the store does not
hold.

`Hold` makes the host helper stand-in (tests/standins/bin/qorn-lxc) stop at
its first call of one subcommand (or its Nth), before or after doing its work,
so that the test can kill the server right there.
"""
import base64
import hashlib
import json
import pathlib
import re
import sqlite3
import subprocess
import time

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from apache_support import AVAILABLE, ENABLED, site

BLOCK_FILE = pathlib.Path("/run/standins/qorn-lxc.block")
BLOCKED_FILE = pathlib.Path("/run/standins/qorn-lxc.blocked")
COUNT_FILE = pathlib.Path("/run/standins/qorn-lxc.count")
KEY_FILE = "/etc/qorn/qz.conf"
PROXY_FILE = "/etc/asterisk/drevane/sip__35-1-proxycfg.conf"
# One read of the container's own setup: host name, hosts file, the proxy
# file's "fromdomain", the provisioning host last given (the stand-in
# provisioning API logs each call), each part after a line "--".
INSIDE = ("cat /etc/hostname; echo; echo --; cat /etc/hosts; echo --; "
          f"grep '^fromdomain=' {PROXY_FILE}; echo --; "
          "grep modify_endpoint_host /var/log/standins.log | tail -n 1")


def sql(db, statement, args=()):
    c = sqlite3.connect(db, timeout=10)
    try:
        return c.execute(statement, args).fetchall()
    finally:
        c.close()


def iptables():
    return subprocess.run(["iptables-save"], capture_output=True, text=True, check=True).stdout


def stored_tenants(db, prefix):
    return sql(db, "select uuid, name, status, ip4_address, api_key_name from containers where name like ?",
               (prefix + "%",))


def tenant_problems(lxd, kamailio, rules, domains, keys, tenant, prefix=""):
    uuid, name, status, address, key_name = tenant
    if name not in lxd.names():
        return [f"tenant {name} ({status}) is stored without its container"]
    found = []
    state = lxd.state(name)["status"]
    if status == "uninitialized" or (status == "running") != (state == "Running"):
        found.append(f"tenant {name} is stored {status}, its container is {state}")
    if address:
        if not site(name).exists() or address not in site(name).read_text():
            found.append(f"tenant {name}: no site naming {address}")
        if not (ENABLED / site(name).name).is_symlink():
            found.append(f"tenant {name}: its site is not enabled")
        if f"qz-forward-{name}" not in rules:
            found.append(f"tenant {name}: no forwarding chain to {address}")
        if f"--to-destination {address}:5060" not in rules:
            found.append(f"tenant {name}: no NAT rule to {address}:5060")
    if name not in domains:
        found.append(f"tenant {name}: no SIP proxy domain rows (domains {sorted(domains)})")
    if state == "Running":
        if not key_name or key_name not in keys:
            found.append(f"tenant {name}: its API key {key_name!r} is not stored")
        found += key_file_problems(lxd, name, key_name, keys.get(key_name))
        found += inside_problems(lxd, name, prefix)
    return found


def key_file_text(under, text):
    """The key inside a key file: Base64 of the initialisation vector and the
    AES-256-CBC cipher text under `under` repeated to 32 bytes; None when it
    does not decrypt."""
    try:
        raw = base64.b64decode(text, validate=True)
        dec = Cipher(algorithms.AES((under.encode() * 32)[:32]), modes.CBC(raw[:16])).decryptor()
        unpad = padding.PKCS7(128).unpadder()
        return (unpad.update(dec.update(raw[16:]) + dec.finalize()) + unpad.finalize()).decode()
    except (ValueError, UnicodeDecodeError):
        return None


def key_file_problems(lxd, name, key_name, stored_hash):
    """Where the key file inside the container does not hold the tenant's
    stored key (the store keeps its SHA-256 in hex), encrypted under the
    container's serial (what the tenant's PBX decrypts it with; a key given
    at the creation is named after it, one given later "tenant-<uuid>"). No
    key goes into a message."""
    r = lxd.lxc("exec", name, "--", "cat", KEY_FILE, check=False)
    if r.returncode != 0 or not r.stdout.strip():
        return [f"tenant {name}: no key file"]
    if stored_hash is None:
        return []  # reported already: no key stored
    serial = lxd.lxc("exec", name, "--", "cat", "/etc/qorn/serial", check=False).stdout.strip()
    key = key_file_text(serial, r.stdout)
    if key is None or hashlib.sha256(key.encode()).hexdigest() != stored_hash:
        return [f"tenant {name}: its key file does not hold its stored key {key_name!r}"]
    return []


def inside_problems(lxd, name, prefix):
    """Where the container's own setup does not name it: its host name, a host
    name of the test in its hosts file, the proxy file's domain, the
    provisioning host last given."""
    r = lxd.lxc("exec", name, "--", "sh", "-c", INSIDE, check=False)
    parts = r.stdout.split("--\n")
    if r.returncode != 0 or len(parts) < 4:
        return [f"tenant {name}: its setup inside could not be read ({r.stderr.strip()})"]
    hostname, hosts, proxy, provisioning = (p.strip() for p in parts[:4])
    found = []
    # The image gives no host name of its own; a rename writes the new one.
    if hostname and hostname != name and (not prefix or hostname.startswith(prefix)):
        found.append(f"tenant {name}: host name {hostname!r}")
    for word in hosts.split():
        host = word.split(".")[0]
        if prefix and host.startswith(prefix) and host != name:
            found.append(f"tenant {name}: hosts file names {word}")
    if not proxy.startswith(f"fromdomain={name}."):
        found.append(f"tenant {name}: proxy file {proxy!r}")
    m = re.search(r"hostname=([^.\s]*)", provisioning)
    if m and m.group(1) != name:
        found.append(f"tenant {name}: provisioning host {m.group(1)}.")
    return found


def host_inconsistencies(db, lxd, kamailio, prefix):
    """The differences between the host and the store for the tenants named `prefix`..."""
    tenants = stored_tenants(db, prefix)
    names = {t[1] for t in tenants}
    rules = iptables()
    domains = {r[0] for r in kamailio.sql("select domain from domain")}
    keys = dict(sql(db, "select name, key from api_keys"))
    found = []
    for t in tenants:
        found += tenant_problems(lxd, kamailio, rules, domains, keys, t, prefix)
    for n in lxd.names():
        if n.startswith(prefix) and n not in names:
            found.append(f"container {n} of no stored tenant")
    for d in (AVAILABLE, ENABLED):
        for p in d.glob(f"container-{prefix}*.conf"):
            if p.name[len("container-"):-len(".conf")] not in names:
                found.append(f"site {p} of no stored tenant")
    for chain in re.findall(rf"^:qz-forward-({re.escape(prefix)}\S*)", rules, re.M):
        if chain not in names:
            found.append(f"forwarding chain of {chain}, no stored tenant")
    for d in domains:
        if d.startswith(prefix) and d.split(".")[0] not in names:
            found.append(f"SIP proxy domain {d} of no stored tenant")
    tenant_keys = {k for (k,) in sql(db, "select api_key_name from containers")}
    for (k,) in sql(db, "select name from api_keys where role = 1"):
        if k not in tenant_keys:
            found.append(f"tenant API key {k} of no stored tenant")
    return found


def alive(pid):
    """Whether the process runs (a zombie whose parent was killed has ended)."""
    try:
        return pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):  # gone, or ending while it is read (ESRCH)
        return False


def wait_settled(db, timeout):
    """Waits until the first scan after a restart has settled the tasks the
    killed server left (the journal is empty)."""
    deadline = time.monotonic() + timeout
    while True:
        tables = sql(db, "select 1 from sqlite_master where name = 'tenant_tasks'")
        if not tables or not sql(db, "select 1 from tenant_tasks"):
            return
        assert time.monotonic() < deadline, f"tasks still unsettled: {sql(db, 'select * from tenant_tasks')}"
        time.sleep(0.1)


def running_helpers():
    """The process ids of host helper calls still running (a killed server's
    children go on until they end)."""
    found = []
    for proc in pathlib.Path("/proc").iterdir():
        if not proc.name.isdigit():
            continue
        try:
            argv = (proc / "cmdline").read_bytes().split(b"\0")
        except OSError:
            continue
        if any(a.endswith(b"qorn-lxc") for a in argv[:2]) and alive(int(proc.name)):
            found.append(int(proc.name))
    return found


class Hold:
    """Holds the helper's first call of `subcommand` (or its `nth`, counted
    from now) "before" or "after" its work, until `release`."""

    def __init__(self, subcommand, when, nth=1):
        BLOCKED_FILE.unlink(missing_ok=True)
        COUNT_FILE.unlink(missing_ok=True)
        BLOCK_FILE.parent.mkdir(parents=True, exist_ok=True)
        BLOCK_FILE.write_text(f"{subcommand} {when} {nth}\n")

    def wait(self, timeout):
        """The held call's argument vector, once it is held."""
        deadline = time.monotonic() + timeout
        while not BLOCKED_FILE.exists():
            assert time.monotonic() < deadline, "the held step was never reached"
            time.sleep(0.02)
        return json.loads(BLOCKED_FILE.read_text())["argv"]

    def release(self, timeout=10):
        """Lets a held call fail and waits for its process to end."""
        BLOCK_FILE.unlink(missing_ok=True)
        if BLOCKED_FILE.exists():
            pid = json.loads(BLOCKED_FILE.read_text())["pid"]
            deadline = time.monotonic() + timeout
            while alive(pid) and time.monotonic() < deadline:
                time.sleep(0.02)
            BLOCKED_FILE.unlink(missing_ok=True)
