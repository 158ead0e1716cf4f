// Two people chatting through a real XMPP server: one engine with Alice's and Bob's accounts on
// a throwaway Prosody, two pages. What Alice types and sends with Enter appears in Bob's page,
// and his answer in hers.
import assert from 'node:assert/strict';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';

import { openChatPage, prosodyServer } from './lib/prosody.mjs';
import { browserSuite } from './lib/suite.mjs';
import { callJSON } from './lib/engine.mjs';

const prosody = prosodyServer({ alice: 'alice-pw', bob: 'bob-pw' });
const ids = {};

const call = (method, path, body) => callJSON(web.base, method, path, body);

// the server is up before the engine starts; the accounts are added once both run
const web = browserSuite({
  beforeStart() {
    prosody.start();
  },
  async ready() {
    for (const user of ['alice', 'bob']) {
      const saved = await call('POST', '/api/accounts', prosody.account(user));
      ids[user] = saved.id;
    }
  },
});

// A page of the engine with the chat of `acct` with `peer` open, once the account is online.
const chatWith = (acct, peer) => openChatPage(() => web.open('/'), acct, peer);

test('a message typed in one page reaches the other account\'s page, and the answer comes back', { timeout: 120000 }, async () => {
  const domain = prosody.facts.XMPP_DOMAIN;
  const alice = await chatWith(ids.alice, `bob@${domain}`);
  const bob = await chatWith(ids.bob, `alice@${domain}`);

  const aliceBox = alice.page.locator('[data-composer] textarea');
  await aliceBox.pressSequentially('Hello Bob :fire:');
  await aliceBox.press('Enter');
  assert.equal(await aliceBox.inputValue(), '');
  // her own echo, then his copy through the server
  await alice.page.locator('.mrow', { hasText: 'Hello Bob 🔥' }).waitFor({ timeout: 20000 });
  const got = bob.page.locator('.mrow', { hasText: 'Hello Bob 🔥' });
  await got.waitFor({ timeout: 20000 });
  assert.equal(await got.count(), 1);

  const bobBox = bob.page.locator('[data-composer] textarea');
  await bobBox.fill('/md **on my way**');
  await bobBox.press('Enter');
  const answer = alice.page.locator('.mrow', { hasText: 'on my way' });
  await answer.waitFor({ timeout: 20000 });
  assert.equal(await answer.locator('strong').innerText(), 'on my way', 'Markdown arrives as Markdown');

  for (const p of [alice, bob]) {
    assert.deepEqual(p.seen.problems, []);
    assert.equal(p.seen.calls.filter((c) => c.path === '/api/send').length, 1);
  }
  assert.deepEqual(alice.context.outside, []);
  await alice.context.close();
  await bob.context.close();
});

test('Up arrow edits the message just sent, and the peer gets the correction of that one', { timeout: 120000 }, async () => {
  const domain = prosody.facts.XMPP_DOMAIN;
  const alice = await chatWith(ids.alice, `bob@${domain}`);
  const bob = await chatWith(ids.bob, `alice@${domain}`);
  const box = alice.page.locator('[data-composer] textarea');
  for (const text of ['first of two', 'second of two']) {
    await box.fill(text);
    await box.press('Enter');
    await bob.page.locator('.mrow', { hasText: text }).waitFor({ timeout: 20000 });
  }
  // the newest own line can be edited at once, before the server has named it
  await alice.page.locator('.mrow', { hasText: 'second of two' }).hover();
  assert.equal(await alice.page.locator('.mrow', { hasText: 'second of two' }).locator('button[title="Edit"]').isVisible(), true);

  await box.press('ArrowUp');
  const edit = alice.page.locator('[data-inline-edit] textarea');
  await edit.waitFor();
  assert.equal(await edit.inputValue(), 'second of two');
  await edit.fill('second, corrected');
  await edit.press('Enter');

  await bob.page.locator('.mrow', { hasText: 'second, corrected' }).waitFor({ timeout: 20000 });
  const bobRows = await bob.page.locator('.mrow').allInnerTexts();
  assert.ok(bobRows.some((t) => t.includes('first of two')), 'the older message stays as it was');
  assert.ok(!bobRows.some((t) => t.includes('second of two')), 'the corrected one is replaced');
  const aliceRows = await alice.page.locator('.mrow').allInnerTexts();
  assert.ok(aliceRows.some((t) => t.includes('first of two')) && aliceRows.some((t) => t.includes('second, corrected')));
  for (const p of [alice, bob]) assert.deepEqual(p.seen.problems, []);
  await alice.context.close();
  await bob.context.close();
});

test('a chat closed and opened again shows its messages from the server\'s archive', { timeout: 120000 }, async () => {
  const domain = prosody.facts.XMPP_DOMAIN;
  const alice = await chatWith(ids.alice, `bob@${domain}`);
  const bob = await chatWith(ids.bob, `alice@${domain}`);
  const box = alice.page.locator('[data-composer] textarea');
  await box.fill('kept on the server');
  await box.press('Enter');
  await bob.page.locator('.mrow', { hasText: 'kept on the server' }).waitFor({ timeout: 20000 });
  // the engine knows the server keeps an archive a few seconds after connecting
  await bob.page.waitForFunction((id) => !!window.Alpine.$data(document.body).rt[id].mam, ids.bob, { timeout: 30000 });

  await bob.page.evaluate((a) => {
    const d = window.Alpine.$data(document.body);
    return d.closeTab({ acct: a, jid: d.active.jid });
  }, ids.bob);
  await bob.page.waitForFunction(([a, j]) => !window.Alpine.$data(document.body).conv(a, j), [ids.bob, `alice@${domain}`]);
  await bob.page.evaluate(([a, j]) => window.Alpine.$data(document.body).openChat(a, j), [ids.bob, `alice@${domain}`]);
  await bob.page.locator('.mrow', { hasText: 'kept on the server' }).waitFor({ timeout: 20000 });
  assert.equal(await bob.page.locator('[data-load-earlier]').isVisible(), true, 'the archive may hold more');
  await bob.page.screenshot({ path: join(tmpdir(), 'velkin-reopened-chat.png') });
  for (const p of [alice, bob]) assert.deepEqual(p.seen.problems, []);
  await alice.context.close();
  await bob.context.close();
});

test('a message too long for the server is refused with its limit, and the text stays in the box', { timeout: 120000 }, async () => {
  const domain = prosody.facts.XMPP_DOMAIN;
  const alice = await chatWith(ids.alice, `bob@${domain}`);
  const bob = await chatWith(ids.bob, `alice@${domain}`);
  const box = alice.page.locator('[data-composer] textarea');
  await box.fill('y'.repeat(300000));
  await box.press('Enter');
  await alice.page.locator('[data-toast]', { hasText: 'that message is too long to send (293 KB; this server takes at most 256 KB)' }).waitFor({ timeout: 20000 });
  assert.equal((await box.inputValue()).length, 300000, 'the draft is kept');
  assert.equal(await alice.page.locator('.mrow', { hasText: 'yyyyyyyyyy' }).count(), 0, 'nothing shows as sent');

  // the stream is whole: the next message goes through, and nothing came before it
  await box.fill('short after the long one');
  await box.press('Enter');
  await bob.page.locator('.mrow', { hasText: 'short after the long one' }).waitFor({ timeout: 20000 });
  assert.equal(await bob.page.locator('.mrow', { hasText: 'yyyyyyyyyy' }).count(), 0);
  assert.equal(await alice.page.evaluate((id) => window.Alpine.$data(document.body).rt[id].state, ids.alice), 'online');
  await alice.context.close();
  await bob.context.close();
});

test('clearing a chat\'s history takes its messages off the open chat as well', { timeout: 120000 }, async () => {
  const domain = prosody.facts.XMPP_DOMAIN;
  await call('POST', '/api/history/setup', { mode: 'plaintext' });
  const alice = await chatWith(ids.alice, `bob@${domain}`);
  const bob = await chatWith(ids.bob, `alice@${domain}`);
  const bobBox = bob.page.locator('[data-composer] textarea');
  for (const text of ['soon cleared one', 'soon cleared two']) {
    await bobBox.fill(text);
    await bobBox.press('Enter');
    await alice.page.locator('.mrow', { hasText: text }).waitFor({ timeout: 20000 });
  }
  const shown = await alice.page.evaluate(([a, j]) => window.Alpine.$data(document.body).conv(a, j).msgs.length,
    [ids.alice, `bob@${domain}`]);

  await alice.page.evaluate(([a, j]) => window.Alpine.$data(document.body).openHistoryKeep(a, j), [ids.alice, `bob@${domain}`]);
  const dlg = alice.page.locator('[data-dialog="history-keep"]');
  await dlg.waitFor({ state: 'visible' });
  await dlg.locator('[data-hk-older]').selectOption('all');
  const clear = dlg.locator('[data-hk-clear]');
  await clear.click();
  await clear.click();
  await alice.page.locator('[data-toast]', { hasText: `Removed ${shown} messages` }).waitFor({ timeout: 20000 });
  await alice.page.locator('.mrow', { hasText: 'soon cleared' }).first().waitFor({ state: 'detached', timeout: 20000 });
  assert.equal(await alice.page.evaluate(([a, j]) => window.Alpine.$data(document.body).conv(a, j).msgs.length,
    [ids.alice, `bob@${domain}`]), 0);
  assert.equal(await call('POST', '/api/search', { q: 'soon cleared', account: ids.alice }), null);
  await alice.context.close();
  await bob.context.close();
});
