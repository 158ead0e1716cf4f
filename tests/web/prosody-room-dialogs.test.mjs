// The room dialogs through a real XMPP server: one engine with Alice's and Bob's accounts on a
// throwaway Prosody, where Carol (a scripted peer) keeps a password-protected room. Alice finds
// it in the directory of the Join dialog, whose password label turns amber, and joins it; in a
// room of her own she sets the topic, invites Bob, whose invitation is joined without saving,
// changes her nickname, and sets the room's alert level without Save.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, test } from 'node:test';

import { waitReady } from './lib/browser.mjs';
import { omemoPeer } from './lib/omemo-peer.mjs';
import { prosodyServer } from './lib/prosody.mjs';
import { browserSuite, data } from './lib/suite.mjs';
import { callJSON } from './lib/engine.mjs';

const shots = process.env.VELKIN_SHOTS || join(tmpdir(), 'velkin-shots');
mkdirSync(shots, { recursive: true });

const prosody = prosodyServer({ alice: 'alice-pw', bob: 'bob-pw', carol: 'carol-pw' });
const ids = {};
let peer = null;
after(async () => { await peer?.stop(); });

const call = (method, path, body) => callJSON(web.base, method, path, body);

const MUC = 'http://jabber.org/protocol/muc';
const field = (v, value) => `<field var='${v}'><value>${value}</value></field>`;

const web = browserSuite({
  beforeStart() {
    prosody.start();
  },
  async ready() {
    for (const user of ['alice', 'bob']) ids[user] = (await call('POST', '/api/accounts', prosody.account(user))).id;
    // Carol makes the vault: public and kept, behind a password
    peer = omemoPeer(prosody.facts);
    await peer.call({ cmd: 'device', name: 'carol', jid: `carol@${prosody.facts.XMPP_DOMAIN}`, password: 'carol-pw' });
    const vault = `vault@${prosody.facts.XMPP_MUC_DOMAIN}`;
    await peer.call({ cmd: 'raw', device: 'carol', xml: `<presence to='${vault}/carol'><x xmlns='${MUC}'/></presence>` });
    await peer.call({ cmd: 'raw', device: 'carol', xml: `<iq type='set' id='vault-config' to='${vault}'><query xmlns='${MUC}#owner'>`
      + `<x xmlns='jabber:x:data' type='submit'>${field('FORM_TYPE', `${MUC}#roomconfig`)}${field('muc#roomconfig_roomname', 'Vault')}`
      + `${field('muc#roomconfig_roomdesc', 'Where the keys are')}${field('muc#roomconfig_publicroom', '1')}`
      + `${field('muc#roomconfig_persistentroom', '1')}${field('muc#roomconfig_passwordprotectedroom', '1')}`
      + `${field('muc#roomconfig_roomsecret', 'open sesame')}</x></query></iq>` });
  },
});

const dialog = (page, name) => page.locator(`[data-dialog="${name}"]`);
const until = (page, fn, arg, timeout = 20000) => page.waitForFunction(([src, a]) => eval(`(${src})`)(window.Alpine.$data(document.body), a), [fn.toString(), arg], { timeout });
const savedRooms = (user) => {
  const config = JSON.parse(readFileSync(join(web.engine.dataDir, 'config.json'), 'utf8'));
  return (config.accounts.find((a) => a.id === ids[user]).rooms || []).map((r) => ({ jid: r.jid, nick: r.nick, autoJoin: r.autoJoin, notify: r.notify }));
};

// Waits up to 10 s for `ok()` to hold (a file the engine writes after answering).
async function eventually(ok) {
  for (let i = 0; i < 100 && !ok(); i++) await new Promise((r) => setTimeout(r, 100));
  assert.ok(ok());
}

async function bothOnline() {
  const opened = await web.open('/');
  await waitReady(opened.page);
  await until(opened.page, (d, acc) => acc.every((id) => (d.rt[id] || {}).state === 'online'), [ids.alice, ids.bob], 30000);
  return opened;
}

// Opens the Join dialog on Alice's account.
async function joinDialog(page) {
  await page.locator('[data-contacts] [data-join-room]').click();
  const dlg = dialog(page, 'join');
  await dlg.waitFor({ state: 'visible' });
  await dlg.locator('[data-join-account]').selectOption(ids.alice);
  return dlg;
}

test('the directory lists the server\'s rooms; a protected one turns the password label amber and joins with its password', { timeout: 120000 }, async () => {
  const vault = `vault@${prosody.facts.XMPP_MUC_DOMAIN}`;
  const { page, context, seen } = await bothOnline();
  const dlg = await joinDialog(page);
  await dlg.locator('[data-browse-rooms]').click();
  const row = dlg.locator(`[data-dir-room][data-jid="${vault}"]`);
  await row.locator('[data-badge="password"]').waitFor({ timeout: 20000 });
  assert.equal(await row.locator('[data-badge="password"]').getAttribute('title'), 'Needs a password');
  assert.match(await row.innerText(), /Vault\s+Where the keys are/);
  assert.deepEqual(seen.calls.filter((c) => c.path === '/api/rooms/services').map((c) => c.body), [{ account: ids.alice }]);
  assert.deepEqual(seen.calls.filter((c) => c.path === '/api/rooms/list').map((c) => c.body),
    [{ account: ids.alice, service: prosody.facts.XMPP_MUC_DOMAIN }]);

  await row.click();
  const note = dlg.locator('[data-join-password-note]');
  assert.equal(await note.innerText(), '(required: this room is password-protected)');
  assert.match(await note.getAttribute('class'), /amber/);
  await page.screenshot({ path: join(shots, 'prosody-join-directory.png') });
  await dlg.locator('[data-join-password]').fill('open sesame');
  await dlg.locator('[data-join-go]').click();
  await dlg.waitFor({ state: 'hidden' });
  await until(page, (d, [a, j]) => d.active && d.active.jid === j && (d.conv(a, j) || {}).joined, [ids.alice, vault]);
  assert.deepEqual(savedRooms('alice'), [{ jid: vault, nick: '', autoJoin: true, notify: 'mentions' }]);
  assert.doesNotMatch(readFileSync(join(web.engine.dataDir, 'config.json'), 'utf8'), /open sesame/, 'the password is kept as a secret');
  assert.deepEqual(seen.problems, []);
  await context.close();
});

test('in her own room Alice sets the topic, invites Bob (who joins without saving), changes her nickname and its alert level', { timeout: 180000 }, async () => {
  const plans = `plans@${prosody.facts.XMPP_MUC_DOMAIN}`;
  const { page, context, seen } = await bothOnline();
  const dlg = await joinDialog(page);
  await dlg.locator('[data-join-jid]').fill(plans);
  await dlg.locator('[data-join-nick]').fill('al');
  await dlg.locator('[data-join-jid]').press('Enter');
  await until(page, (d, [a, j]) => d.active && d.active.jid === j && (d.conv(a, j) || {}).joined, [ids.alice, plans]);
  const tool = async (label) => {
    await page.locator('[data-room-tools]').click();
    await page.locator('[data-room-menu] [role="menuitem"]', { hasText: label }).click();
  };

  // the topic comes back from the room as its subject: Shift+Enter adds a line, Enter saves,
  // and what the room keeps has no line break or blank around it
  await tool('Change topic…');
  const topic = dialog(page, 'room-tool').locator('[data-room-field]');
  await topic.fill('  Q3 plans');
  await topic.press('Shift+Enter');
  assert.equal(await topic.inputValue(), '  Q3 plans\n');
  await topic.press('Enter');
  await dialog(page, 'room-tool').waitFor({ state: 'hidden' });
  await page.locator('[data-subtitle]', { hasText: 'Q3 plans' }).waitFor({ timeout: 20000 });
  assert.equal(await data(page, (d, [a, j]) => d.conv(a, j).subject, [ids.alice, plans]), 'Q3 plans');
  assert.deepEqual(seen.calls.filter((c) => c.path === '/api/rooms/topic').map((c) => c.body.text), ['Q3 plans']);

  // the invitation reaches Bob's account in the same page
  await tool('Invite someone…');
  const invite = dialog(page, 'room-tool');
  await invite.locator('[data-invite-who]').fill(`bob@${prosody.facts.XMPP_DOMAIN}`);
  await invite.locator('[data-invite-reason]').fill('come along');
  await invite.locator('[data-invite-reason]').press('Enter');
  await invite.waitFor({ state: 'hidden' });
  const box = page.locator('[data-contacts] [data-invite-join]');
  await box.waitFor({ timeout: 20000 });
  // the room hides real addresses, so it names Alice by her nickname there
  assert.equal((await box.locator('xpath=../..').innerText()).split('\n')[0], 'al invited you to plans: come along');
  await page.screenshot({ path: join(shots, 'prosody-room-invitation.png') });
  await box.click();
  await until(page, (d, [a, j]) => (d.conv(a, j) || {}).joined, [ids.bob, plans]);
  assert.equal(await box.count(), 0);
  assert.deepEqual(savedRooms('bob'), [], 'an invitation joined is not saved');
  // Bob's join shows in Alice's room
  await until(page, (d, [a, j]) => (d.conv(a, j).occupants || []).some((o) => o.nick === 'bob'), [ids.alice, plans]);

  // Alice's nickname, as the room confirms it
  await data(page, (d, [a, j]) => d.select(a, j), [ids.alice, plans]);
  await tool('Change my nickname…');
  const nick = dialog(page, 'room-tool');
  assert.equal(await nick.locator('[data-room-field]').inputValue(), 'al');
  await nick.locator('[data-room-field]').fill('alfred');
  await nick.locator('[data-room-field]').press('Enter');
  await nick.waitFor({ state: 'hidden' });
  await until(page, (d, [a, j]) => d.conv(a, j).nick === 'alfred', [ids.alice, plans]);

  // the alert level, at once and without Save
  await data(page, (d) => d.openSettings('alerts'));
  const level = page.locator(`[data-room-alert][data-key="${ids.alice}|${plans}"] select`);
  await level.selectOption('all');
  await until(page, (d, [a, j]) => d.conv(a, j).notify === 'all', [ids.alice, plans]);
  await eventually(() => savedRooms('alice').some((r) => r.jid === plans && r.notify === 'all'));
  assert.deepEqual(savedRooms('alice').find((r) => r.jid === plans), { jid: plans, nick: 'al', autoJoin: true, notify: 'all' });
  assert.equal(await data(page, (d, [a, j]) => d.conv(a, j).notify, [ids.alice, plans]), 'all');
  assert.equal(seen.calls.some((c) => c.method === 'PUT' && c.path === '/api/settings'), false, 'no Save');

  const toasts = await data(page, (d) => d.nlog.map((n) => n.text));
  for (const text of ['Topic sent', 'Invitation sent', 'Nickname changed']) assert.ok(toasts.includes(text), text);
  assert.deepEqual(seen.problems, []);
  assert.deepEqual(seen.failed, []);
  await context.close();
});
