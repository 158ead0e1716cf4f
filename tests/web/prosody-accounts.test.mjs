// The user's own accounts from the page, against a real XMPP server: a new user adds the first
// account, trusts the server's own certificate from the certificate dialog and, after a
// restart that forgot the password (no credential store here), gives it again from the
// account editor; a second account added with the server's CA needs no question.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

import { prosodyServer } from './lib/prosody.mjs';
import { browserSuite, data, waitSettled } from './lib/suite.mjs';

const prosody = prosodyServer({ alice: 'alice-pw', bob: 'bob-pw' });
const web = browserSuite({ beforeStart() { prosody.start(); } });

// The fixture's server certificate as openssl reads it: its DNS names and its SHA-256
// fingerprint in pairs of upper-case hex digits.
function fixtureCert() {
  const text = execFileSync('openssl', ['x509', '-in', prosody.facts.XMPP_CERT, '-noout', '-ext', 'subjectAltName', '-fingerprint', '-sha256'], { encoding: 'utf8' });
  const names = [...text.matchAll(/DNS:([^,\s]+)/g)].map((m) => m[1]);
  const fingerprint = /Fingerprint=([0-9A-F:]+)/.exec(text)[1];
  return { names, fingerprint };
}

const accountState = (page, jid) => data(page, (d, j) => {
  const a = d.accounts.find((x) => x.jid === j);
  return a ? { id: a.id, ...(d.rt[a.id] || {}) } : null;
}, jid);

async function waitOnline(page, jid) {
  await page.waitForFunction((j) => {
    const d = window.Alpine.$data(document.body);
    const a = d.accounts.find((x) => x.jid === j);
    return a && d.rt[a.id] && d.rt[a.id].state === 'online';
  }, jid, { timeout: 30000 });
}

test('a new user adds the first account from the page and trusts the server\'s certificate there', { timeout: 120000 }, async () => {
  const f = prosody.facts;
  const jid = `alice@${f.XMPP_DOMAIN}`;
  const { page, context, seen } = await web.open('/');
  await waitSettled(page);

  // the empty list's button opens the editor on "I have an account"
  await page.locator('button:visible', { hasText: 'Add account' }).first().click();
  const editor = page.locator('[data-dialog="account"]');
  await editor.waitFor();
  assert.equal(await editor.locator('h2').innerText(), 'Add account');
  await editor.locator('[data-field="jid"]').fill(jid);
  await editor.locator('[data-field="password"]').fill('alice-pw');
  await editor.locator('[data-advanced] summary').click();
  await editor.locator('[data-field="server"]').fill(`${f.XMPP_HOST}:${f.XMPP_C2S_PORT}`);
  await editor.locator('[data-save]').click();

  // no authority for the fixture's own CA: the engine asks, the page shows the certificate
  const dialog = page.locator('[data-dialog="cert"]');
  await dialog.waitFor({ timeout: 30000 });
  assert.equal(await editor.isVisible(), false);
  const cert = fixtureCert();
  assert.equal(await dialog.locator('[data-cert-title]').innerText(), `The certificate of ${f.XMPP_DOMAIN} could not be verified`);
  assert.match(await dialog.locator('[data-cert-reason]').innerText(), / Please review the certificate details before you decide\.$/);
  assert.equal(await dialog.locator('[data-cert-account]').innerText(), jid, 'the label defaults to the address');
  assert.equal((await dialog.locator('[data-cert-fingerprint]').innerText()).toUpperCase(), cert.fingerprint);
  assert.ok(cert.names.includes(await dialog.locator('[data-cert-name]').innerText()));
  if (cert.names.length > 1) assert.equal(await dialog.locator('[data-cert-names]').innerText(), cert.names.join(', '));
  assert.match(await dialog.locator('[data-cert-period]').innerText(), /^From .+ until .+$/);

  // the same certificate asked again while on screen does not open the dialog anew, and a
  // click outside does not close it
  const again = await data(page, (d) => {
    d.certAsk.seen = 'first';
    d.askCert(d.certAsk.acct, { ...d.certAsk.cert });
    return d.certAsk.seen;
  });
  assert.equal(again, 'first');
  await page.mouse.click(3, 3);
  assert.equal(await dialog.isVisible(), true);

  await dialog.locator('[data-cert-accept]').click();
  await page.locator('[data-toast]', { hasText: 'Certificate accepted' }).waitFor();
  await dialog.waitFor({ state: 'hidden' });
  await waitOnline(page, jid);
  const state = await accountState(page, jid);
  assert.equal(state.cert ?? null, null);
  assert.equal(seen.calls.filter((c) => c.path === '/api/accounts/trust').length, 1);

  // the Accounts page lists it online
  await page.locator('[data-tools]').click();
  await page.locator('button', { hasText: 'Accounts…' }).click();
  const row = page.locator('[data-accounts-page] [data-account-row]', { hasText: jid });
  await row.locator('[data-state]', { hasText: 'online' }).waitFor();
  assert.deepEqual(seen.problems, []);
  await context.close();
});

test('after a restart forgot the password, the Accounts page shows it missing and the editor gives it again', { timeout: 120000 }, async () => {
  const f = prosody.facts;
  const jid = `alice@${f.XMPP_DOMAIN}`;
  // no credential store here: the password was kept for the engine's run only
  await web.engine.kill();
  await web.engine.start();
  const { page, context, seen } = await web.open('/');
  await waitSettled(page);
  await page.waitForFunction((j) => {
    const d = window.Alpine.$data(document.body);
    const a = d.accounts.find((x) => x.jid === j);
    return a && d.rt[a.id] && d.rt[a.id].state === 'error';
  }, jid, { timeout: 30000 });

  await data(page, (d) => d.openAccounts());
  const accounts = page.locator('[data-accounts-page]');
  await accounts.locator('[data-account-error]', { hasText: `${jid}: no password saved for this account` }).waitFor();
  const row = accounts.locator('[data-account-row]', { hasText: jid });
  assert.equal(await row.locator('[data-state]').innerText(), 'Error — retrying');
  assert.equal(await row.locator('[data-state]').getAttribute('title'), 'no password saved for this account');

  await row.locator('[data-edit]').click();
  const editor = page.locator('[data-dialog="account"]');
  await editor.waitFor();
  assert.equal(await editor.locator('h2').innerText(), 'Edit account');
  assert.equal(await editor.locator('[data-field="password"]').inputValue(), '');
  await editor.locator('[data-field="password"]').fill('alice-pw');
  await editor.locator('[data-field="password"]').press('Enter');
  // back on the Accounts page, which follows the account online
  await accounts.waitFor();
  await row.locator('[data-state]', { hasText: 'online' }).waitFor({ timeout: 30000 });
  assert.equal(await accounts.locator('[data-account-error]').count(), 0);
  const saves = seen.calls.filter((c) => c.path === '/api/accounts' && c.method === 'POST');
  assert.equal(saves.length, 1);
  assert.deepEqual(seen.problems, []);
  await context.close();
});

test('an account added from the page with the server\'s CA connects without a question', { timeout: 120000 }, async () => {
  const f = prosody.facts;
  const jid = `bob@${f.XMPP_DOMAIN}`;
  const { page, context, seen } = await web.open('/');
  await waitSettled(page);
  await data(page, (d) => d.openAccounts());
  await page.locator('[data-accounts-page] [data-add-account]').click();
  const editor = page.locator('[data-dialog="account"]');
  await editor.locator('[data-field="jid"]').fill(jid);
  await editor.locator('[data-field="password"]').fill('bob-pw');
  await editor.locator('[data-field="label"]').fill('Bob at home');
  await editor.locator('[data-advanced] summary').click();
  await editor.locator('[data-field="server"]').fill(`${f.XMPP_HOST}:${f.XMPP_C2S_PORT}`);
  await editor.locator('[data-field="caCert"]').fill(readFileSync(f.XMPP_CA, 'utf8'));
  await editor.locator('[data-save]').click();
  const row = page.locator('[data-accounts-page] [data-account-row]', { hasText: jid });
  await row.locator('[data-state]', { hasText: 'online' }).waitFor({ timeout: 30000 });
  assert.equal(await row.getByText('Bob at home').count(), 1);
  assert.equal(await page.locator('[data-dialog="cert"]').isVisible(), false);
  assert.equal(seen.calls.filter((c) => c.path === '/api/accounts/trust').length, 0);
  assert.deepEqual(seen.problems, []);
  await context.close();
});
