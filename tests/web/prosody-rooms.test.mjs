// Rooms through a real XMPP server: one engine with Alice's account on a throwaway Prosody. A
// room she saved but is not in shows as a row of the sidebar; clicking it joins the room with
// the saved nickname, keeps it saved and opens it.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';

import { waitReady } from './lib/browser.mjs';
import { prosodyServer } from './lib/prosody.mjs';
import { browserSuite, data } from './lib/suite.mjs';
import { callJSON } from './lib/engine.mjs';

// pictures for a person to look at; overwritten by every run
const shots = process.env.VELKIN_SHOTS || join(tmpdir(), 'velkin-shots');
mkdirSync(shots, { recursive: true });

const prosody = prosodyServer({ alice: 'alice-pw' });
let alice;

const call = (method, path, body) => callJSON(web.base, method, path, body);

const web = browserSuite({
  beforeStart() {
    prosody.start();
  },
  async ready() {
    const saved = await call('POST', '/api/accounts', prosody.account('alice'));
    alice = saved.id;
  },
});

test('a saved room\'s row joins the room with its saved nickname and opens it', { timeout: 120000 }, async () => {
  // Saved with a nickname, then left: the room stays saved, and no conversation is open.
  const room = `team@${prosody.facts.XMPP_MUC_DOMAIN}`;
  await call('POST', '/api/rooms/join', { account: alice, jid: room, nick: 'ally', save: true });
  await call('POST', '/api/chat/close', { account: alice, jid: room });

  const { page, context, seen } = await web.open('/');
  await waitReady(page);
  await page.waitForFunction((id) => (window.Alpine.$data(document.body).rt[id] || {}).state === 'online', alice, { timeout: 30000 });
  assert.equal(await data(page, (d, [a, j]) => !!d.conv(a, j), [alice, room]), false);
  const row = page.locator(`[data-ckey="${alice}|${room}"]`);
  await row.waitFor();
  await page.screenshot({ path: join(shots, 'room-saved-row.png') });
  await row.click();

  // the room opens, joined under the saved nickname
  await page.waitForFunction(([a, j]) => {
    const d = window.Alpine.$data(document.body);
    const c = d.conv(a, j);
    return d.active && d.active.acct === a && d.active.jid === j && c && c.joined;
  }, [alice, room], { timeout: 20000 });
  assert.equal(await data(page, (d, [a, j]) => d.conv(a, j).nick, [alice, room]), 'ally');
  const joins = seen.calls.filter((c) => c.path === '/api/rooms/join');
  assert.deepEqual(joins.map((c) => c.body), [{ account: alice, jid: room, nick: 'ally', password: '', save: true }]);
  await page.locator('[data-composer] textarea').waitFor();
  assert.equal(await page.locator('[data-toast][data-kind="error"]').count(), 0);
  // still saved, and for joining at connect
  const config = JSON.parse(readFileSync(join(web.engine.dataDir, 'config.json'), 'utf8'));
  const account = config.accounts.find((a) => a.id === alice);
  assert.deepEqual(account.rooms.map((r) => [r.jid, r.nick, r.autoJoin]), [[room, 'ally', true]]);
  await page.screenshot({ path: join(shots, 'room-joined-from-row.png') });
  assert.deepEqual(seen.problems, []);
  assert.deepEqual(seen.failed, []);
  await context.close();
});

test('a room joined and saved in the page, then left, is a saved row at once and joins again from it', { timeout: 120000 }, async () => {
  const { page, context, seen } = await web.open('/');
  await waitReady(page);
  await page.waitForFunction((id) => (window.Alpine.$data(document.body).rt[id] || {}).state === 'online', alice, { timeout: 30000 });
  const room = `plans@${prosody.facts.XMPP_MUC_DOMAIN}`;
  await data(page, (d, [a, j]) => d.joinRoom({ acct: a, jid: ' ' + j.toUpperCase() + ' ', nick: 'al', save: true }), [alice, room]);
  await page.waitForFunction(([a, j]) => {
    const d = window.Alpine.$data(document.body);
    return d.active && d.active.jid === j && (d.conv(a, j) || {}).joined;
  }, [alice, room], { timeout: 20000 });
  assert.deepEqual(await data(page, (d, [a, j]) => d.acct(a).rooms.find((r) => r.jid === j), [alice, room]),
    { jid: room, nick: 'al', autoJoin: true, notify: 'mentions' });

  // leaving closes the conversation; the saved row stays, and a click joins again
  await data(page, (d, [a, j]) => d.closeTab({ acct: a, jid: j }), [alice, room]);
  await page.waitForFunction(([a, j]) => !window.Alpine.$data(document.body).conv(a, j), [alice, room]);
  const row = page.locator(`[data-ckey="${alice}|${room}"]`);
  await row.click();
  await page.waitForFunction(([a, j]) => {
    const d = window.Alpine.$data(document.body);
    return d.active && d.active.jid === j && (d.conv(a, j) || {}).joined;
  }, [alice, room], { timeout: 20000 });
  const joins = seen.calls.filter((c) => c.path === '/api/rooms/join').map((c) => c.body);
  assert.deepEqual(joins, [
    { account: alice, jid: room, nick: 'al', password: '', save: true },
    { account: alice, jid: room, nick: 'al', password: '', save: true },
  ]);
  assert.deepEqual(seen.problems, []);
  assert.deepEqual(seen.failed, []);
  await context.close();
});
