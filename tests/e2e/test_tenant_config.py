"""A tenant's first configuration and the rename of its container, against the
sandbox's LXD and the tenant test image."""
import os
import pathlib

import pytest

from lxd_support import lxd  # noqa: F401  (fixture)
from kamailio_support import kamailio  # noqa: F401  (fixture)
from tenant_support import drive, tenant_images, tenants  # noqa: F401  (fixtures)

SITES = pathlib.Path("/etc/apache2/sites-enabled")
DOMAIN = "voice.example.com"


@pytest.fixture
def sip(drive, kamailio):
    """The SIP proxy's real database, emptied for the test."""
    drive.env["VO_FQDN2"] = DOMAIN

    class Rows:
        def seed(self, *domains):
            kamailio.sql("; ".join(f"insert into domain(domain, did) values ('{d}', '41')" for d in domains))

        def domains(self):
            return [r[0] for r in kamailio.rows("domain", "domain")]

        def dispatcher(self):
            return kamailio.rows("dispatcher", "setid, destination, description")
    return Rows()


@pytest.fixture
def site_link():
    made = []

    def make(name, target_exists=True):
        SITES.mkdir(parents=True, exist_ok=True)
        target = SITES.parent / "sites-available" / f"container-{name}.conf"
        target.parent.mkdir(parents=True, exist_ok=True)
        if target_exists:
            target.write_text("# site\n")
        link = SITES / f"container-{name}.conf"
        os.symlink(target, link)
        made.extend([link, target])
    yield make
    for p in made:
        if p.is_symlink() or p.exists():
            p.unlink()


def test_configure_starts_pushes_the_proxy_file_and_registers_the_domains(tenants, drive, sip, site_link):
    name = tenants.make("conf", start=False)
    site_link(name, target_exists=False)  # a link whose site file is gone counts as not configured
    assert drive.ok("configured", name) is False
    drive.ok("configure", name)
    address = drive.ok("ip", name)
    assert address.startswith("10.199.0.")
    assert sip.domains() == [name, f"{name}.{DOMAIN}", address]
    assert sip.dispatcher() == [("1", f"sip:{address}:5060", f"{name} default")]
    content, _ = tenants.file(name, "/etc/asterisk/drevane/sip__35-1-proxycfg.conf")
    assert f"fromdomain={name}.{DOMAIN}\n" in content
    # Its rows exist already: a second configuration does not make them again.
    drive.ok("configure", name)
    assert sip.domains() == [name, f"{name}.{DOMAIN}", address]


def test_configure_of_a_configured_tenant_does_nothing_at_all(tenants, drive, sip, site_link):
    name = tenants.make("done", start=False)
    site_link(name)
    assert drive.ok("configured", name) is True
    drive.ok("configure", name)
    assert drive.ok("running", name) is False
    assert sip.domains() == []


def test_configure_without_an_address_fails_clearly_and_writes_no_rows(tenants, drive, sip):
    name = tenants.make("noaddr", start=False)
    tenants.lxd.lxc("config", "device", "remove", name, "eth0")
    drive.env["VO_ADDRESS_WAIT_MS"] = "1500"
    out = drive("configure", name)
    assert out["error"] == f"container '{name}' has no IPv4 address 1 seconds after its start"
    assert sip.domains() == []


def test_rename_onto_an_existing_name_stops_the_old_one_and_renames_nothing(tenants, drive, sip):
    old, taken = tenants.make("acme"), tenants.make("taken", start=False)
    sip.seed(old, f"{old}.{DOMAIN}", "10.199.0.99")
    out = drive("rename", old, taken)
    assert out["error"] == f"target name '{taken}' already exists"
    assert {old, taken} <= set(tenants.lxd.names())
    assert tenants.lxd.state(old)["status"] == "Stopped"
    assert sip.domains() == [old, f"{old}.{DOMAIN}", "10.199.0.99"]


def test_rename_of_an_unregistered_tenant_fails_before_anything(tenants, drive, sip):
    name = tenants.make("unreg")
    assert drive("rename", name, "other")["error"] == f"'{name}' is not configured in Kamailio database"
    assert tenants.lxd.state(name)["status"] == "Running"


def test_rename_moves_the_container_hostname_hosts_provisioning_proxy_and_sip_domain(tenants, drive, sip):
    old, new = "host", "pbx7"
    tenants.made.append(new)
    tenants.make(old)
    sip.seed(old, f"{old}.{DOMAIN}", "10.199.0.98")
    hosts = ("127.0.0.1 localhost\n"
             f"10.199.0.98 {old} {old}.{DOMAIN}\n"
             f"10.199.0.97 {old}2 my{old} {old}\n")
    tenants.sh(old, f"printf '%s' '{hosts}' >/etc/hosts")
    drive.ok("rename", old, new)
    assert old not in tenants.lxd.names()
    assert tenants.lxd.state(new)["status"] == "Running"
    assert tenants.file(new, "/etc/hostname") == (new, "0 0 644")
    assert tenants.file(new, "/etc/hosts")[0] == (
        "127.0.0.1 localhost\n"
        f"10.199.0.98 {new} {new}.{DOMAIN}\n"
        f"10.199.0.97 {old}2 my{old} {new}\n")
    content, _ = tenants.file(new, "/etc/asterisk/drevane/sip__35-1-proxycfg.conf")
    assert f"fromdomain={new}.{DOMAIN}\n" in content
    calls = tenants.calls(new)
    assert ["api_get", "modify_endpoint_host", "7", "-s", f"hostname={new}.{DOMAIN}"] in calls
    assert ["apply_config"] in calls
    assert sip.domains() == [new, f"{new}.{DOMAIN}", "10.199.0.98"]
