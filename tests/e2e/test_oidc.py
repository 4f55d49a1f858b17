"""OpenID Connect logins of the real server: against a real provider on
loopback (npm's oidc-provider) through its own login pages, and against a
stand-in for the faults a real provider will not show."""
import asyncio
import json
import time

import pytest

from console_support import Console, console_server  # noqa: F401
from oidc_support import REDIRECT, PROVIDER, login_code, oidc_provider, oidc_standin, test_ca  # noqa: F401

SECRETS = ("panel-secret", "panel-jwt-secret")


@pytest.fixture
def server(console_server):
    """The server with its debug log on, and what it logged."""
    s = console_server
    s.logs = lambda: s.out.read_text() + s.err.read_text()
    return s


async def admin(server, config_endpoint, client_id="panel", kcloak=None):
    """A System Owner's console; the provider's settings stored with "update-auth"."""
    c = await Console.login("admin", server.password)
    reply = await c.ask("update-auth", auth_settings={"first_method": "local", "second_method": "oidc",
                                                      "third_method": ""},
                        oidc_settings={"config_endpoint": config_endpoint, "client_id": client_id,
                                       "client_secret": client_id + "-secret", "redirect_url": REDIRECT})
    assert reply["status"] == "success", reply
    return c


async def oidc_login(code):
    c = await Console.open()
    reply = await c.do("authenticate-oidc", code=code)
    return c, reply


def failures(server):
    return [r for r in server.records() if r["level"] == "ERROR" and r.get("method") == "oidc"]


def no_secret_in_logs(server, *codes):
    logs = server.logs()
    for secret in SECRETS + codes:
        assert secret not in logs, secret


def real_config():
    return PROVIDER + "/.well-known/openid-configuration"


def test_real_provider_links_creates_and_refuses(server, oidc_provider):
    oidc_provider.set_account("rose", preferred_username="rose", name="Rose Reseller", email="rose@x.test",
                              groups=["Reseller"])
    oidc_provider.set_account("newton", preferred_username="newton", name="Newton New", email="n@x.test",
                              groups="/Reseller")
    oidc_provider.set_account("olga", preferred_username="olga", name="Olga Owner", email="o@x.test",
                              groups=["Staff", "cn=System Owner;ou=groups,dc=example,dc=test"])
    oidc_provider.set_account("nemo", preferred_username="nemo", name="Nemo", email="nemo@x.test",
                              groups=["Staff", "system owner"])

    async def scenario():
        a = await admin(server, real_config())
        assert (await a.do("create-reseller", item={"name": "rose", "displayname": "Rose", "company_name": "Co",
                                                    "password": "A much longer pass phrase 42!"})) == \
            {"status": "success"}
        rose_id = server_users(server)["rose"]["uuid"]
        # The console's discovery and settings, before any login.
        anyone = await Console.open()
        endpoints = await anyone.do("oidc-endpoints", endpoint_url="")
        assert endpoints == {"status": "success", "data": {"authorization_endpoint": PROVIDER + "/auth",
                                                           "token_endpoint": PROVIDER + "/token"}}
        settings = await anyone.do("oidc-settings")
        assert settings["data"] == {"oidc_config_endpoint": real_config(), "oidc_client_id": "panel",
                                    "oidc_redirect_url": REDIRECT}

        codes = []
        # A stored Reseller is linked.
        codes.append(login_code(oidc_provider, "rose"))
        c, reply = await oidc_login(codes[-1])
        assert reply["status"] == "success", reply
        assert reply["data"]["is_auto_created"] is False and reply["data"]["can_change_settings"] is False
        profile = await c.do("profile")
        assert profile["status"] == "success" and profile["data"]["uuid"] == rose_id, profile
        await c.close()

        # An unknown Reseller is created.
        codes.append(login_code(oidc_provider, "newton"))
        c, reply = await oidc_login(codes[-1])
        assert reply["status"] == "success", reply
        assert reply["data"]["is_auto_created"] is True
        newton = server_users(server)["newton"]
        assert (newton["role"], newton["company_name"], newton["auto"], newton["displayname"]) == \
            (2, "N/A", 1, "Newton New")
        await c.close()

        # An unknown System Owner gets a session but no stored user.
        codes.append(login_code(oidc_provider, "olga"))
        c, reply = await oidc_login(codes[-1])
        assert reply["status"] == "success", reply
        assert reply["data"]["can_change_settings"] is True and reply["data"]["is_auto_created"] is True
        assert "olga" not in server_users(server)
        await c.close()

        # Groups that name no role send the login on to the opaque access
        # token, which cannot be read: refused.
        codes.append(login_code(oidc_provider, "nemo"))
        c, reply = await oidc_login(codes[-1])
        assert reply == {"status": "rejected"}
        await c.close()
        # A code is good for one exchange: the provider's error reply holds no token.
        c, reply = await oidc_login(codes[0])
        assert reply == {"status": "rejected"}
        await c.close()
        await a.close()
        return codes

    codes = asyncio.run(scenario())
    logins = [r["user"] for r in server.records() if r.get("method") == "oidc" and r["level"] == "INFO"]
    assert logins == ["rose", "newton", "olga"]
    created = [r for r in server.records() if r.get("event") == "reseller-created" and r.get("user") == "admin"
               and r["reseller"]["name"] == "newton"]
    assert len(created) == 1
    assert [r["msg"] for r in failures(server)] == ["Failed to decode access_token token",
                                                    "Failed to fetch user info"]
    no_secret_in_logs(server, *codes)


def test_real_provider_jwt_access_token_carries_the_claims(server, oidc_provider):
    oidc_provider.set_account("jade", preferred_username="jade", name="Jade Jwt", email="jade@x.test",
                              groups=["Reseller"])
    oidc_provider.set_account("nina", preferred_username="nina", name="Nina", email="nina@x.test",
                              groups=["Staff", "ou=System Owner,dc=example"])

    async def scenario():
        a = await admin(server, real_config(), client_id="panel-jwt")
        code = login_code(oidc_provider, "jade", client_id="panel-jwt")
        c, reply = await oidc_login(code)
        assert reply["status"] == "success", reply
        assert reply["data"]["is_auto_created"] is True
        await c.close()
        # Groups that name no role are refused, after the provider's session ended.
        c, reply = await oidc_login(login_code(oidc_provider, "nina", client_id="panel-jwt"))
        assert reply == {"status": "rejected"}
        await c.close()
        await a.close()
        return code

    code = asyncio.run(scenario())
    refused = failures(server)[-1]
    assert (refused["msg"], refused["user"]) == ("Not supported user group received from IdP", "nina")
    assert "nina" not in server_users(server)
    assert server_users(server)["jade"]["email"] == "jade@x.test"
    # The ID token of this client holds only "sub": the rest came from the access token.
    assert "Processing access_token token: " in server.logs()
    assert "Processing userinfo" in server.logs()  # only for nina, whose tokens named no role
    no_secret_in_logs(server, code)


def server_users(server):
    rows = server.sql("select uuid, username, displayname, email, company_name, is_system_owner, "
                      "is_auto_created from users")
    return {r[1]: {"uuid": r[0], "displayname": r[2], "email": r[3], "company_name": r[4],
                   "role": 1 if r[5] else 2, "auto": r[6]} for r in rows}


def test_standin_access_token_claims_and_refused_tokens(server, oidc_standin):
    async def scenario():
        a = await admin(server, oidc_standin.discovery("good"))
        code = oidc_standin.issue(id_token={"sub": "s-77"},
                                  access_token={"preferred_username": "axel", "name": "Axel Access",
                                                "email": "axel@x.test", "groups": ["Reseller"]})
        c, reply = await oidc_login(code)
        assert reply["status"] == "success", reply
        await c.close()
        assert server_users(server)["axel"]["displayname"] == "Axel Access"
        # The token request carried the form the flow names; the provider's session was ended.
        forms = [r for r in oidc_standin.requests() if r["form"].get("code") == code]
        assert forms and forms[0]["form"] == {"grant_type": "authorization_code", "client_id": "panel",
                                              "client_secret": "panel-secret", "code": code,
                                              "redirect_uri": REDIRECT}
        ends = [r for r in oidc_standin.requests() if r["path"] == "/good/logout"]
        assert ends and set(ends[-1]["form"]) == {"id_token_hint", "client_id"}

        for case, error in (("forged", "id_token signature does not verify"),
                            ("wrong-aud", "id_token is not meant for this client")):
            await a.do("update-auth", auth_settings={"first_method": "local"},
                       oidc_settings={"config_endpoint": oidc_standin.discovery(case), "client_id": "panel",
                                      "client_secret": "", "redirect_url": REDIRECT})
            code = oidc_standin.issue(id_token={"preferred_username": "mallory", "name": "M", "email": "m@x.test",
                                                "groups": ["Reseller"]})
            c, reply = await oidc_login(code)
            assert reply == {"status": "rejected"}, case
            await c.close()
            last = failures(server)[-1]
            assert last["msg"] == "Failed to decode id_token token" and last["error"].startswith(error), last
        assert "mallory" not in server_users(server)

        # No end-session endpoint: discovery fails for the login and for the console.
        await a.do("update-auth", auth_settings={"first_method": "local"},
                   oidc_settings={"config_endpoint": oidc_standin.discovery("no-end-session"),
                                  "client_id": "panel", "client_secret": "", "redirect_url": REDIRECT})
        c, reply = await oidc_login(oidc_standin.issue(id_token={"sub": "x"}))
        assert reply == {"status": "rejected"}
        assert failures(server)[-1]["msg"] == "Failed to fetch OIDC endpoints"
        assert failures(server)[-1]["error"] == "OIDC endpoints are missing"
        assert await c.do("oidc-endpoints", endpoint_url="") == \
            {"status": "error", "message": "Error accessing authentication server"}
        await c.close()
        await a.close()

    asyncio.run(scenario())
    no_secret_in_logs(server)


def test_standin_hanging_token_endpoint_times_out_without_stalling_others(server, oidc_standin):
    async def scenario():
        a = await admin(server, oidc_standin.discovery("hang"))
        c = await Console.open()
        started = time.monotonic()
        await c.ws.send(json.dumps({"action": "authenticate-oidc", "message_id": 1,
                                    "code": oidc_standin.issue(id_token={"sub": "h"})}))
        await asyncio.sleep(1)
        # Other connections, and the admin's own, are served meanwhile.
        for _ in range(3):
            t = time.monotonic()
            other = await Console.login("admin", server.password)
            assert (await other.do("oidc-settings"))["status"] == "success"
            assert (await a.do("auth-settings"))["status"] == "success"
            await other.close()
            assert time.monotonic() - t < 3
        reply = json.loads(await asyncio.wait_for(c.ws.recv(), 30))
        waited = time.monotonic() - started
        assert reply == {"message_id": 1, "status": "rejected"}
        assert 9 <= waited < 20, waited
        await c.close()
        await a.close()

    asyncio.run(scenario())
    last = failures(server)[-1]
    assert last["msg"] == "Failed to fetch main token"
    assert "timed out" in last["error"].lower() or "timeout" in last["error"].lower(), last


def test_standin_replies_nested_too_deep_are_refused_and_the_server_goes_on(server, oidc_standin):
    # Each reply in turn carries a member 400,000 levels deep (800 KB): printing
    # or copying it once parsed would overflow the stack.
    cases = (("deep-discovery", "Failed to fetch OIDC endpoints", "invalid JSON at byte "),
             ("deep-token", "Failed to fetch main token", "invalid JSON at byte "),
             ("deep-certs", "Failed to decode id_token token", "the provider's keys: "),
             ("deep-userinfo", "Failed to fetch user info", "invalid JSON at byte "))

    async def login_with(a, case):
        await a.do("update-auth", auth_settings={"first_method": "local"},
                   oidc_settings={"config_endpoint": oidc_standin.discovery(case), "client_id": "panel",
                                  "client_secret": "", "redirect_url": REDIRECT})
        # The tokens name nobody, so the userinfo endpoint is asked too.
        code = oidc_standin.issue(id_token={"sub": "deep"}, access_token={"sub": "deep"},
                                  userinfo={"preferred_username": "dora", "name": "Dora Deep",
                                            "email": "dora@x.test", "groups": ["Reseller"]})
        c, reply = await oidc_login(code)
        await c.close()
        return reply

    async def scenario():
        a = await admin(server, oidc_standin.discovery("good"))
        for case, message, error in cases:
            assert await login_with(a, case) == {"status": "rejected"}, case
            assert server.proc.poll() is None, case
            last = failures(server)[-1]
            assert last["msg"] == message and last["error"].startswith(error), (case, last)
        # The same login against the provider's plain replies succeeds.
        assert (await login_with(a, "good"))["status"] == "success"
        await a.close()

    asyncio.run(scenario())
    assert "dora" in server_users(server)
