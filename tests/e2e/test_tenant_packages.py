"""Upgrades and add-on packages through LXD's exec API, on a Debian-like and a
CentOS-like tenant image."""
import pytest

from lxd_support import IMAGE, lxd  # noqa: F401  (fixture)
from tenant_support import CENTOS, DEBIAN, drive, tenant_images, tenants  # noqa: F401  (fixtures)

APT_UPGRADE = ["apt", "-o", "Dpkg::Options::=--force-confdef", "-o", "Dpkg::Options::=--force-confold",
               "full-upgrade", "-y"]
YUM_ADVICE = "Check the tenant logs in the /var/log/yum.log file for more details."
APT_ADVICE = "Check the tenant logs in the /var/log/apt folder for more details."


def package_calls(tenants, name):
    return [c for c in tenants.calls(name) if c[0] in ("yum", "apt-get", "apt")]


def test_distribution_tests_tell_the_images_apart(tenants, drive):
    deb, rpm, plain = tenants.make("deb"), tenants.make("rpm", CENTOS), tenants.make("plain", IMAGE)
    assert [drive.ok("centos", deb), drive.ok("debian", deb)] == [False, True]
    assert [drive.ok("centos", rpm), drive.ok("debian", rpm)] == [True, False]
    assert [drive.ok("centos", plain), drive.ok("debian", plain)] == [False, False]
    assert drive.stderr == ""  # a missing folder is no failure
    drive.ok("stop", plain)
    assert drive.ok("centos", plain) is False
    assert "Instance is not running" in drive.stderr


@pytest.mark.parametrize("script, error, steps", [
    ({}, None, 2),
    ({"apt-get-update": ("W: mirror slow\n", 0), "apt-full-upgrade": ("W: held back\n", 0)}, None, 2),
    ({"apt-get-update": ("E: no network\n", 100)}, "E: no network\n", 1),
    ({"apt-full-upgrade": ("E: dpkg was interrupted\n", 100)}, APT_ADVICE, 2),
    ({"apt-full-upgrade": ("", 100)}, None, 2),  # no standard error: no failure
])
def test_debian_upgrade(tenants, drive, script, error, steps):
    name = tenants.make("debup")
    for key, (err, code) in script.items():
        tenants.script(name, key, err=err, code=code)
    assert drive("upgrade", name)["error"] == error
    assert package_calls(tenants, name) == [["apt-get", "update"], APT_UPGRADE][:steps]


@pytest.mark.parametrize("script, error", [
    ({}, None),
    ({"yum-upgrade": ("warning: rpmdb altered outside yum\n", 0)}, None),
    ({"yum-upgrade": ("Error: Nothing to do\n", 1)}, YUM_ADVICE),
    ({"yum-clean": ("yum: locked\n", 1)}, "yum: locked\n"),
])
def test_centos_upgrade(tenants, drive, script, error):
    name = tenants.make("rpmup", CENTOS)
    tenants.sh(name, "mkdir -p /etc/apt")  # both: CentOS wins
    for key, (err, code) in script.items():
        tenants.script(name, key, err=err, code=code)
    assert drive("upgrade", name)["error"] == error
    expected = [["yum", "clean", "all"], ["yum", "upgrade", "-y"]]
    assert package_calls(tenants, name) == expected[:1 if error and "locked" in error else 2]


def test_upgrade_of_an_unknown_distribution_does_nothing_and_an_untellable_one_fails(tenants, drive):
    name = tenants.make("other", IMAGE)
    assert drive("upgrade", name)["error"] is None
    drive.ok("stop", name)
    assert drive("upgrade", name)["error"] == "Instance is not running"
    out = drive("install", name, "pbx-addon")
    assert out["error"] == "Instance is not running"


def test_packages_install_and_remove_inside_the_container(tenants, drive):
    deb, rpm = tenants.make("debpkg"), tenants.make("rpmpkg", CENTOS)
    drive.ok("install", deb, "pbx-addon")
    drive.ok("uninstall", deb, "pbx-addon")
    drive.ok("install", rpm, "pbx-addon")
    drive.ok("uninstall", rpm, "pbx-addon")
    assert package_calls(tenants, deb) == [
        ["apt-get", "-o", "Dpkg::Options::=--force-confold", "-o", "Dpkg::Options::=--force-confdef", "-y",
         "install", "pbx-addon"],
        ["apt-get", "-y", "remove", "pbx-addon"]]
    assert package_calls(tenants, rpm) == [["yum", "-y", "install", "pbx-addon"], ["yum", "-y", "remove", "pbx-addon"]]

    tenants.script(deb, "apt-get-install", out="Reading package lists...\n",
                   err="E: Unable to locate package nosuch\n", code=100)
    out = drive("install", deb, "nosuch")
    assert out["error"] == "E: Unable to locate package nosuch\n"
    out = drive("install", deb, "--purge")
    assert out["error"] and "package name" in out["error"]
    assert not [c for c in tenants.calls(deb) if "--purge" in c]


def test_a_package_read_follows_installs_and_never_takes_a_failure_for_absent(tenants, drive):
    deb, rpm, plain = tenants.make("debread"), tenants.make("rpmread", CENTOS), tenants.make("plainread", IMAGE)
    for name in (deb, rpm):
        assert drive.ok("package", name, "pbx-addon") == "absent"
        drive.ok("install", name, "pbx-addon")
        assert drive.ok("package", name, "pbx-addon") == "installed"
        assert drive.ok("package", name, "other-addon") == "absent"
        drive.ok("uninstall", name, "pbx-addon")
        assert drive.ok("package", name, "pbx-addon") == "absent"
    assert drive.ok("package", plain, "pbx-addon") == "unmanaged"

    # A failed install leaves nothing installed.
    tenants.script(deb, "apt-get-install", err="E: Unable to locate package nosuch\n", code=100)
    assert drive("install", deb, "nosuch")["error"]
    assert drive.ok("package", deb, "nosuch") == "absent"

    tenants.script(deb, "dpkg-query", err="dpkg-query: error: parsing file '/var/lib/dpkg/status'\n", code=2)
    out = drive("package", deb, "pbx-addon")
    assert out["result"] == "unreadable" and "parsing file" in out["reason"], out
    tenants.script(rpm, "rpm", out="error: rpmdb open failed\n", code=1)
    out = drive("package", rpm, "pbx-addon")
    assert out["result"] == "unreadable" and "rpmdb open failed" in out["reason"], out
    drive.ok("stop", plain)
    out = drive("package", plain, "pbx-addon")
    assert out["result"] == "unreadable" and "not running" in out["reason"], out
