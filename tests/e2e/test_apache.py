"""The web front against the sandbox's real Apache: the tenant sites, links and
includes the adapter writes (through tests/drivers/apache_driver), checked by
`apache2ctl -t`, reloaded through `systemctl reload apache2` and served on
loopback to tenant stand-ins listening on the tenants' addresses."""
import json
import os

import pytest

import websockets

from apache_support import (HOST_DOMAIN, INCLUDES, apache, configtest, fetch, link, site,  # noqa: F401
                            web_front, websocket_exchange)

ALIAS = INCLUDES / "000-qorn-alias.conf"
WHITELIST = INCLUDES / "000-qorn-whitelist.conf"


def assert_reloads(d):
    # The systemctl stand-in checks the configuration with apache2ctl -t first.
    out = d("apply")
    assert out["error"] is None, out


TREES = [
    ("a restricted tenant, the host whitelist and a second domain",
     [("fqdn2", "example.org")],
     [("t1", "10.199.9.11", ["192.0.2.10", "198.51.100.0/24", "2001:db8::/32"])],
     ["203.0.113.5", "2001:db8:1::7"]),
    ("a tenant open through 0.0.0.0/0 beside an open one",
     [],
     [("t1", "10.199.9.11", ["192.0.2.10", "0.0.0.0/0"]), ("t2", "10.199.9.12", [])],
     ["203.0.113.5"]),
    ("tenants without any whitelist",
     [],
     [("t1", "10.199.9.11", []), ("t2", "10.199.9.12", [])],
     []),
]


@pytest.mark.parametrize("what, settings, tenants, host", TREES, ids=[t[0] for t in TREES])
def test_every_generated_tree_passes_the_configuration_test_and_reloads(web_front, what, settings, tenants, host):
    d = web_front
    for key, value in settings:
        d.ok(key, value)
    for name, address, web in tenants:
        d.ok("tenant", name, address, *web)
    d.ok("host-whitelist", *host)
    d.ok("vhosts")
    d.ok("host-include")
    for name, _, _ in tenants:
        assert site(name).stat().st_mode & 0o7777 == 0o644
        assert os.readlink(link(name)) == f"../sites-available/container-{name}.conf"
    assert WHITELIST.exists() == bool(host)
    assert ALIAS.exists() == bool(settings)
    assert INCLUDES.stat().st_mode & 0o7777 == 0o755
    status, text = configtest()
    assert status == 0, text
    assert_reloads(d)


def test_a_live_site_proxies_to_its_tenant_and_refuses_other_sources(web_front, tenant_network):
    d = web_front
    # 127.0.0.2 may reach t1; the host whitelist's address joins the list.
    t1 = d.ok("tenant", "t1", "10.199.9.11", "127.0.0.2")
    t2 = d.ok("tenant", "t2", "10.199.9.12")
    d.ok("host-whitelist", "127.0.0.3")
    d.ok("vhost", t1)
    d.ok("vhost", t2)
    assert_reloads(d)

    assert fetch("t1", "/admin/?a=1", source="127.0.0.2") == (200, "tenant 10.199.9.11 /admin/?a=1", "")
    assert fetch("t1", "/", source="127.0.0.3")[0] == 200
    assert fetch("t1", "/", source="127.0.0.1")[0] == 403
    # A tenant without web whitelist entries is open to every source.
    assert fetch("t2", "/x", source="127.0.0.1") == (200, "tenant 10.199.9.12 /x", "")
    # The WebSocket path of the tenant's API reaches its port 3040.
    assert websocket_exchange("t2", "/echo/api", "hello") == "tenant 10.199.9.12 / hello"
    with pytest.raises(websockets.InvalidStatusCode, match="403"):
        websocket_exchange("t1", "/echo/api", "hello", source="127.0.0.1")
    assert websocket_exchange("t1", "/echo/api", "hi", source="127.0.0.2") == "tenant 10.199.9.11 / hi"
    # Plain HTTP is redirected to HTTPS under the same name, path and query.
    status, _, location = fetch("t1", "/admin/?a=1", https=False)
    assert (status, location) == (302, f"https://t1.{HOST_DOMAIN}/admin/?a=1")


def test_removing_a_tenant_leaves_a_configuration_that_reloads(web_front, tenant_network):
    d = web_front
    t1 = d.ok("tenant", "t1", "10.199.9.11")
    d.ok("tenant", "t2", "10.199.9.12")
    d.ok("vhosts")
    assert_reloads(d)
    assert fetch("t1")[:2] == (200, "tenant 10.199.9.11 /")

    d.ok("remove", "t1")
    d.ok("delete", t1)
    assert not site("t1").exists() and not os.path.lexists(link("t1"))
    assert_reloads(d)
    assert fetch("t1")[1] != "tenant 10.199.9.11 /"
    assert fetch("t2")[:2] == (200, "tenant 10.199.9.12 /")
    # Removing it again finds nothing and is fine.
    d.ok("remove", "t1")


def test_a_tenant_without_an_address_leaves_apache_reloadable(web_front, tenant_network):
    d = web_front
    t3 = d.ok("tenant", "t3", "")
    d.ok("vhost", t3)
    # Start and scan enable the site right after writing it.
    d.ok("enable", "t3")
    assert not site("t3").exists()
    assert_reloads(d)
    d.ok("vhosts")
    assert_reloads(d)

    # Once it has an address its site is written and served.
    d.ok("address", t3, "10.199.9.13")
    d.ok("vhost", t3)
    assert_reloads(d)
    assert fetch("t3", "/")[:2] == (200, "tenant 10.199.9.13 /")


def test_a_configuration_apache_refuses_fails_the_reload_and_the_old_one_serves_on(web_front, tenant_network):
    d = web_front
    d.ok("tenant", "t1", "10.199.9.11")
    d.ok("vhosts")
    assert_reloads(d)
    broken = site("broken")
    broken.write_text("<VirtualHost *:443>\n\tNoSuchDirective on\n</VirtualHost>\n")
    d.ok("enable", "broken")

    out = d("apply")
    assert out["error"] == "exit status 1"
    assert out["exit_code"] == 1
    assert "AH00526: Syntax error on line 2 of /etc/apache2/sites-enabled/container-broken.conf" in out["stderr"]
    # The reason stays "exit status 1"; the ERROR record says why.
    records = [json.loads(line) for line in d.last_stderr.splitlines() if line.startswith("{")]
    refused = [r for r in records if r.get("event") == "web-front-reload-failed"]
    assert len(refused) == 1 and refused[0]["level"] == "ERROR", records
    assert (refused[0]["msg"], refused[0]["error"]) == ("Failed to reload Apache", "exit status 1")
    assert "AH00526: Syntax error on line 2 of /etc/apache2/sites-enabled/container-broken.conf" in \
        refused[0]["stderr"] and "\n" not in refused[0]["stderr"], refused[0]
    assert fetch("t1")[:2] == (200, "tenant 10.199.9.11 /")

    d.ok("remove", "broken")
    assert_reloads(d)

