"""The server's memory figures as /proc reports them: its resident size now,
its peak over a stretch, a table of peaks against the idle size; and the
command line the burst benchmarks share."""
import argparse
import threading
import time


def status_kib(pid, field):
    """FIELD of /proc/PID/status (VmRSS, VmHWM) in KiB; 0 when it is not there."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


class Peak:
    """The largest VmRSS seen from start to stop, and VmHWM reset at the start."""

    def __init__(self, pid):
        self.pid, self.peak, self._stop = pid, 0, threading.Event()
        try:
            with open(f"/proc/{pid}/clear_refs", "w") as f:
                f.write("5")
        except OSError:
            pass
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            self.peak = max(self.peak, status_kib(self.pid, "VmRSS"))
            time.sleep(0.005)

    def stop(self):
        self._stop.set()
        self._thread.join()
        return max(self.peak, status_kib(self.pid, "VmHWM"))


def print_peaks(bench, what, idle, rows):
    """The report of a benchmark of peaks: its name and time, the idle resident
    size, then one line per row (name, peak KiB, resident KiB after, outcome)."""
    print(f"{bench} benchmark: {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}; idle resident size "
          f"{idle / 1024:.1f} MiB")
    print(f"{what:50} {'peak MiB':>9} {'x idle':>7} {'after MiB':>10}  outcome")
    for name, peak, after, outcome in rows:
        print(f"{name:50} {peak / 1024:9.1f} {peak / idle:7.2f} {after / 1024:10.1f}  {outcome}")


def arguments(password=True):
    """The options every burst benchmark takes: the server's PID, the file of
    the admin's password (when it logs in) and the idle wait before the first
    figure; a benchmark adds its own sizes."""
    p = argparse.ArgumentParser()
    p.add_argument("--pid", type=int, required=True)
    if password:
        p.add_argument("--password-file", required=True)
    p.add_argument("--idle-seconds", type=float, default=3.0)
    return p
