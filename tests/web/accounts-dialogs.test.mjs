// The accounts, status, avatar and certificate dialogs against the demo engine: where each
// opens from, what it sends, the engine's refusals shown with the dialog kept, and reference
// pictures of the account editor and the certificate question in light and dark.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { withoutTicket } from './lib/browser.mjs';
import { browserSuite, data, waitSettled } from './lib/suite.mjs';
import { pictureDifference as difference } from './lib/reference.mjs';

const referenceDir = join(dirname(fileURLToPath(import.meta.url)), 'reference');
const TOLERANCE = 0.02;
const web = browserSuite({ args: ['-demo'], env: { DEMO_NODIGEST: '1' } });

// A certificate the engine could have asked about, with three names.
const CERT = {
  host: 'chat.acme.example', reason: 'The certificate is issued for another name.', name: 'mail.acme.example',
  names: ['mail.acme.example', 'acme.example', '*.acme.example'], notBefore: '2026-01-02T03:04:05Z', notAfter: '2027-01-02T03:04:05Z',
  issuer: 'Self-signed', fingerprint: '0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9',
};

async function open(settings = null) {
  const opened = await web.open('/', { waitUntil: 'load', contextOptions: { timezoneId: 'UTC', locale: 'en-GB' } });
  const { page } = opened;
  await waitSettled(page);
  if (settings) {
    await data(page, (d, s) => d.api('PUT', '/api/settings', { ...d.settings, ...s }), settings);
    await page.waitForFunction((s) => Object.entries(s).every(([k, v]) => window.Alpine.$data(document.body).settings[k] === v), settings);
  }
  opened.dialogs = [];
  page.on('dialog', (d) => { opened.dialogs.push(d.message()); d.accept(); });
  return opened;
}
const toast = (page, text) => page.locator('[data-toast]', { hasText: text }).waitFor();

describe('entry points', () => {
  // each entry point and the dialog (or pop-over) it shows, with its heading
  const cases = [
    { name: 'the tools menu opens the Accounts page', go: async (p) => { await p.locator('[data-tools]').click(); await p.locator('button', { hasText: 'Accounts…' }).click(); }, shows: '[data-accounts-page]', heading: 'Accounts' },
    { name: 'an account row\'s Edit opens the editor', go: async (p) => { await data(p, (d) => d.openAccounts()); await p.locator('[data-accounts-page] [data-account-row] [data-edit]').first().click(); }, shows: '[data-dialog="account"]', heading: 'Edit account' },
    { name: 'the Accounts page\'s Add account opens an empty editor', go: async (p) => { await data(p, (d) => d.openAccounts()); await p.locator('[data-accounts-page] [data-add-account]').click(); }, shows: '[data-dialog="account"]', heading: 'Add account' },
    { name: 'the tools menu opens the avatar dialog', go: async (p) => { await p.locator('[data-tools]').click(); await p.locator('button', { hasText: 'Profile picture…' }).click(); }, shows: '[data-dialog="profile"]', heading: 'Your avatar' },
    { name: 'the own status opens the pop-over', go: async (p) => { await p.locator('aside [data-tip="Your status"]').click(); }, shows: '[data-status-popover]', heading: null },
    { name: 'with the contacts in their own window, the status is a dialog', go: async (p) => { await data(p, (d) => { d.session.shell = true; d.settings.dockContacts = true; d.openStatus(); }); }, shows: '[data-dialog="status"]', heading: 'Set status and message' },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const { page, context, seen } = await open();
      await c.go(page);
      const shown = page.locator(c.shows);
      await shown.waitFor();
      if (c.heading) assert.equal(await shown.locator('h2, h3').first().innerText(), c.heading);
      assert.equal(await page.locator('[data-dialog-fallback]').isVisible(), false, 'not the placeholder frame');
      assert.deepEqual(seen.problems, []);
      await context.close();
    });
  }
});

test('the editor saves a label that survives a reload, and keeps dialog and form on a refusal', async () => {
  const { page, context, seen } = await open();
  const first = await data(page, (d) => ({ ...d.accounts[0] }));
  await data(page, (d) => d.openAccounts());
  const row = page.locator(`[data-accounts-page] [data-account-row][data-id="${first.id}"]`);
  await row.locator('[data-edit]').click();
  const editor = page.locator('[data-dialog="account"]');
  assert.equal(await editor.locator('[data-field="password"]').getAttribute('placeholder'), first.hasPassword ? '•••••••• (unchanged)' : '');
  await editor.locator('[data-field="label"]').fill('Office');
  await editor.locator('[data-icons] [data-icon="rocket"]').click();
  await editor.locator('[data-advanced] summary').click();
  await editor.locator('[data-field="priority"]').fill('7');
  await editor.locator('[data-save]').click();
  await page.locator('[data-accounts-page]').waitFor();
  await row.getByText('Office').waitFor();
  const sent = seen.calls.filter((c) => c.path === '/api/accounts').map((c) => c.body);
  assert.equal(sent.length, 1);
  assert.equal(sent[0].id, first.id);
  assert.equal(sent[0].priority, 7, 'a number');
  assert.equal(sent[0].icon, 'rocket');
  assert.equal(sent[0].password, '', 'an empty password keeps the stored one');
  await context.close();

  const again = await open();
  const saved = await data(again.page, (d, id) => ({ ...d.acct(id) }), first.id);
  assert.equal(saved.label, 'Office');
  assert.equal(saved.icon, 'rocket');
  assert.equal(await data(again.page, (d, id) => d.acctIcon(id), first.id), 'rocket');

  // a new account with an address that is none: the engine's words, dialog and form kept
  await data(again.page, (d) => d.openAccounts());
  await again.page.locator('[data-accounts-page] [data-add-account]').click();
  const fresh = again.page.locator('[data-dialog="account"]');
  await fresh.locator('[data-field="jid"]').fill('not an address');
  await fresh.locator('[data-field="password"]').fill('pw');
  await fresh.locator('[data-save]').click();
  await toast(again.page, 'JID must look like user@server');
  assert.equal(await fresh.isVisible(), true);
  assert.equal(await fresh.locator('[data-field="jid"]').inputValue(), 'not an address');
  // Cancel goes back to the Accounts page
  await fresh.locator('button', { hasText: 'Cancel' }).click();
  await again.page.locator('[data-accounts-page]').waitFor();
  await again.context.close();
});

test('deleting asks first, Disconnect and Connect follow the state', async () => {
  const { page, context, seen, dialogs } = await open();
  const [a, b] = await data(page, (d) => d.accounts.map((x) => ({ ...x })));
  await data(page, (d) => d.openAccounts());
  const row = page.locator(`[data-accounts-page] [data-account-row][data-id="${b.id}"]`);
  const toggle = row.locator('[data-toggle]');
  assert.equal(await toggle.innerText(), 'Disconnect');
  await toggle.click();
  await page.waitForFunction((id) => window.Alpine.$data(document.body).acct(id).enabled === false, b.id);
  await row.locator('[data-delete]').click();
  await page.waitForFunction((id) => !window.Alpine.$data(document.body).acct(id), b.id, { timeout: 15000 });
  assert.deepEqual(dialogs, [`Delete account ${b.jid}? Its saved password is removed from the system's credential store.`]);
  assert.deepEqual(seen.calls.filter((c) => c.path.startsWith('/api/accounts/')).map((c) => `${c.method} ${c.path}`),
    [`POST /api/accounts/${b.id}/disconnect`, `DELETE /api/accounts/${b.id}`]);
  assert.ok(await page.locator(`[data-accounts-page] [data-account-row][data-id="${a.id}"]`).isVisible());
  await context.close();
});

test('the certificate question: its facts as text, no closing from outside, a refusal keeps it open', async () => {
  const { page, context, seen } = await open();
  const acct = await data(page, (d) => d.accounts[0].id);
  await data(page, (d, [id, cert]) => d.askCert(id, cert), [acct, { ...CERT, name: '<b>x</b>' }]);
  const dialog = page.locator('[data-dialog="cert"]');
  await dialog.waitFor();
  assert.equal(await dialog.locator('[data-cert-title]').innerText(), 'The certificate of chat.acme.example could not be verified');
  assert.equal(await dialog.locator('[data-cert-reason]').innerText(), 'The certificate is issued for another name. Please review the certificate details before you decide.');
  assert.equal(await dialog.locator('[data-cert-name]').innerText(), '<b>x</b>', 'shown as text');
  assert.equal(await dialog.locator('[data-cert-names]').innerText(), 'mail.acme.example, acme.example, *.acme.example');
  assert.equal(await dialog.locator('[data-cert-fingerprint]').innerText(), '0a:1b:2c:3d:4e:5f:60:71:82:93:a4:b5:c6:d7:e8:f9:0a:1b:2c:3d:4e:5f:60:71:82:93:a4:b5:c6:d7:e8:f9');
  await page.mouse.click(3, 3);
  await page.keyboard.press('Escape');
  assert.equal(await dialog.isVisible(), true);
  // the demo offers no such certificate: the engine's words, the dialog stays
  await dialog.locator('[data-cert-reject]').click();
  await page.locator('[data-toast][data-kind="error"]').waitFor();
  assert.equal(await dialog.isVisible(), true);
  assert.equal(seen.calls.filter((c) => c.path === '/api/accounts/trust').length, 1);
  // one name only: no "Also valid for"; an empty name is a dash
  await data(page, (d, [id, cert]) => d.askCert(id, cert), [acct, { ...CERT, name: '', names: ['x.example'], fingerprint: 'ff' }]);
  assert.equal(await dialog.locator('[data-cert-names]').count(), 0);
  assert.equal(await dialog.locator('[data-cert-name]').innerText(), '—');
  await context.close();
});

describe('reference pictures', () => {
  const shots = [
    { name: 'account-editor', prepare: async (p) => { await data(p, (d) => d.editAccount(d.accounts[0])); await p.locator('[data-dialog="account"] [data-advanced] summary').click(); await p.locator('[data-dialog="account"] [data-advanced]').evaluate((el) => el.scrollIntoView({ block: 'start' })); }, shows: '[data-dialog="account"]' },
    { name: 'certificate', prepare: async (p) => { await data(p, (d, cert) => d.askCert(d.accounts[0].id, cert), CERT); }, shows: '[data-dialog="cert"]' },
  ];
  for (const shot of shots) {
    for (const theme of ['light', 'dark']) {
      test(`the ${shot.name} in ${theme} matches its reference picture`, async () => {
        const { page, context, seen } = await open({ theme });
        await shot.prepare(page);
        const box = page.locator(shot.shows);
        await box.waitFor();
        await page.mouse.move(1, 1);
        await page.waitForTimeout(300);
        const picture = await box.screenshot();
        const file = join(referenceDir, `${shot.name}-${theme}.png`);
        if (!existsSync(file) || process.env.VELKIN_UPDATE_REFERENCE) {
          mkdirSync(referenceDir, { recursive: true });
          writeFileSync(file, picture);
        }
        const off = await difference(page, picture, readFileSync(file));
        if (off > TOLERANCE) writeFileSync(join(referenceDir, `${shot.name}-${theme}.actual.png`), picture);
        assert.ok(off <= TOLERANCE, `${(off * 100).toFixed(2)} % of the pixels differ from ${file}`);
        assert.deepEqual(seen.problems, []);
        await context.close();
      });
    }
  }
});


test('the own picture in the sidebar is that of the first account, in account order, that has one', async () => {
  const { page, context } = await open();
  const picture = page.locator('aside [data-tip="Your status"] img');
  const src = await data(page, (d) => {
    // two accounts, the first (the one the page names the user after) without a picture
    d.accounts = [{ id: 'p1', jid: 'p1@example.org', enabled: true }, { id: 'p2', jid: 'p2@example.org', enabled: true }];
    d.rt = { ...d.rt, p1: { state: 'online', avatar: '', contacts: [], convs: {} }, p2: { state: 'online', avatar: 'b'.repeat(40), contacts: [], convs: {} } };
    return d.myAvatarHash();
  });
  assert.equal(src, 'b'.repeat(40));
  assert.equal(withoutTicket(await picture.getAttribute('src')), '/avatars/' + 'b'.repeat(40));
  await data(page, (d) => { d.rt.p1.avatar = 'a'.repeat(40); });
  await page.waitForFunction(() => document.querySelector('aside [data-tip="Your status"] img').getAttribute('src').replace(/[?&]ticket=[0-9a-f]+$/, '') === '/avatars/' + 'a'.repeat(40));
  await context.close();
});
