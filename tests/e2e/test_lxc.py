"""The container adapter against the sandbox's real LXD, through tests/drivers/lxc_driver.

Lifecycle operations go through the qorn-lxc stand-in (its argument vectors are
read back from its log); reads go to LXD over its socket and are compared with
what LXD itself answers.
"""
import json
import os

import pytest

from conftest import BUILD, SOURCE, run, run_driver
from lxd_support import IMAGE, lxd, read_argv_log  # noqa: F401  (fixture)

DRIVER = BUILD / "tests" / "lxc_driver"
GiB = 1073741824


@pytest.fixture
def drive(tmp_path):
    log = tmp_path / "standins.log"

    def call(*args, env=None):
        e = dict(os.environ, VO_STANDIN_LOG=str(log))
        e.update(env or {})
        return run_driver([DRIVER, *args], env=e, timeout=180)[0]

    call.log = log
    return call


def ok(out):
    assert out["error"] is None, out
    return out["result"]


@pytest.fixture
def names(lxd):
    made = []
    yield made
    lxd.cleanup(*made)


def test_lifecycle_runs_the_helper_with_its_exact_arguments_and_reads_back_the_limits(lxd, drive, names):
    names.append("acme")
    ok(drive("create", "acme", IMAGE, 10, 2.5, 1.25))
    assert read_argv_log(drive.log)[-1] == [
        "init", IMAGE, "acme", "--cpu", "1.2", "--hd", "10GiB", "--mem", "2560MiB"]

    rec = ok(drive("container", "acme"))
    inst = lxd.instance("acme")
    assert rec["name"] == "acme" and rec["status"] == inst["status"] == "Stopped"
    assert rec["config"]["limits.cpu.allowance"] == inst["expanded_config"]["limits.cpu.allowance"]
    assert rec["config"]["limits.memory"] == inst["expanded_config"]["limits.memory"] == "2560MiB"
    assert rec["devices"]["root"] == {"path": "/", "size": inst["expanded_devices"]["root"]["size"]}
    assert "eth0" not in rec["devices"]  # only disks
    assert (rec["cpu"], rec["memory"], rec["disk"]) == (1.2, 2, 10)
    assert ok(drive("running", "acme")) is False

    ok(drive("limits", "acme", 5, 1, 2))
    assert read_argv_log(drive.log)[-1] == [
        "res", "cfg", "acme", "--cpu", "2.0", "--hd", "5GiB", "--mem", "1024MiB"]
    rec = ok(drive("container", "acme"))
    assert (rec["cpu"], rec["memory"], rec["disk"]) == (2, 1, 5)

    ok(drive("start", "acme"))
    assert ok(drive("running", "acme")) is True
    ip = ok(drive("ip", "acme"))
    eth0 = lxd.state("acme")["network"]["eth0"]["addresses"]
    assert ip == next(a["address"] for a in eth0 if a["family"] == "inet" and a["scope"] == "global")
    assert ip.startswith("10.199.0.")

    # "already running" / "already stopped" / "not found" with exit 1 are success.
    ok(drive("start", "acme"))
    ok(drive("stop", "acme"))
    assert lxd.state("acme")["status"] == "Stopped"
    ok(drive("stop", "acme"))
    ok(drive("remove", "acme"))
    assert "acme" not in lxd.names()
    ok(drive("remove", "acme"))
    assert [v for v in read_argv_log(drive.log) if v[0] in ("start", "stop", "delete")] == [
        ["start", "acme"], ["start", "acme"], ["stop", "acme"], ["stop", "acme"],
        ["delete", "acme"], ["delete", "acme"]]

    gone = drive("container", "acme")
    assert gone["result"] is None and "not found" in gone["error"].lower()


def test_another_helper_failure_raises_its_shell_error(lxd, drive):
    for op in ("start", "stop"):
        out = drive(op, "nosuch")
        assert out["error"] == "exit status 1" and out["exit_code"] == 1
        assert "not found" in out["stderr"]
    out = drive("create", "dup", "no-such-image", 1, 1, 1)
    assert out["error"] == "exit status 1" and out["exit_code"] == 1
    assert "dup" not in lxd.names()


def test_ipv4_address_is_empty_when_eth0_has_only_link_local_and_ipv6(lxd, drive, names):
    names.append("linky")
    ok(drive("create", "linky", IMAGE, 1, 0.25, 0.5))
    ok(drive("start", "linky"))
    lxd.lxc("exec", "linky", "--", "sh", "-c",
            "ip -4 addr flush dev eth0 && ip addr add 169.254.3.4/16 scope link dev eth0 && "
            "ip -6 addr add fd00::5/64 dev eth0")
    rec = ok(drive("container", "linky"))
    families = {(a["family"], a["scope"]) for a in rec["state"]["network"]["eth0"]["addresses"]}
    assert ("inet", "link") in families and ("inet6", "global") in families
    assert ok(drive("ip", "linky")) == ""
    assert rec["ip4"] == ""
    assert rec["state"]["network"]["lo"]["addresses"]  # every interface is in the record


def test_containers_come_in_lxds_order(lxd, drive, names):
    for n in ("zeta", "alpha"):
        names.append(n)
        ok(drive("create", n, IMAGE, 1, 0.5, 1))
    listed = [c["name"] for c in ok(drive("containers"))]
    assert listed == lxd.names()
    assert {"zeta", "alpha"} <= set(listed)


def test_images_under_every_alias_and_valid_image(lxd, drive):
    fingerprint = lxd.get("/1.0/images/aliases/" + IMAGE)["target"]
    lxd.lxc("image", "alias", "create", "pbx", fingerprint, check=False)
    images = ok(drive("images"))
    assert images[IMAGE]["description"] == "busybox test rootfs"
    assert images[IMAGE]["version"] == "1.0"
    assert images["pbx"] == images[IMAGE]
    assert images[IMAGE]["fingerprint"] == fingerprint
    assert images[IMAGE]["size"] == lxd.get("/1.0/images/" + fingerprint)["size"]
    assert ok(drive("valid", "pbx")) is True
    assert ok(drive("valid", "PBX")) is False
    assert ok(drive("valid", "-pbx")) is False
    assert ok(drive("valid", "")) is False


def test_an_option_like_image_is_refused_before_the_helper_runs(lxd, drive):
    out = drive("create", "opt", "--force", 1, 1, 1)
    assert out["error"] and out["result"] is None
    assert read_argv_log(drive.log) == []
    assert "opt" not in lxd.names()


def test_pool_size_is_the_btrfs_pools_configured_size(lxd, drive):
    pool = lxd.get("/1.0/storage-pools/default")
    assert pool["driver"] == "btrfs" and pool["config"]["size"] == "8GiB"
    assert ok(drive("pool")) == 8 * GiB


def test_without_the_daemon_operations_fail_with_a_clear_error_and_start_up_goes_on(lxd, tmp_path):
    env = dict(os.environ, LXD_SOCKET=str(tmp_path / "no-daemon.socket"), VO_STANDIN_LOG=str(tmp_path / "log"))
    for op, expect_result in (("container", None), ("images", None), ("valid", None), ("pool", 0)):
        args = [str(DRIVER), op] + (["acme"] if op == "container" else ["busybox"] if op == "valid" else [])
        r = run(args, env=env)
        assert r.returncode == 0, r.stderr
        out = json.loads(r.stdout)
        assert out["init_error"].startswith("failed to connect to LXD: dial unix " + str(tmp_path))
        assert out["result"] == expect_result
        if op != "pool":
            assert "no connection to LXD" in out["error"] and "failed to connect to LXD" in out["error"]
        else:
            assert out["error"] is None


def test_with_the_daemon_stopped_operations_fail_and_the_pool_is_zero(lxd, drive, names):
    """The real daemon shut down (lxd-down), then started again for the later tests."""
    names.append("keeper")
    ok(drive("create", "keeper", IMAGE, 1, 0.5, 1))
    down = run([str(SOURCE / "tests/sandbox/lxd-down")], timeout=120)
    assert down.returncode == 0, down.stderr
    try:
        r = run([str(DRIVER), "container", "keeper"], timeout=60)
        out = json.loads(r.stdout)
        assert out["init_error"].startswith("failed to connect to LXD: ")
        assert "no connection to LXD" in out["error"]
        out = json.loads(run([str(DRIVER), "pool"], timeout=60).stdout)
        assert out["result"] == 0 and out["error"] is None
    finally:
        up = run([str(SOURCE / "tests/sandbox/lxd-up")], timeout=180)
        assert up.returncode == 0, up.stderr
    # The daemon started again keeps its containers, pool and image.
    assert ok(drive("container", "keeper"))["name"] == "keeper"
    assert ok(drive("pool")) == 8 * GiB
    assert ok(drive("valid", IMAGE)) is True
