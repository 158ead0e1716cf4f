// A restart as the user sees it, with saved history off (the default): Bob's chat was read up
// to a point, two more lines came while Alice looked at another chat, and the engine is killed
// and started again, all within seconds of the first login (mostly before its first catch-up). Her page
// then shows Bob's chat with a badge of 2 and, opened, the whole chat from the server's
// archive, each line once and in order: the read lines came in one burst, in the same second
// of the archive's stamps as the last one read, and stay read. Runs inside
// tests/support/keychain-session, so the accounts' passwords survive the kill.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';

import { callJSON } from './lib/engine.mjs';
import { openChatPage, prosodyServer } from './lib/prosody.mjs';
import { browserSuite, data, waitSettled } from './lib/suite.mjs';

const keychain = Boolean(process.env.DBUS_SESSION_BUS_ADDRESS);
const prosody = prosodyServer({ alice: 'alice-pw', bob: 'bob-pw' });
const ids = {};
const call = (method, path, body) => callJSON(web.base, method, path, body);

const web = browserSuite({
  beforeStart() {
    if (keychain) prosody.start();
  },
  async ready() {
    if (!keychain) return;
    for (const user of ['alice', 'bob']) ids[user] = (await call('POST', '/api/accounts', prosody.account(user))).id;
  },
});

// Polls `fn` until it holds; the error names what never came.
const waitFor = async (what, fn, ms = 30000) => {
  const until = Date.now() + ms;
  for (;;) {
    if (await fn()) return;
    if (Date.now() > until) throw new Error(`gave up waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
};

test('after a kill and a start, a chat comes back whole with its unread badge', { timeout: 240000, skip: !keychain && 'needs tests/support/keychain-session' }, async () => {
  const domain = prosody.facts.XMPP_DOMAIN;
  const bobJID = `bob@${domain}`;
  const aliceJID = `alice@${domain}`;
  const messages = async () => (await call('POST', '/api/conv/messages', { account: ids.alice, jid: bobJID })).msgs ?? [];
  const say = (body) => call('POST', '/api/send', { account: ids.bob, jid: aliceJID, kind: 'chat', body });
  // Alice's tab of her chat with Bob (the engine also holds Bob's account, whose chat with
  // Alice has a tab of its own), and the unread count on it
  const bobTab = (page) => page.locator(`[data-tabkey="${ids.alice}|${bobJID}"]`);
  const badge = (page) => bobTab(page).locator('span.rounded-full', { hasText: /^\d+$/ });

  const alice = await openChatPage(() => web.open('/'), ids.alice, bobJID);
  const want = [];
  for (let i = 1; i <= 8; i++) {
    want.push(`earlier line ${i}`);
    await say(want.at(-1));
  }
  await alice.page.locator('.mrow', { hasText: 'earlier line 8' }).waitFor({ timeout: 30000 });
  await call('POST', '/api/read', { account: ids.alice, jid: bobJID });
  const lastRead = (await messages()).at(-1).ts;
  const positionFile = join(web.engine.dataDir, 'archive-position', `${ids.alice}.json`);
  await waitFor('the read position on disk', () => {
    try { return readFileSync(positionFile, 'utf8').includes(lastRead); } catch { return false; }
  });

  // The archive stamps whole seconds: what comes unread comes in a later second than what was
  // read, so the two can be told apart after the restart.
  const nextSecond = Math.ceil(Date.parse(lastRead) / 1000) * 1000 + 200;
  await waitFor('the next second', () => Date.now() >= nextSecond);
  // Alice looks at another chat; two more lines come and Bob's chat shows 2
  await data(alice.page, (d, [a, j]) => d.openChat(a, j), [ids.alice, `carol@${domain}`]);
  await alice.page.waitForFunction((j) => window.Alpine.$data(document.body).active?.jid === j, `carol@${domain}`);
  for (let i = 1; i <= 2; i++) {
    want.push(`later line ${i}`);
    await say(want.at(-1));
  }
  await badge(alice.page).filter({ hasText: /^2$/ }).waitFor({ timeout: 30000 });
  await alice.page.close();

  await web.engine.kill();
  await web.engine.start();
  // The same browser, as after a reload: it comes back to the chat Alice looked at last.
  const again = await web.open('/', { context: alice.context });
  await waitSettled(again.page);
  await again.page.waitForFunction((id) => window.Alpine.$data(document.body).rt[id]?.state === 'online', ids.alice, { timeout: 60000 });
  assert.equal(await data(again.page, (d) => d.active?.jid), `carol@${domain}`);
  // the badge comes back at 2 once the archive has brought the chat back
  await badge(again.page).filter({ hasText: /^2$/ }).waitFor({ timeout: 60000 });
  await waitFor('the whole chat in the engine', async () => (await messages()).length >= want.length, 60000);
  await again.page.screenshot({ path: join(tmpdir(), 'velkin-restart-badge.png') });
  assert.equal(await badge(again.page).innerText(), '2');

  await bobTab(again.page).click();
  await again.page.locator('.mrow', { hasText: 'later line 2' }).waitFor({ timeout: 30000 });
  await again.page.screenshot({ path: join(tmpdir(), 'velkin-restart-chat.png') });
  const lines = await again.page.locator('.mrow').allInnerTexts();
  for (const body of want) {
    assert.equal(lines.filter((l) => l.includes(body)).length, 1, `${body} once in ${JSON.stringify(lines)}`);
  }
  const order = want.map((body) => lines.findIndex((l) => l.includes(body)));
  assert.deepEqual(order, [...order].sort((a, b) => a - b), 'in the order said');
  assert.deepEqual(again.seen.problems, []);
  await alice.context.close();
});
