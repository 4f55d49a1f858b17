"""Per-step times of each tenant creation, read from an strace log of the
server (bench/tenants/run-inside with STEPS=1 writes it: `strace -f -tt` on
the running server, tracing program starts and ends and what the server
writes to LXD, MariaDB and the console).

A creation runs from the "creating-container" push to the "completed" push.
Between them every host call is an event: a request to LXD's REST API (an
exec with its command), a program started (qorn-lxc, systemctl, iptables-*,
kamcmd) with the time until it ended, a statement sent to MariaDB. Each
event's time is the time until the server's next event, so waits and sleeps
between calls show on the call before them. With LISTING (the driver's
--samples file), each "containers" request sent during the queued creations
is counted under the step the server ran when it was sent, the slow ones
apart (slower than SLOW_MS, 20 by default). Usage: steps.py STRACE_LOG [LISTING]
"""
import bisect
import os
import re
import sys
from datetime import datetime

LINE = re.compile(r"^(\d+)\s+(\d\d:\d\d:\d\d\.\d+)\s+(.*)$")
HTTP = re.compile(r"(GET|POST|PUT|DELETE|PATCH) (/1\.0[^ ]*) HTTP/1\.1")
COMMAND = re.compile(r'\\"command\\":\[(.*?)\]')
EXECVE = re.compile(r'^execve\("([^"]+)", \[(.*?)\]')
EXITED = re.compile(r"^\+\+\+ exited with (\d+) \+\+\+")
CLONED = re.compile(r"(?:^(?:clone3?|vfork|fork)\(|^<\.\.\. (?:clone3?|vfork|fork) resumed>).*= (\d+)$")
SQL = re.compile(r"(?i)(select .{0,50}|insert into \w+|delete from \w+|update \w+ set|start transaction|commit|rollback)")
# Calls made by the qorn-lxc helper itself (its own LXD requests) are shown
# under the helper; everything else of a child is left out.


def seconds(text):
    t = datetime.strptime(text, "%H:%M:%S.%f")
    return t.hour * 3600 + t.minute * 60 + t.second + t.microsecond / 1e6


def unquote_args(text):
    return " ".join(a.strip('"') for a in re.findall(r'"((?:[^"\\]|\\.)*)"', text))


def read(path):
    events, children, started, nested, server = [], {}, {}, set(), None
    execing = {}
    for raw in open(path, errors="replace"):
        m = LINE.match(raw)
        if not m:
            continue
        pid, at, call = int(m.group(1)), seconds(m.group(2)), m.group(3)
        if server is None:
            server = pid  # the log begins with the server's own start
            continue
        if c := CLONED.search(call):
            # A process forked by a program the server started (or by one
            # of its forks) is that program's own business.
            if pid in children or pid in nested:
                nested.add(int(c.group(1)))
            continue
        if e := EXECVE.match(call):
            # A child started by posix_spawn shares the server's memory until
            # it execs, so strace often shows its execve in two lines.
            if call.endswith("= 0"):
                children[pid] = unquote_args(e.group(2))
                started[pid] = at
            elif call.endswith("<unfinished ...>"):
                execing[pid] = (unquote_args(e.group(2)), at)
            continue
        if call.startswith("<... execve resumed>") and pid in execing:
            args, begun = execing.pop(pid)
            if call.endswith("= 0"):
                children[pid], started[pid] = args, begun
            continue
        if (x := EXITED.match(call)) and pid in children:
            took, args = at - started.pop(pid), children.pop(pid)
            if pid not in nested:
                events.append((at - took, "exec", f"{args} (exit {x.group(1)})", took))
            elif took > 0.02 and args.split()[0] != "sleep":
                events.append((at - took, "helper", f"  within: {args} ran {took * 1000:.0f} ms", None))
            continue
        if pid in children or pid in nested:
            if (h := HTTP.search(call)) and pid in children and children[pid].split()[0].endswith("qorn-lxc"):
                events.append((at, "helper", f"  helper: {h.group(1)} {h.group(2)}", None))
            continue
        if call.startswith("sendto(") and (q := SQL.search(call)):
            events.append((at, "sql", "sql " + q.group(1).split("\"")[0][:60], None))
            continue
        if call.startswith("sendmsg(") or call.startswith("writev("):
            # The buffers of a gathered write, joined (an HTTP request's method,
            # target and headers come in buffers of their own).
            call = "".join(re.findall(r'iov_base="((?:[^"\\]|\\.)*)"', call))
        if "creating-container" in call:
            events.append((at, "begin", "push creating-container", None))
        elif '\\"status\\":\\"completed\\"' in call or '"status":"completed"' in call:
            events.append((at, "end", "push completed", None))
        elif (h := HTTP.search(call)) and "/websocket" not in h.group(2):
            # An exec's four stream connections are left out: they take
            # no time of their own worth showing.
            target = re.sub(r"/operations/[^/?]+", "/operations/ID", h.group(2).split("?secret")[0])
            label = f"lxd {h.group(1)} {target}"
            if c := COMMAND.search(call):
                label += " [" + c.group(1).replace('\\"', "") + "]"
            events.append((at, "lxd", label, None))
    events.sort(key=lambda e: e[0])
    return events


def category(kind, label):
    """A step's kind without its details: the program and its first word, or
    the LXD request's method and what it asks for."""
    words = label.split()
    if kind == "exec":
        words = [w for w in words if not w.startswith("/") or w == words[0]]
        return " ".join([words[0].rsplit("/", 1)[-1]] + words[1:2])
    if kind == "lxd":
        target = words[2].split("?")[0]
        return f"lxd {words[1]} {target.rsplit('/', 1)[-1] if '/instances/' in target else target}"
    return kind


def listing_causes(events, samples_path, slow_ms=20.0):
    """Which step of the server ran when each listing was sent, counted for
    all listings and for those slower than slow_ms."""
    own = [e for e in events if e[1] not in ("helper",)]
    starts = [e[0] for e in own]
    everyone, slow = {}, {}
    for line in open(samples_path):
        at, took = map(float, line.split())
        i = max(0, bisect.bisect_right(starts, at) - 1)
        name = category(own[i][1], own[i][2])
        everyone[name] = everyone.get(name, 0) + 1
        if took * 1000 > slow_ms:
            slow[name] = slow.get(name, 0) + 1
    total, total_slow = sum(everyone.values()), sum(slow.values())
    print(f"\"containers\" during the queued creations: {total} requests, {total_slow} slower than {slow_ms:.0f} ms;"
          " the step running when each was sent:")
    for name in sorted(everyone, key=lambda n: -slow.get(n, 0)):
        print(f"  {slow.get(name, 0):5d} slow of {everyone[name]:5d}  {name}")


def main(path, samples_path=None):
    events = read(path)
    runs, current = [], None
    for e in events:
        if e[1] == "begin" and current is None:
            current = [e]
        elif current is not None:
            current.append(e)
            if e[1] == "end":
                runs.append(current)
                current = None
    for n, run in enumerate(runs):
        start = run[0][0]
        print(f"creation {n + 1}: {run[-1][0] - start:.2f} s from the first push to the completion push")
        own = [e for e in run if e[1] != "helper"]
        for i, (at, kind, label, took) in enumerate(run):
            if kind == "helper":
                print(f"  {at - start:7.3f}            {label}")
                continue
            j = own.index((at, kind, label, took))
            gap = own[j + 1][0] - at if j + 1 < len(own) else 0.0
            took_text = f" ran {took * 1000:.0f} ms" if took is not None else ""
            print(f"  {at - start:7.3f} {gap * 1000:7.0f} ms {label}{took_text}")


    if samples_path and os.path.exists(samples_path):
        listing_causes(events, samples_path, float(os.environ.get("SLOW_MS", "20")))


if __name__ == "__main__":
    main(*sys.argv[1:3])
