// The account editor's server side, the status menu and the avatar dialog against a real XMPP
// server: Alice and Bob are added with the fixture's CA and see each other's presence; Carol is
// created from the page with an invitation, changes her password and deletes her account.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';

import { prosodyServer } from './lib/prosody.mjs';
import { browserSuite, data, waitSettled } from './lib/suite.mjs';
import { callJSON } from './lib/engine.mjs';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const prosody = prosodyServer({ alice: 'alice-pw', bob: 'bob-pw' });
const ids = {};

const call = (method, path, body) => callJSON(web.base, method, path, body);
async function until(what, fn, timeout = 30000) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}
// A page kept open for the whole file, through which the tests read the live account states.
let watcher = null;
const stateOf = (id) => data(watcher, (d, i) => ({ ...(d.rt[i] || {}) }), id);

// Alice and Bob are added with the CA (no certificate question) and subscribe to each other.
const web = browserSuite({
  beforeStart() { prosody.start(); },
  async ready() {
    const domain = prosody.facts.XMPP_DOMAIN;
    watcher = (await web.open('/')).page;
    await waitSettled(watcher);
    for (const user of ['alice', 'bob']) ids[user] = (await call('POST', '/api/accounts', prosody.account(user))).id;
    for (const user of ['alice', 'bob']) await until(`${user} online`, async () => (await stateOf(ids[user])).state === 'online');
    for (const [from, to] of [['alice', 'bob'], ['bob', 'alice']]) {
      await call('POST', '/api/contacts/add', { account: ids[from], jid: `${to}@${domain}` });
      await new Promise((r) => setTimeout(r, 300));
      await call('POST', '/api/subscription', { account: ids[to], jid: `${from}@${domain}`, accept: true }).catch(() => {});
    }
  },
});

async function openPage() {
  const opened = await web.open('/');
  await waitSettled(opened.page);
  return opened;
}

test('the invitation fills Server, a mismatch is refused in the dialog, and the account is created and added', { timeout: 120000 }, async () => {
  const f = prosody.facts;
  const { page, context, seen } = await openPage();
  await data(page, (d) => d.newAccount());
  const editor = page.locator('[data-dialog="account"]');
  await editor.locator('[data-acct-tabs] button', { hasText: 'Create a new account' }).click();
  assert.equal(await editor.locator('h2').innerText(), 'Create an account');
  const invite = editor.locator('[data-field="invite"]');
  const server = editor.locator('[data-field="domain"]');

  // the server part of an xmpp: invitation, in lower case; anything else fills nothing
  const cases = [
    ['xmpp:Chat.Example.ORG?register;preauth=abc', 'chat.example.org'],
    ['xmpp://example.net?register', 'example.net'],
    ['XMPP:carol@host.example ?roster;preauth=1', 'host.example'],
    ['https://example.org/invite/abc', ''],
    ['abc123', ''],
  ];
  for (const [text, want] of cases) {
    await server.fill('');
    await invite.fill(text);
    assert.equal(await server.inputValue(), want, text);
  }
  // a second invitation replaces a server filled from the first; one typed by hand stays
  await server.fill('');
  await invite.fill('xmpp:one.example?register');
  await invite.fill('xmpp:two.example?register');
  assert.equal(await server.inputValue(), 'two.example');
  await server.fill('mine.example');
  await invite.fill('xmpp:three.example?register');
  assert.equal(await server.inputValue(), 'mine.example');

  // the fixture's own invitation
  const uri = execFileSync(join(repo, 'scripts', 'prosody-fixture'), ['invite', prosody.dir], { encoding: 'utf8' }).trim();
  await server.fill('');
  await invite.fill(uri);
  assert.equal(await server.inputValue(), f.XMPP_DOMAIN);
  await editor.locator('[data-field="username"]').fill('carol');
  await editor.locator('[data-field="regpass"]').fill('carol-pw');
  await editor.locator('[data-field="regpass2"]').fill('carol-px');
  await editor.locator('[data-create]').click();
  assert.equal(await editor.locator('[data-reg-error]').innerText(), "The two passwords don't match.");
  assert.equal(seen.calls.filter((c) => c.path === '/api/accounts/register').length, 0);

  await editor.locator('[data-advanced] summary').click();
  await editor.locator('[data-field="server"]').fill(`${f.XMPP_HOST}:${f.XMPP_C2S_PORT}`);
  await editor.locator('[data-field="caCert"]').fill(readFileSync(f.XMPP_CA, 'utf8'));
  await editor.locator('[data-field="regpass2"]').fill('carol-pw');
  await editor.locator('[data-field="regpass2"]').press('Enter');
  await page.locator('[data-toast]', { hasText: `Account carol@${f.XMPP_DOMAIN} created` }).waitFor({ timeout: 30000 });
  await editor.waitFor({ state: 'hidden' });
  const carol = await page.waitForFunction((jid) => {
    const d = window.Alpine.$data(document.body);
    const a = d.accounts.find((x) => x.jid === jid);
    return a && d.rt[a.id] && d.rt[a.id].state === 'online' && a.id;
  }, `carol@${f.XMPP_DOMAIN}`, { timeout: 30000 });
  ids.carol = await carol.jsonValue();
  const reg = seen.calls.find((c) => c.path === '/api/accounts/register').body;
  assert.equal(reg.domain, f.XMPP_DOMAIN);
  assert.equal(reg.invite, uri);
  assert.equal(reg.server, `${f.XMPP_HOST}:${f.XMPP_C2S_PORT}`);
  assert.deepEqual(seen.problems, []);
  await context.close();
});

test('the password is changed on the server, then the account is deleted there after its address is typed', { timeout: 120000 }, async () => {
  assert.ok(ids.carol, 'Carol was created');
  const f = prosody.facts;
  const jid = `carol@${f.XMPP_DOMAIN}`;
  const { page, context, seen } = await openPage();
  await page.waitForFunction((id) => {
    const r = window.Alpine.$data(document.body).rt[id];
    return r && r.state === 'online' && r.canManage;
  }, ids.carol, { timeout: 30000 });
  await data(page, (d, id) => d.editAccount(d.acct(id)), ids.carol);
  const editor = page.locator('[data-dialog="account"]');
  const manage = editor.locator('[data-manage]');
  await manage.waitFor();
  assert.equal(await manage.locator('[data-change-password]').isDisabled(), true, 'nothing typed yet');
  await manage.locator('[data-field="newpass"]').fill('carol-new');
  await manage.locator('[data-field="newpass2"]').fill('carol-neW');
  await manage.locator('[data-change-password]').click();
  await page.locator('[data-toast]', { hasText: "The two passwords don't match" }).waitFor();
  await manage.locator('[data-field="newpass2"]').fill('carol-new');
  await manage.locator('[data-field="newpass2"]').press('Enter');
  await page.locator('[data-toast]', { hasText: 'Password changed on the server' }).waitFor({ timeout: 30000 });
  assert.equal(await manage.locator('[data-field="newpass"]').inputValue(), '');
  assert.equal(seen.calls.filter((c) => c.path === `/api/accounts/${ids.carol}/password`).length, 1);

  // the server now refuses the old password and takes the new one
  const carolView = () => data(page, (d, id) => ({ ...d.acct(id) }), ids.carol);
  await call('POST', '/api/accounts', { ...(await carolView()), password: 'carol-pw' });
  await until('carol refused with the old password', async () => (await stateOf(ids.carol)).state === 'error');
  await call('POST', '/api/accounts', { ...(await carolView()), password: 'carol-new' });
  await until('carol online with the new one', async () => (await stateOf(ids.carol)).state === 'online');
  await page.waitForFunction((id) => {
    const r = window.Alpine.$data(document.body).rt[id];
    return r && r.state === 'online' && r.canManage;
  }, ids.carol, { timeout: 30000 });

  // Delete waits for the exact address (trimmed, any case)
  await manage.locator('[data-delete-remote] summary').click();
  const confirm = manage.locator('[data-field="confirm"]');
  const go = manage.locator('[data-delete-remote-go]');
  assert.equal(await confirm.getAttribute('placeholder'), jid);
  for (const [typed, enabled] of [['', false], ['carol', false], [`${jid}x`, false], [`  ${jid.toUpperCase()} `, true]]) {
    await confirm.fill(typed);
    assert.equal(await go.isEnabled(), enabled, JSON.stringify(typed));
  }
  await go.click();
  await page.locator('[data-toast]', { hasText: 'The account was deleted on the server' }).waitFor({ timeout: 30000 });
  await editor.waitFor({ state: 'hidden' });
  // gone from the server: signing in with the new password is refused now
  const again = await call('POST', '/api/accounts', { jid, password: 'carol-new', server: `${f.XMPP_HOST}:${f.XMPP_C2S_PORT}`, caCert: readFileSync(f.XMPP_CA, 'utf8'), enabled: true });
  await until('carol refused', async () => (await stateOf(again.id)).state === 'error');
  await call('DELETE', `/api/accounts/${again.id}`);
  assert.deepEqual(seen.problems, []);
  await context.close();
});

test('a preset chip sets the message keeping the presence, and the other account sees it', { timeout: 120000 }, async () => {
  const domain = prosody.facts.XMPP_DOMAIN;
  await call('PUT', '/api/settings', { ...(await data(watcher, (d) => JSON.parse(JSON.stringify(d.settings)))), presets: ['In a meeting', 'Lunch'] });
  await call('POST', '/api/status', { show: 'away', message: '' });
  const { page, context, seen } = await openPage();
  await page.waitForFunction(() => window.Alpine.$data(document.body).chosen.show === 'away');
  await page.locator('[aria-label="Your status"]:visible, [data-tip="Your status"]:visible').first().click();
  const menu = page.locator('[data-status-popover]');
  await menu.waitFor();
  await menu.locator('[data-preset]', { hasText: 'Lunch' }).click();
  await menu.waitFor({ state: 'hidden' });
  const sent = seen.calls.filter((c) => c.path === '/api/status').map((c) => c.body);
  assert.deepEqual(sent, [{ show: 'away', message: 'Lunch' }]);
  await page.waitForFunction(() => window.Alpine.$data(document.body).status.message === 'Lunch');
  // Bob's list shows Alice away with the message
  await page.waitForFunction(([id, jid]) => {
    const r = window.Alpine.$data(document.body).rt[id];
    const c = r && (r.contacts || []).find((x) => x.jid === jid);
    return c && c.show === 'away' && c.status === 'Lunch';
  }, [ids.bob, `alice@${domain}`], { timeout: 30000 });
  assert.deepEqual(seen.problems, []);
  await context.close();
});

test('a portrait picture is published as its centred square, 128 pixels PNG', { timeout: 120000 }, async () => {
  const { page, context, seen } = await openPage();
  await data(page, (d) => d.openProfile());
  const dialog = page.locator('[data-dialog="profile"]');
  await dialog.waitFor();
  // 100 × 300: red, blue and green thirds; the square is the blue middle
  const png = await page.evaluate(() => {
    const c = document.createElement('canvas');
    c.width = 100;
    c.height = 300;
    const g = c.getContext('2d');
    for (const [i, colour] of ['#ff0000', '#0000ff', '#00ff00'].entries()) {
      g.fillStyle = colour;
      g.fillRect(0, i * 100, 100, 100);
    }
    return c.toDataURL('image/png').split(',')[1];
  });
  await dialog.locator('[data-avatar-file]').setInputFiles({ name: 'portrait.png', mimeType: 'image/png', buffer: Buffer.from(png, 'base64') });
  await page.locator('[data-toast]', { hasText: 'Avatar updated' }).waitFor({ timeout: 30000 });
  const body = seen.calls.find((c) => c.path === `/api/accounts/${ids.alice}/avatar`).body;
  const look = await page.evaluate(async (b64) => {
    const img = new Image();
    img.src = 'data:image/png;base64,' + b64;
    await img.decode();
    const c = document.createElement('canvas');
    c.width = img.naturalWidth;
    c.height = img.naturalHeight;
    const g = c.getContext('2d');
    g.drawImage(img, 0, 0);
    const at = (x, y) => Array.from(g.getImageData(x, y, 1, 1).data);
    return { w: img.naturalWidth, h: img.naturalHeight, corners: [at(1, 1), at(126, 1), at(1, 126), at(126, 126), at(64, 64)] };
  }, body.data);
  assert.equal(look.w, 128);
  assert.equal(look.h, 128);
  for (const px of look.corners) assert.deepEqual(px, [0, 0, 255, 255]);
  // the picture shows in the dialog once the server has it, and Remove takes it away
  await dialog.locator('[data-avatar-picture]').waitFor({ timeout: 30000 });
  await dialog.locator('[data-avatar-remove]').click();
  await page.locator('[data-toast]', { hasText: 'Avatar removed' }).waitFor({ timeout: 30000 });
  // a file that is no picture
  await dialog.locator('[data-avatar-file]').setInputFiles({ name: 'notes.png', mimeType: 'image/png', buffer: Buffer.from('not a picture') });
  await page.locator('[data-toast]', { hasText: 'That file is not a readable image' }).waitFor();
  assert.equal(seen.calls.filter((c) => c.path === `/api/accounts/${ids.alice}/avatar`).length, 2);
  await context.close();
});

test('accounts without an icon are dealt them in order: the 3rd gets briefcase, the 17th server again', { timeout: 60000 }, async () => {
  const { page, context } = await openPage();
  const dealt = await data(page, (d) => {
    const saved = d.accounts;
    d.accounts = Array.from({ length: 17 }, (_, i) => ({ id: 'n' + i, jid: `n${i}@example.org`, icon: i === 5 ? 'heart' : '', color: i === 1 ? '#123456' : '' }));
    const out = d.accounts.map((a) => [d.acctIcon(a.id), d.acctColor(a.id)]);
    out.push([d.acctIcon('missing'), d.acctColor('missing')]);
    d.accounts = saved;
    return out;
  });
  const cases = [[0, 'server', '#999'], [1, 'house', '#123456'], [2, 'briefcase', '#999'], [5, 'heart', '#999'], [15, 'store', '#999'], [16, 'server', '#999'], [17, 'server', '#999']];
  for (const [i, icon, colour] of cases) assert.deepEqual(dealt[i], [icon, colour], `account ${i + 1}`);
  await context.close();
});
