// Suggested replies in the page, through the real engine and a real XMPP server: Bob writes to
// Alice, Alice's page asks the engine for a draft, and the engine asks a stand-in AI service on
// loopback that records what it was sent. The card's states (consent, loading, ready, error),
// the greyed text with Tab and Escape, and the automatic draft for a new direct message.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';

import { STAND_IN_MODEL, aiService } from './lib/ai-service.mjs';
import { waitReady } from './lib/browser.mjs';
import { prosodyServer } from './lib/prosody.mjs';
import { browserSuite, data } from './lib/suite.mjs';

const shots = process.env.VELKIN_SHOTS || join(tmpdir(), 'velkin-shots');
mkdirSync(shots, { recursive: true });
const prosody = prosodyServer({ alice: 'alice-pw', bob: 'bob-pw' });
const ai = aiService();
const ids = {};

async function call(method, path, body) {
  const res = await fetch(web.base + path, { method, headers: { 'Content-Type': 'application/json' }, body: body && JSON.stringify(body) });
  const answer = await res.json().catch(() => ({}));
  return { status: res.status, answer };
}

const web = browserSuite({
  async beforeStart() {
    prosody.start();
    await ai.start();
  },
  async ready() {
    for (const user of ['alice', 'bob']) {
      const saved = await call('POST', '/api/accounts', prosody.account(user));
      assert.equal(saved.status, 200, JSON.stringify(saved.answer));
      ids[user] = saved.answer.id;
    }
  },
});

const domain = () => prosody.facts.XMPP_DOMAIN;
const card = (page) => page.locator('[data-suggest-card]');

// Alice's page with Bob's chat open, once both accounts are online.
async function alicesChat() {
  const opened = await web.open('/');
  const { page } = opened;
  await waitReady(page);
  await page.waitForFunction((id) => {
    const d = window.Alpine.$data(document.body);
    return ['alice', 'bob'].every((u) => d.rt[id[u]] && d.rt[id[u]].state === 'online');
  }, ids, { timeout: 30000 });
  // the demo-free engine opens no digest; nothing covers the chat
  await page.evaluate(([a, j]) => window.Alpine.$data(document.body).openChat(a, j), [ids.alice, `bob@${domain()}`]);
  await page.locator('[data-composer] textarea').waitFor();
  await page.bringToFront();
  return opened;
}

// Saves the AI settings over the page's current settings and waits until the page has them.
async function setLLM(page, llm) {
  const settings = await data(page, (d) => JSON.parse(JSON.stringify(d.settings)));
  settings.llm = { endpoint: ai.base, model: STAND_IN_MODEL, ...llm };
  const saved = await call('PUT', '/api/settings', settings);
  assert.equal(saved.status, 200, JSON.stringify(saved.answer));
  await page.waitForFunction((l) => {
    const got = window.Alpine.$data(document.body).settings.llm || {};
    return Object.entries(l).every(([k, v]) => typeof v !== 'string' || (got[k] || '') === v);
  }, llm);
}

// Bob writes to Alice; resolves once her page shows the line, with its uid there.
async function bobSays(page, body) {
  for (let tries = 0; ; tries++) {
    const sent = await call('POST', '/api/send', { account: ids.bob, jid: `alice@${domain()}`, kind: 'chat', body });
    if (sent.status === 200) break;
    assert.ok(tries < 100, `bob could not send: ${JSON.stringify(sent.answer)}`);
    await new Promise((r) => setTimeout(r, 300));
  }
  await page.locator('.mrow', { hasText: body }).first().waitFor({ timeout: 20000 });
  return data(page, (d, text) => d.cur().msgs.find((m) => m.body === text && !m.out).uid, body);
}

const state = (page) => data(page, (d) => {
  const s = d.suggestState();
  return s ? s.state : null;
});
const box = (page) => page.locator('[data-composer] textarea');

test('the consent card, then a draft written from the chat, shown as text and put into the box', { timeout: 120000 }, async () => {
  const { page, problems } = await alicesChat();
  await setLLM(page, { suggest: '' });
  await bobSays(page, 'Are we still on for lunch at noon?');

  await page.locator('[data-suggest-button]').click();
  assert.equal(await card(page).getAttribute('data-state'), 'consent');
  assert.equal(await page.locator('[data-suggest-consent]').textContent(),
    'The AI model on this computer can write a draft reply for you to edit. The conversation never leaves this computer, and nothing is sent until you send it.');
  await page.getByRole('button', { name: 'Not now' }).click();
  assert.equal(await card(page).count(), 0);

  await page.locator('[data-suggest-button]').click();
  ai.hold();
  const asked = ai.chats().length;
  ai.answer = () => ({ text: 'Yes, <b>noon</b> works <img src=x onerror="window.__drafted=1">' });
  await page.getByRole('button', { name: 'Turn on and suggest' }).click();
  await page.locator('[data-suggest-card][data-state="loading"]').waitFor();
  await page.screenshot({ path: join(shots, 'suggest-loading.png') });
  assert.ok((await card(page).textContent()).includes('Writing a reply with the local AI…'));
  assert.equal(await page.locator('[data-suggest-button]').isDisabled(), true);
  await page.waitForFunction(() => window.Alpine.$data(document.body).settings.llm.suggest === 'button');
  await ai.chatCount(asked + 1);
  ai.release();

  await page.locator('[data-suggest-card][data-state="ready"]').waitFor();
  assert.equal(await page.locator('[data-suggest-text]').textContent(), 'Yes, <b>noon</b> works <img src=x onerror="window.__drafted=1">');
  assert.equal(await page.evaluate(() => window.__drafted), undefined);
  await page.screenshot({ path: join(shots, 'suggest-ready.png') });
  assert.match(await card(page).textContent(), /Suggested reply to \S/);
  // the engine gave the stand-in Bob's line to answer
  assert.ok(JSON.stringify(ai.chats().at(-1).body.messages).includes('lunch at noon'));

  await box(page).fill('Hi Bob,   ');
  assert.equal(await page.locator('[data-suggest-use]').textContent(), 'Add to message');
  await page.locator('[data-suggest-use]').click();
  assert.equal(await box(page).inputValue(), 'Hi Bob, Yes, <b>noon</b> works <img src=x onerror="window.__drafted=1">');
  assert.equal(await card(page).count(), 0);
  assert.deepEqual(problems, []);
  await page.context().close();
});

test('with an online service chosen, the consent card names the host the conversation goes to', { timeout: 120000 }, async () => {
  const { page, problems } = await alicesChat();
  await setLLM(page, {
    suggest: '', active: 'work',
    providers: [{ id: 'work', label: 'Work AI', kind: 'openai', endpoint: 'https://llm.work.example:8443', model: 'm', key: '', allowRemote: false, allowEncrypted: false }],
  });
  await page.locator('[data-suggest-button]').click();
  assert.equal(await page.locator('[data-suggest-consent]').textContent(),
    'The AI service at llm.work.example:8443 can write a draft reply for you to edit. The messages it drafts from are sent to llm.work.example:8443, and nothing is sent to your contact until you send it.');
  await page.screenshot({ path: join(shots, 'suggest-consent-remote.png') });
  await page.getByRole('button', { name: 'Not now' }).click();
  await setLLM(page, { suggest: '', active: '' });
  assert.deepEqual(problems, []);
  await page.context().close();
});

test('Another asks again for the same message; a failure shows the engine\'s text; Dismiss and a newer message drop the card', { timeout: 120000 }, async () => {
  const { page, seen, problems } = await alicesChat();
  await setLLM(page, { suggest: 'button' });
  const uid = await bobSays(page, 'Can you send me the slides?');

  // the message's own action asks for a draft answering that message
  await page.locator('.mrow', { hasText: 'Can you send me the slides?' }).hover();
  await page.locator('[data-suggest-action]:visible').first().click();
  await page.locator('[data-suggest-card][data-state="ready"]').waitFor();
  const suggests = () => seen.calls.filter((c) => c.path === '/api/llm/suggest').map((c) => c.body.uid);
  assert.deepEqual(suggests(), [uid]);

  ai.answer = () => ({ status: 500, raw: 'the model is not loaded' });
  await page.getByRole('button', { name: 'Another' }).click();
  await page.locator('[data-suggest-card][data-state="error"]').waitFor();
  assert.deepEqual(suggests(), [uid, uid]);
  const direct = await call('POST', '/api/llm/suggest', { account: ids.alice, jid: `bob@${domain()}`, uid });
  assert.equal(direct.status, 400);
  assert.equal(await page.locator('[data-suggest-error]').textContent(), direct.answer.error);
  await page.getByRole('button', { name: 'Dismiss the suggestion' }).click();
  assert.equal(await card(page).count(), 0);

  ai.answer = () => ({ text: 'Sending them now.' });
  await page.locator('[data-suggest-button]').click();
  await page.locator('[data-suggest-card][data-state="ready"]').waitFor();
  assert.deepEqual(suggests(), [uid, uid, ''], 'the button answers the latest message');
  await bobSays(page, 'Never mind, found them.');
  await page.waitForFunction(() => !window.Alpine.$data(document.body).suggestState());
  assert.deepEqual(problems, []);
  await page.context().close();
});

test('the greyed style: Tab takes the draft, Escape drops it, and so does typing', { timeout: 120000 }, async () => {
  const { page, problems } = await alicesChat();
  await setLLM(page, { suggest: 'button', suggestStyle: 'inline' });
  await bobSays(page, 'Coffee later?');
  ai.answer = () => ({ text: 'Sure, at four.' });
  const ghost = page.locator('[data-ghost]');

  const draft = async () => {
    await page.locator('[data-suggest-button]').click();
    await ghost.waitFor();
    await page.screenshot({ path: join(shots, 'suggest-greyed.png') });
    assert.equal(await ghost.textContent(), 'Sure, at four.');
    assert.equal(await card(page).count(), 0);
    assert.equal(await box(page).getAttribute('placeholder'), '');
    await box(page).focus();
  };
  const cases = [
    { key: 'Tab', box: 'Sure, at four.' },
    { key: 'Escape', box: '' },
    { key: 'x', box: 'x' },
  ];
  for (const c of cases) {
    await box(page).fill('');
    await draft();
    await box(page).press(c.key);
    await ghost.waitFor({ state: 'hidden' });
    assert.equal(await box(page).inputValue(), c.box, c.key);
    assert.equal(await state(page), null, c.key);
  }
  assert.deepEqual(problems, []);
  await page.context().close();
});

test('automatic mode drafts for a new direct message in the chat looked at; an unattended failure stops it quietly', { timeout: 120000 }, async () => {
  const { page, problems } = await alicesChat();
  await setLLM(page, { suggest: 'auto', suggestStyle: '' });
  ai.answer = () => ({ text: 'On my way.' });
  let asked = ai.chats().length;
  await bobSays(page, 'Where are you?');
  await page.locator('[data-suggest-card][data-state="ready"]').waitFor({ timeout: 20000 });
  assert.equal(ai.chats().length, asked + 1);
  assert.equal(await page.locator('[data-suggest-text]').textContent(), 'On my way.');

  await page.getByRole('button', { name: 'Dismiss the suggestion' }).click();
  ai.answer = () => ({ status: 500, raw: 'overloaded' });
  asked = ai.chats().length;
  await bobSays(page, 'Hello?');
  await ai.chatCount(asked + 1);
  await page.waitForFunction(() => window.Alpine.$data(document.body).suggestAutoOff === true);
  assert.equal(await card(page).count(), 0, 'an unattended failure shows nothing');
  assert.deepEqual(problems, []);
  await page.context().close();
});
