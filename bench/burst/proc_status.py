"""The server's memory figures as /proc reports them."""


def status_kib(pid, field):
    """FIELD of /proc/PID/status (VmRSS, VmHWM) in KiB; 0 when it is not there."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0
