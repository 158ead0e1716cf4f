// The contact dialogs against a real XMPP server: one engine with Alice's and Bob's accounts on
// a throwaway Prosody and a people directory given with -directory; Carol is an outside client
// (the OMEMO peer's plain XMPP connection) who publishes a card and answers by raw stanzas.
// Add contact finds Carol in the directory, Groups changes her roster groups, status requests
// are accepted and declined, the bulk dialog plans, applies and round-trips its CSV, user info
// shows Carol's card and connection, and a blocked domain marks its addresses.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, test } from 'node:test';

import { waitReady } from './lib/browser.mjs';
import { omemoPeer } from './lib/omemo-peer.mjs';
import { prosodyServer } from './lib/prosody.mjs';
import { browserSuite, data } from './lib/suite.mjs';
import { callJSON } from './lib/engine.mjs';

const prosody = prosodyServer({ alice: 'alice-pw', bob: 'bob-pw', carol: 'carol-pw', dave: 'dave-pw' });
const ids = {};
const folder = mkdtempSync(join(tmpdir(), 'velkin-people-'));
const directory = join(folder, 'people.csv');
let peer = null;
let domain = '';

const call = (method, path, body) => callJSON(web.base, method, path, body);

const web = browserSuite({
  args: ['-directory', directory],
  beforeStart() {
    prosody.start();
    domain = prosody.facts.XMPP_DOMAIN;
    writeFileSync(directory, `email,name\ncarol@${domain},Carol Directory\nzed@${domain},Zed Nobody\n`);
  },
  async ready() {
    for (const user of ['alice', 'bob']) ids[user] = (await call('POST', '/api/accounts', prosody.account(user))).id;
    peer = omemoPeer(prosody.facts);
    await peer.call({ cmd: 'device', name: 'carol1', jid: `carol@${domain}`, password: 'carol-pw' });
    await peer.call({ cmd: 'raw', device: 'carol1',
      xml: "<iq type='set' id='card1'><vCard xmlns='vcard-temp'><FN>Carol Tester</FN><NICKNAME>caz</NICKNAME><TITLE>Night &lt;b&gt;nurse&lt;/b&gt;</TITLE></vCard></iq>" });
  },
});
after(async () => {
  await peer?.stop?.();
});

async function pageOf(acct) {
  const opened = await web.open('/');
  await waitReady(opened.page);
  await opened.page.waitForFunction((id) => (window.Alpine.$data(document.body).rt[id] || {}).state === 'online', acct, { timeout: 30000 });
  opened.questions = [];
  opened.page.on('dialog', (d) => { opened.questions.push(d.message()); d.accept(); });
  return opened;
}
const contact = (page, acct, jid) => data(page, (d, [a, j]) => ((d.rt[a] || {}).contacts || []).find((c) => c.jid === j) || null, [acct, jid]);
const waitContact = (page, acct, jid, test) => page.waitForFunction(([a, j, src]) => {
  const c = ((window.Alpine.$data(document.body).rt[a] || {}).contacts || []).find((x) => x.jid === j);
  return c && eval(`(${src})`)(c);
}, [acct, jid, test.toString()], { timeout: 20000 });
const toasted = (page, text) => page.waitForFunction((t) => window.Alpine.$data(document.body).toasts.some((x) => x.text === t), text, { timeout: 20000 });

test('Add contact from the directory, then Groups; user info with the card and the connection', { timeout: 180000 }, async () => {
  const carol = `carol@${domain}`;
  const opened = await pageOf(ids.alice);
  const { page, context } = opened;
  await page.locator('[data-tip="Add contact"]').first().click();
  const add = page.locator('[data-dialog="addContact"]');
  await add.waitFor({ state: 'visible' });
  await add.locator('[data-add-account]').selectOption(ids.alice);
  await add.locator('[data-add-jid]').pressSequentially('Carol');
  await add.locator('[data-dir-hit]', { hasText: 'Carol Directory' }).click();
  assert.equal(await add.locator('[data-add-jid]').inputValue(), carol);
  await add.locator('[data-add-groups]').fill('Friends, Work, ');
  await add.getByRole('button', { name: 'Send request' }).click();
  await add.waitFor({ state: 'hidden' });
  await waitContact(page, ids.alice, carol, (c) => (c.groups || []).length === 2);
  assert.deepEqual([...(await contact(page, ids.alice, carol)).groups].sort(), ['Friends', 'Work']);

  // Carol lets Alice see her status and says she is there
  await peer.call({ cmd: 'raw', device: 'carol1', xml: `<presence to='alice@${domain}' type='subscribed'/>` });
  await peer.call({ cmd: 'raw', device: 'carol1', xml: `<presence><show>away</show><status>On call</status></presence>` });
  await waitContact(page, ids.alice, carol, (c) => c.show === 'away');

  // Groups: Work off, Night on
  await page.locator(`[data-ckey="${ids.alice}|${carol}"]`).first().click({ button: 'right' });
  await page.locator('[data-ctx-menu] [role="menuitem"]', { hasText: 'Groups…' }).click();
  const groups = page.locator('[data-dialog="groups"]');
  await groups.waitFor({ state: 'visible' });
  await groups.locator('[data-group-option]', { hasText: 'Work' }).locator('input').uncheck();
  await groups.locator('[data-group-new]').fill('Night');
  await groups.getByRole('button', { name: 'Save' }).click();
  await groups.waitFor({ state: 'hidden' });
  await waitContact(page, ids.alice, carol, (c) => [...(c.groups || [])].sort().join() === 'Friends,Night');

  // an alias from the row menu; it and the groups are there after a reload
  await page.locator(`[data-ckey="${ids.alice}|${carol}"]`).first().click({ button: 'right' });
  await page.locator('[data-ctx-menu] [role="menuitem"]', { hasText: 'Set alias…' }).click();
  const alias = page.locator('[data-dialog="alias"]');
  await alias.locator('[data-alias-field]').fill('Caz');
  await alias.locator('[data-alias-field]').press('Enter');
  await alias.waitFor({ state: 'hidden' });
  await toasted(page, 'Alias saved');
  await page.reload();
  await waitReady(page);
  await waitContact(page, ids.alice, carol, (c) => c.alias === 'Caz' && [...(c.groups || [])].sort().join() === 'Friends,Night');

  // user info: the card's fields as text and the resource with its status
  await page.locator(`[data-ckey="${ids.alice}|${carol}"]`).first().click({ button: 'right' });
  await page.locator('[data-ctx-menu] [role="menuitem"]', { hasText: 'User info' }).click();
  const info = page.locator('[data-dialog="info"]');
  await info.locator('[data-info-facts]').waitFor({ timeout: 20000 });
  const facts = await info.locator('[data-info-facts]').innerText();
  assert.match(facts, /Carol Tester/);
  assert.match(facts, /Night <b>nurse<\/b>/);
  assert.equal(await info.locator('[data-info-facts] b').count(), 0);
  assert.match(await info.locator('[data-info-resource]').first().innerText(), /carol1[\s\S]*Away — On call/);
  assert.match(await info.locator('[data-info-presence]').innerText(), /^Away for /);
  assert.deepEqual(await info.locator('[data-info-badge]:visible').allInnerTexts(), ['In your contacts']);

  // Remove, with its question: the dialog closes once she has left the list
  await info.getByRole('button', { name: 'Remove', exact: true }).click();
  await info.waitFor({ state: 'hidden', timeout: 20000 });
  assert.equal(await contact(page, ids.alice, carol), null);
  assert.deepEqual(opened.questions, [`Remove ${carol} from your contact list?`]);
  await context.close();
});

test('a status request accepted and one declined', { timeout: 180000 }, async () => {
  const alice = await pageOf(ids.alice);
  const bob = await pageOf(ids.bob);
  const aliceJid = `alice@${domain}`;
  // Bob asks Alice; she accepts and then sees Bob's presence
  await call('POST', '/api/contacts/add', { account: ids.bob, jid: aliceJid, name: 'Alice', groups: [] });
  const fromBob = alice.page.getByText(`bob@${domain} wants to see your status.`);
  await fromBob.waitFor({ timeout: 20000 });
  await fromBob.locator('..').getByRole('button', { name: 'Accept' }).click();
  await fromBob.waitFor({ state: 'hidden' });
  await waitContact(bob.page, ids.bob, aliceJid, (c) => c.show === 'available');

  // Dave asks too; Alice declines
  await peer.call({ cmd: 'device', name: 'dave1', jid: `dave@${domain}`, password: 'dave-pw' });
  await peer.call({ cmd: 'raw', device: 'dave1', xml: `<presence to='${aliceJid}' type='subscribe'/>` });
  const fromDave = alice.page.getByText(`dave@${domain} wants to see your status.`);
  await fromDave.waitFor({ timeout: 20000 });
  const calls = alice.seen.calls.length;
  await fromDave.locator('..').getByRole('button', { name: 'Decline' }).click();
  await fromDave.waitFor({ state: 'hidden' });
  await alice.page.waitForFunction(() => !window.Alpine.$data(document.body).busy);
  assert.ok(alice.seen.calls.slice(calls).some((c) => c.path === '/api/subscription'));
  assert.equal(await contact(alice.page, ids.alice, `dave@${domain}`), null);
  assert.deepEqual(alice.seen.problems, []);
  await alice.context.close();
  await bob.context.close();
});

test('bulk: the plan, Apply, the CSV round trip and an offline account', { timeout: 180000 }, async () => {
  const { page, context } = await pageOf(ids.bob);
  await data(page, (d, id) => d.openBulk(id), ids.bob);
  const dlg = page.locator('[data-dialog="bulk"]');
  await dlg.locator('[data-bulk-summary]').waitFor({ timeout: 20000 });
  const start = await dlg.locator('[data-bulk-text]').inputValue();
  await dlg.locator('[data-bulk-text]').fill(`${start}\ndave@${domain}, "Dave, the 2nd", Team; Night\nnot an address`);
  await page.waitForFunction(() => /^1 new/.test(document.querySelector('[data-bulk-summary]')?.innerText || ''), null, { timeout: 20000 });
  assert.match(await dlg.locator('[data-bulk-summary]').innerText(), / · 1 skipped$/);
  assert.equal(await dlg.locator('[data-bulk-new]').innerText(), 'New: Dave, the 2nd');
  assert.equal(await dlg.locator('[data-bulk-skipped]').count(), 1);

  // the download read back gives the same rows
  const [download] = await Promise.all([page.waitForEvent('download'), dlg.locator('[data-bulk-download]').click()]);
  const csv = readFileSync(await download.path(), 'utf8');
  assert.ok(csv.startsWith('email,name,groups\n'));
  assert.ok(csv.includes(`dave@${domain},"Dave, the 2nd","Team; Night"\n`), csv);
  assert.deepEqual(await data(page, (d, t) => d.parseBulk(t), csv), await data(page, (d) => d.bulkRows()));

  await dlg.locator('[data-bulk-apply]').click();
  await dlg.waitFor({ state: 'hidden' });
  await toasted(page, '1 added');
  await waitContact(page, ids.bob, `dave@${domain}`, (c) => c.rosterName === 'Dave, the 2nd' || c.name === 'Dave, the 2nd');
  assert.deepEqual([...(await contact(page, ids.bob, `dave@${domain}`)).groups].sort(), ['Night', 'Team']);

  // a CSV file loaded from disk, then the account goes offline: the plan shows, Apply does not
  await data(page, (d, id) => d.openBulk(id), ids.bob);
  await dlg.locator('[data-bulk-summary]').waitFor({ timeout: 20000 });
  await dlg.locator('[data-bulk-file]').setInputFiles({ name: 'contacts.csv', mimeType: 'text/csv', buffer: Buffer.from(`email;name\nzed@${domain};Zed\n`) });
  await toasted(page, '1 line read from contacts.csv');
  await page.waitForFunction(() => /^1 new/.test(document.querySelector('[data-bulk-summary]')?.innerText || ''), null, { timeout: 20000 });
  await call('POST', `/api/accounts/${ids.bob}/disconnect`);
  await page.waitForFunction(() => document.querySelector('[data-bulk-apply]')?.innerText === 'Account is offline', null, { timeout: 20000 });
  assert.equal(await dlg.locator('[data-bulk-apply]').isDisabled(), true);
  await dlg.locator('[data-bulk-remove]').check();
  await page.waitForFunction(() => !!document.querySelector('[data-bulk-plan]')?.innerText, null, { timeout: 20000 });
  await call('POST', `/api/accounts/${ids.bob}/connect`);
  await context.close();
});

test('a blocked domain marks every address in it', { timeout: 120000 }, async () => {
  const { page, context, questions } = await pageOf(ids.alice);
  await data(page, (d, id) => d.block(id, 'spam.example'), ids.alice);
  await toasted(page, 'Blocked');
  assert.deepEqual(questions, ["Block spam.example? You won't receive their messages."]);
  await page.waitForFunction((id) => (window.Alpine.$data(document.body).rt[id].blocked || []).includes('spam.example'), ids.alice, { timeout: 20000 });
  await data(page, (d, id) => d.openInfo(id, 'someone@spam.example'), ids.alice);
  const info = page.locator('[data-dialog="info"]');
  await info.locator('[data-info-badge]', { hasText: 'Blocked' }).waitFor();
  assert.equal(await info.locator('[data-info-block]').innerText(), 'Unblock');
  assert.equal(await data(page, (d, id) => d.isBlockedJid(id, 'other@elsewhere.example'), ids.alice), false);
  await info.locator('[data-info-block]').click();
  await toasted(page, 'Unblocked');
  await page.waitForFunction((id) => !(window.Alpine.$data(document.body).rt[id].blocked || []).includes('spam.example'), ids.alice, { timeout: 20000 });
  await context.close();
});
