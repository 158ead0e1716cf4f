// One install of a contact that speaks both OMEMO generations, as the encryption dialog shows
// it: Alice's account (OMEMO on) in the real engine, Bob on one device of the independent peer
// with both backends (one device id on both lists), both on a throwaway Prosody. The device is
// one card titled once (by its label, the id beside it), with an entry for each generation, each marked as such and
// trusted on its own.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';

import { encryptedChatSuite } from './lib/encrypted-chat.mjs';

const shots = process.env.VELKIN_SHOTS || join(tmpdir(), 'velkin-shots');
mkdirSync(shots, { recursive: true });

const chat = encryptedChatSuite({ account: { omemo: true }, devices: [{ name: 'bob1', backends: ['twomemo', 'oldmemo'] }] });
const { ids, call } = chat;

test('a device on both OMEMO generations is one card with the id once and an entry per generation', { timeout: 180000 }, async () => {
  const { page, seen } = await chat.openBobsChat();
  // the engine has read both of Bob's lists
  const info = await chat.untilPublished('view of both of Bob\'s lists', async () => {
    const got = await call('GET', `/api/omemo?account=${ids.alice}&jid=bob@localhost`);
    const protos = got.devices.filter((d) => d.id === ids.bob1).map((d) => d.proto).sort();
    return protos.join() === 'omemo,omemo1' && got;
  });
  assert.equal(info.devices.length, 2);

  const lock = page.locator('[data-enc-lock]');
  await lock.waitFor();
  await lock.click();
  const dialog = page.locator('[data-dialog="omemo"]');
  await dialog.waitFor();
  const cards = dialog.locator('[data-enc-device]');
  await page.waitForFunction(() => document.querySelectorAll('[data-dialog="omemo"] [data-enc-generation]').length === 2);
  assert.equal(await cards.count(), 1, 'one install, one card');
  const card = cards.first();
  assert.equal(await card.getAttribute('data-id'), String(ids.bob1));
  const text = await card.innerText();
  assert.equal(text.split(String(ids.bob1)).length - 1, 1, `the id shows once: ${text}`);
  // titled by the label the peer publishes, with the id beside it
  const label = info.devices.find((d) => d.label)?.label;
  assert.ok(label, 'the peer labels its device');
  assert.equal(await card.locator('[data-enc-title]').innerText(), label);
  const entries = card.locator('[data-enc-generation]');
  assert.deepEqual(await entries.evaluateAll((els) => els.map((e) => e.dataset.proto)), ['omemo', 'omemo1']);
  assert.deepEqual(await entries.locator('[data-enc-proto]').allInnerTexts(), ['OMEMO 2', 'OMEMO']);
  await page.screenshot({ path: join(shots, 'encryption-both-generations.png') });

  // each generation's trust is its own
  await entries.nth(1).getByText("Don't trust").click();
  await page.waitForFunction(() => document.querySelector('[data-enc-generation][data-proto="omemo1"] [data-badge]')?.textContent === 'Not trusted');
  assert.equal(await entries.nth(0).locator('[data-badge]').innerText(), 'Trusted on first use');
  const levels = (await call('GET', `/api/omemo?account=${ids.alice}&jid=bob@localhost`)).devices.map((d) => [d.proto, d.level]).sort();
  assert.deepEqual(levels.map(([p, l]) => `${p} ${l}`), ['omemo auto', 'omemo1 untrusted']);
  assert.deepEqual(seen.problems, []);
});
