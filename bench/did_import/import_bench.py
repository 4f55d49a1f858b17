"""The DID route import end to end against a bulk insert into MariaDB alone.

Run by bench/did_import/run-inside (inside tests/sandbox/run, with the
sandbox's MariaDB and Kamailio up and the server listening on 127.0.0.1:8080).

End to end: one console request "import-did-routing" with a CSV text of ROUTES
rows, timed from sending it to its reply, which the server sends after the
routes are stored, the dial plan rows written and Kamailio has reloaded them.
Baseline: the same ROUTES dial plan rows written into MariaDB alone by one
`mariadb` client run (multi-row inserts of 1,000 rows in one transaction after
emptying the table), the cheapest way to put those rows there, and the
three reloads alone (kamcmd dispatcher.reload, domain.reload, dialplan.reload
with those rows in the tables), what Kamailio takes to read them whatever
writes them. Every timed run starts 6 s after the last reload, so that no run
waits for Kamailio's 5 s between reloads of a module.
"""
import argparse
import asyncio
import json
import sqlite3
import statistics
import subprocess
import time
import uuid

import websockets

SOCKET = "/var/run/mysqld/mysqld.sock"


def mariadb(sql_text, timeout=600):
    r = subprocess.run(["mariadb", "--no-defaults", "-S", SOCKET, "-uroot", "-B", "-N", "kamailio"],
                       input=sql_text, capture_output=True, text=True, timeout=timeout)
    if r.returncode != 0:
        raise RuntimeError(f"mariadb: {r.stderr.strip()}")
    return r.stdout


def seed(db, tenants):
    names = [f"bench-t{i:04d}" for i in range(tenants)]
    with sqlite3.connect(db, timeout=30) as c:
        c.executemany("insert into containers (uuid, name) values (?, ?)", [(str(uuid.uuid4()), n) for n in names])
        c.execute("replace into settings(name, value) values ('did_routes_enabled', '1')")
    c.close()
    # Each tenant's SIP domain row gives its dial plan rows their attributes.
    mariadb("delete from domain; insert into domain(domain, did) values " +
            ",".join(f"('{n}', '{i + 1}')" for i, n in enumerate(names)) + ";")
    return names


def routes(names, count):
    return [(names[i % len(names)], f"00{i:07d}*") for i in range(count)]


async def import_once(password, csv_text):
    async with websockets.connect("ws://127.0.0.1:8080/", max_size=None) as ws:
        await ws.recv()  # greeting
        await ws.send(json.dumps({"action": "authenticate", "message_id": 1, "username": "admin",
                                  "password": password}))
        assert json.loads(await ws.recv())["status"] == "success"
        frame = json.dumps({"action": "import-did-routing", "message_id": 2, "format": "csv", "content": csv_text})
        start = time.monotonic()
        await ws.send(frame)
        while True:
            reply = json.loads(await asyncio.wait_for(ws.recv(), 600))
            if reply.get("message_id") == 2:
                break
        elapsed = time.monotonic() - start
    assert reply["status"] == "success" and reply["data"]["status"] == "success", str(reply)[:500]
    return elapsed


# Kamailio refuses a reload of a module within 5 s of its previous one.
RELOAD_GAP = 6


def reloads_once():
    time.sleep(RELOAD_GAP)
    start = time.monotonic()
    for module in ("dispatcher", "domain", "dialplan"):
        r = subprocess.run(["kamcmd", f"{module}.reload"], capture_output=True, text=True, timeout=120)
        if r.returncode != 0 or "error" in r.stdout.lower():
            raise RuntimeError(f"kamcmd {module}.reload: {r.stdout.strip()} {r.stderr.strip()}")
    return time.monotonic() - start


def bulk_insert_sql(rows, dids):
    parts = ["set autocommit=0;", "delete from dialplan;"]
    for i in range(0, len(rows), 1000):
        values = ",".join(f"(1,1,2,'{p}',0,'','','{dids[n]}')" for n, p in rows[i:i + 1000])
        parts.append("insert into dialplan(dpid, pr, match_op, match_exp, match_len, subst_exp, repl_exp, attrs) "
                     f"values {values};")
    parts.append("commit;")
    return "\n".join(parts)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--db", required=True)
    ap.add_argument("--password-file", required=True)
    ap.add_argument("--routes", type=int, default=100_000)
    ap.add_argument("--tenants", type=int, default=1_000)
    ap.add_argument("--runs", type=int, default=3)
    a = ap.parse_args()
    password = open(a.password_file).read().strip("\n")
    names = seed(a.db, a.tenants)
    rows = routes(names, a.routes)
    csv_text = "Tenant name,Pattern\n" + "".join(f"{n},{p}\n" for n, p in rows)
    dids = {n: str(i + 1) for i, n in enumerate(names)}

    end_to_end = []
    for _ in range(a.runs):
        time.sleep(RELOAD_GAP)
        end_to_end.append(asyncio.run(import_once(password, csv_text)))
    assert mariadb("select count(*) from dialplan").strip() == str(a.routes)
    translated = subprocess.run(["kamcmd", "dialplan.translate", "1", "s:000000421"], capture_output=True,
                                text=True, timeout=30).stdout
    assert "Attributes: 422" in translated, translated

    sql_text = bulk_insert_sql(rows, dids)
    bulk = []
    for _ in range(a.runs):
        start = time.monotonic()
        mariadb(sql_text)
        bulk.append(time.monotonic() - start)
    assert mariadb("select count(*) from dialplan").strip() == str(a.routes)
    reloads = [reloads_once() for _ in range(a.runs)]

    e, b, r = statistics.median(end_to_end), statistics.median(bulk), statistics.median(reloads)
    print(f"DID route import of {a.routes} routes over {a.tenants} tenants, median of {a.runs} runs")
    print(f"  end to end (console request to reloaded dial plan): {e:8.2f} s   runs {', '.join(f'{x:.2f}' for x in end_to_end)}")
    print(f"  bulk insert of the same rows into MariaDB alone:     {b:8.2f} s   runs {', '.join(f'{x:.2f}' for x in bulk)}")
    print(f"  the three reloads alone:                             {r:8.2f} s   runs {', '.join(f'{x:.2f}' for x in reloads)}")
    print(f"  ratio (end to end / bulk insert): {e / b:.1f}")
    print(f"  ratio (end to end / (2 x bulk insert + reloads)): {e / (2 * b + r):.2f}")


if __name__ == "__main__":
    main()
