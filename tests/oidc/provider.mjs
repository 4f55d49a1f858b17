// The OpenID Connect provider of the end-to-end tests: npm's oidc-provider on
// HTTPS at 127.0.0.1, run once per test session by tests/e2e/oidc_support.py.
//
//   node provider.mjs PORT DIR
//
// DIR holds cert.pem and key.pem (a certificate for 127.0.0.1 from the tests'
// own certificate authority) and accounts.json, read at every login: login
// name -> the claims of that account ("preferred_username", "name", "email",
// "groups"). The interactive pages accept any password (devInteractions).
//
// Two clients, both authenticating at the token endpoint with client_secret_post:
// - "panel": the account's claims are put into the ID token (signed RS256);
//   the access token is opaque.
// - "panel-jwt": the ID token (signed ES256) holds only "sub"; the access
//   token is a JWT (RS256) for the resource "urn:vo-didize:panel" that
//   carries the account's claims.
import fs from 'node:fs';
import https from 'node:https';
import crypto from 'node:crypto';
import Provider from 'oidc-provider';

const [port, dir] = process.argv.slice(2);
const issuer = `https://127.0.0.1:${port}`;
const resource = 'urn:vo-didize:panel';
const redirect = 'https://panel.vo-didize.test/oidc/callback';

const claimsOf = (id) => JSON.parse(fs.readFileSync(`${dir}/accounts.json`, 'utf8'))[id] || {};
const signingKey = (type, options, kid, alg) => ({
  ...crypto.generateKeyPairSync(type, options).privateKey.export({ format: 'jwk' }), kid, alg, use: 'sig',
});

const client = (id, extra) => ({
  client_id: id,
  client_secret: `${id}-secret`,
  redirect_uris: [redirect],
  grant_types: ['authorization_code'],
  response_types: ['code'],
  token_endpoint_auth_method: 'client_secret_post',
  ...extra,
});

const provider = new Provider(issuer, {
  clients: [client('panel'), client('panel-jwt', { id_token_signed_response_alg: 'ES256' })],
  jwks: { keys: [signingKey('rsa', { modulusLength: 2048 }, 'rsa-1', 'RS256'),
                 signingKey('ec', { namedCurve: 'P-256' }, 'ec-1', 'ES256')] },
  cookies: { keys: ['vo-didize-test-cookies'] },
  conformIdTokenClaims: false,
  scopes: ['openid', 'profile', 'email', 'groups'],
  claims: { openid: ['sub'], profile: ['preferred_username', 'name'], email: ['email'], groups: ['groups'] },
  async findAccount(ctx, id) {
    return {
      accountId: id,
      async claims(use) {
        if (use === 'id_token' && ctx.oidc.client && ctx.oidc.client.clientId === 'panel-jwt') return { sub: id };
        return { sub: id, ...claimsOf(id) };
      },
    };
  },
  features: {
    devInteractions: { enabled: true },
    resourceIndicators: {
      enabled: true,
      defaultResource: (ctx, c) => (c && c.clientId === 'panel-jwt' ? resource : undefined),
      useGrantedResource: () => true,
      getResourceServerInfo: () => ({
        scope: 'groups', audience: resource, accessTokenFormat: 'jwt', jwt: { sign: { alg: 'RS256' } },
      }),
    },
  },
  async extraTokenClaims(ctx, token) {
    if (token.kind !== 'AccessToken' || token.format !== 'jwt') return undefined;
    return claimsOf(token.accountId);
  },
});
provider.on('server_error', (ctx, err) => console.error('server_error', err));

https.createServer({ cert: fs.readFileSync(`${dir}/cert.pem`), key: fs.readFileSync(`${dir}/key.pem`) },
  provider.callback()).listen(Number(port), '127.0.0.1', () => console.log(`listening ${issuer}`));
