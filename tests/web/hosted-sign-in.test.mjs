// The hosted sign-in in chromium: the real engine in server mode with the hosted sign-in
// configured, and a stand-in of the hosted service on loopback that approves at once and
// checks the client's Basic credentials and the PKCE verifier. The browser follows the real
// redirects; the signed-in page then shows the identity user's texts and writes with its CSRF
// token.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { launchBrowser, openPage, waitReady } from './lib/browser.mjs';
import { freePort, startEngine } from './lib/engine.mjs';

const secret = 'a'.repeat(40);
const failures = [];
const revoked = [];
let service = null;
let serviceBase = '';
let engine = null;
let browser = null;

function standIn() {
  const codes = new Map();
  const json = (res, status, body) => {
    res.writeHead(status, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(body));
  };
  return createServer((req, res) => {
    const url = new URL(req.url, serviceBase);
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      const form = new URLSearchParams(body);
      const basicOK = () => {
        const auth = req.headers.authorization || '';
        const pair = Buffer.from(auth.replace(/^Basic /, ''), 'base64').toString();
        const [id, key] = pair.split(':').map((p) => decodeURIComponent(p.replace(/\+/g, ' ')));
        return auth.startsWith('Basic ') && id === 'velkin-web' && key === secret;
      };
      if (url.pathname === '/oauth2/authorize') {
        const code = 'code-' + codes.size;
        codes.set(code, url.searchParams.get('code_challenge'));
        res.writeHead(302, { Location: `${url.searchParams.get('redirect_uri')}?code=${code}&state=${url.searchParams.get('state')}` });
        return res.end();
      }
      if (url.pathname === '/oauth2/token') {
        if (!basicOK()) { failures.push('client'); return json(res, 401, { error: 'invalid_client' }); }
        const verifier = createHash('sha256').update(form.get('code_verifier') || '').digest('base64url');
        if (codes.get(form.get('code')) !== verifier) { failures.push('verifier'); return json(res, 400, { error: 'invalid_grant' }); }
        return json(res, 200, { access_token: 'at', token_type: 'Bearer', refresh_token: 'rt', expires_in: 3600 });
      }
      if (url.pathname === '/oauth2/userinfo') return json(res, 200, { issuer: serviceBase, subject: 'user-1', displayName: 'Ada Lovelace' });
      if (url.pathname === '/oauth2/revoke') { revoked.push(form.get('token')); res.writeHead(200); return res.end(); }
      const api = '/api/v1/integrations/quorvel';
      if (url.pathname === api + '/me') {
        return json(res, 200, { tarnu_user_id: 'user-1', share_user_id: 'share-1', display_name: 'Ada Lovelace', status: 'active', created: true, share_url: serviceBase + '/share/u' });
      }
      res.writeHead(404);
      res.end();
    });
  });
}

before(async () => {
  service = standIn();
  await new Promise((resolve) => service.listen(0, '127.0.0.1', resolve));
  serviceBase = `http://127.0.0.1:${service.address().port}`;
  const dir = mkdtempSync(join(tmpdir(), 'velkin-hosted-'));
  writeFileSync(join(dir, 'secret'), secret + '\n');
  const port = await freePort();
  engine = await startEngine({
    port,
    args: ['-server', '-domains', 'example.test'],
    env: {
      VELKIN_TARNU_ENABLED: 'true',
      VELKIN_TARNU_URL: serviceBase,
      VELKIN_TARNU_CALLBACK_URL: `http://127.0.0.1:${port}/auth/callback`,
      VELKIN_TARNU_ALLOW_HTTP_LOOPBACK: 'true',
      VELKIN_TARNU_CLIENT_SECRET_FILE: join(dir, 'secret'),
    },
  });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await engine?.stop();
  service?.close();
});

test('Continue with Tarnu signs in through the service and the page speaks to the identity user', async () => {
  const { page, problems } = await openPage(browser, engine.base + '/');
  await page.getByLabel('Welcome to Velkin').waitFor();
  assert.equal(await page.locator('[data-jabber-card]').isVisible(), false);
  await page.getByRole('link', { name: 'Continue with Tarnu' }).click();
  await waitReady(page);
  assert.deepEqual(failures, []);
  assert.equal(new URL(page.url()).origin, engine.base);

  const session = await page.evaluate(() => Alpine.$data(document.body).session);
  assert.equal(session.identity.displayName, 'Ada Lovelace');
  assert.equal(session.tarnu.state, 'ready');

  await page.evaluate(() => Alpine.$data(document.body).openAccounts());
  const note = page.locator('[data-accounts-page]').getByText('Signed in to Tarnu as Ada Lovelace.', { exact: false });
  await note.waitFor();
  await page.screenshot({ path: join(tmpdir(), 'velkin-hosted-accounts.png') });

  // The page's writes carry the session's CSRF token: an add that the engine itself refuses.
  const refusal = await page.evaluate(async () => {
    const d = Alpine.$data(document.body);
    try {
      await d.api('POST', '/api/accounts', { jid: 'ada@other.test', password: 'x' });
      return '';
    } catch (e) {
      return String(e.message || e);
    }
  });
  assert.match(refusal, /Jabber domain is not enabled on this server/);
  assert.deepEqual(problems, []);
});
