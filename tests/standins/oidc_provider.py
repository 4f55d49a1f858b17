"""A stand-in OpenID Connect provider for what a real one will not do.

    /usr/bin/python3 oidc_provider.py PORT CERT KEY WORKDIR

HTTPS on 127.0.0.1:PORT with CERT and KEY. Every case is a path prefix with
its own discovery document, /CASE/.well-known/openid-configuration, whose
issuer is https://127.0.0.1:PORT/CASE and whose endpoints are /CASE/token,
/CASE/userinfo, /CASE/logout and /CASE/certs (one RSA key, "k1", made at
start with openssl). Cases:
- "good": tokens signed properly, the ID token for the client that asks;
- "forged": the ID token's payload is changed after signing;
- "wrong-aud": the ID token is signed properly for another audience;
- "no-end-session": the discovery document has no end_session_endpoint;
- "hang": the token endpoint never answers (it waits 60 s);
- "deep-discovery", "deep-token", "deep-userinfo", "deep-certs": that reply
  carries one more member nested 400,000 levels deep (800 KB).
A code is made by POST /_issue with {"id_token": claims or null,
"access_token": claims, "opaque" or null, "userinfo": claims}; the token
endpoint answers it with those tokens ("iss", "aud", "exp" added). GET
/_requests lists every form request received (path and fields).
"""
import asyncio
import base64
import json
import secrets
import ssl
import subprocess
import sys
import time

from aiohttp import web

PORT, CERT, KEY, WORKDIR = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
BASE = f"https://127.0.0.1:{PORT}"
SIGNING_KEY = f"{WORKDIR}/signing.pem"

subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
                SIGNING_KEY], check=True, capture_output=True)
modulus = subprocess.run(["openssl", "rsa", "-in", SIGNING_KEY, "-noout", "-modulus"], check=True,
                         capture_output=True, text=True).stdout.strip().split("=", 1)[1]


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


JWKS = {"keys": [{"kty": "RSA", "kid": "k1", "use": "sig", "alg": "RS256", "n": b64(bytes.fromhex(modulus)),
                  "e": b64((65537).to_bytes(3, "big"))}]}
codes = {}
received = []
DEEP = "[" * 400000 + "]" * 400000


def reply(case, part, doc, status=200):
    """`doc` as JSON; with a member nested 400,000 levels deep when the case names this part."""
    text = json.dumps(doc)
    if case == "deep-" + part:
        text = text[:-1] + ', "deep": ' + DEEP + "}"
    return web.Response(text=text, status=status, content_type="application/json")


def sign(claims):
    header = b64(json.dumps({"alg": "RS256", "kid": "k1", "typ": "JWT"}).encode())
    payload = b64(json.dumps(claims).encode())
    signing_input = f"{header}.{payload}".encode()
    signature = subprocess.run(["openssl", "dgst", "-sha256", "-sign", SIGNING_KEY], input=signing_input,
                               check=True, capture_output=True).stdout
    return f"{header}.{payload}.{b64(signature)}"


async def discovery(request):
    case = request.match_info["case"]
    doc = {"issuer": f"{BASE}/{case}", "authorization_endpoint": f"{BASE}/{case}/auth",
           "token_endpoint": f"{BASE}/{case}/token", "userinfo_endpoint": f"{BASE}/{case}/userinfo",
           "end_session_endpoint": f"{BASE}/{case}/logout", "jwks_uri": f"{BASE}/{case}/certs"}
    if case == "no-end-session":
        del doc["end_session_endpoint"]
    return reply(case, "discovery", doc)


async def certs(request):
    return reply(request.match_info["case"], "certs", JWKS)


async def issue(request):
    body = await request.json()
    code = secrets.token_urlsafe(16)
    codes[code] = body
    return web.json_response({"code": code})


async def record(request):
    form = dict(await request.post())
    received.append({"path": request.path, "form": form})
    return form


async def token(request):
    case = request.match_info["case"]
    form = await record(request)
    if case == "hang":
        await asyncio.sleep(60)
    issued = codes.pop(form.get("code", ""), None)
    if issued is None:
        return web.json_response({"error": "invalid_grant"}, status=400)
    now = int(time.time())
    tokens = {"token_type": "Bearer"}
    if issued["id_token"] is not None:
        claims = {"iss": f"{BASE}/{case}", "aud": form.get("client_id", ""), "iat": now, "exp": now + 300,
                  **issued["id_token"]}
        if case == "wrong-aud":
            claims["aud"] = "someone-else"
        tokens["id_token"] = sign(claims)
        if case == "forged":
            head, _, rest = tokens["id_token"].partition(".")
            signature = rest.rsplit(".", 1)[1]
            claims["groups"] = ["System Owner"]
            tokens["id_token"] = f"{head}.{b64(json.dumps(claims).encode())}.{signature}"
    access = issued["access_token"]
    if access == "opaque":
        tokens["access_token"] = secrets.token_urlsafe(24)
    elif access is not None:
        tokens["access_token"] = sign({"iss": f"{BASE}/{case}", "aud": "account", "exp": now + 300, **access})
    if "access_token" in tokens:
        codes["userinfo:" + tokens["access_token"]] = issued["userinfo"]
    return reply(case, "token", tokens)


async def userinfo(request):
    form = await record(request)
    return reply(request.match_info["case"], "userinfo", codes.get("userinfo:" + form.get("access_token", ""), {}))


async def logout(request):
    await record(request)
    return web.Response(text="<html>signed out</html>", content_type="text/html")


async def requests_received(request):
    return web.json_response(received)


app = web.Application()
app.add_routes([web.post("/_issue", issue), web.get("/_requests", requests_received),
                web.get("/{case}/.well-known/openid-configuration", discovery), web.get("/{case}/certs", certs),
                web.post("/{case}/token", token), web.post("/{case}/userinfo", userinfo),
                web.post("/{case}/logout", logout)])
context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
context.load_cert_chain(CERT, KEY)
web.run_app(app, host="127.0.0.1", port=PORT, ssl_context=context, print=None)
