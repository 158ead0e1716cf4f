// Alice's chat with Bob after the engine starts again with saved history off (the default): it
// fills from the server's archive, Bob's first message (the one that set up the session)
// reads as it did live, and what she sent from this device reads as she wrote it, though it
// was never encrypted to this device.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { waitReady } from './lib/browser.mjs';
import { encryptedChatSuite } from './lib/encrypted-chat.mjs';

const chat = encryptedChatSuite({ account: { omemo: true }, devices: [{ name: 'bob1' }] });
const { ids, call } = chat;

test('received and own encrypted messages read again when the chat fills from the archive after a restart', { timeout: 180000 }, async () => {
  await chat.untilPublished('device', async () => {
    const info = await call('GET', `/api/omemo?account=${ids.alice}`);
    const list = info.deviceId && await chat.peer.call({ cmd: 'devices', device: 'bob1', jid: 'alice@localhost' });
    return list?.ids.includes(info.deviceId) && info;
  });
  const first = await chat.openBobsChat();
  await chat.peer.call({ cmd: 'send', device: 'bob1', to: 'alice@localhost', body: 'Hi Alice, are you there?' });
  await first.page.locator('.mrow', { hasText: 'Hi Alice, are you there?' }).waitFor({ timeout: 20000 });
  const box = first.page.locator('[data-composer] textarea');
  await box.fill('Yes Bob, sealed from this device');
  await box.press('Enter');
  const got = await chat.peer.waitFor((e) => e.event === 'message' && e.device === 'bob1' && e.body === 'Yes Bob, sealed from this device');
  assert.equal(got.encrypted, true);
  assert.deepEqual(first.seen.problems, []);
  await first.context.close();

  await chat.restart();
  const { page, context } = await chat.web.open('/');
  await waitReady(page);
  await page.waitForFunction((id) => window.Alpine.$data(document.body).rt[id]?.state === 'online', ids.alice, { timeout: 30000 });
  await page.evaluate(([a, j]) => window.Alpine.$data(document.body).openChat(a, j), [ids.alice, 'bob@localhost']);
  const own = page.locator('.mrow', { hasText: 'Yes Bob, sealed from this device' });
  // Bob's first message set up the session: its archive copy reads from what was read live
  const bobs = page.locator('.mrow', { hasText: 'Hi Alice, are you there?' });
  // the chat fills from the archive by itself, or when asked for earlier messages
  const earlier = page.getByText('Load earlier messages');
  for (let i = 0; i < 20 && !((await own.count()) && (await bobs.count())); i++) {
    if (await earlier.count()) await earlier.first().click();
    await bobs.waitFor({ timeout: 1500 }).catch(() => {});
  }
  await own.waitFor({ timeout: 5000 });
  await bobs.waitFor({ timeout: 5000 });
  assert.equal(await page.locator('.mrow', { hasText: 'could not read' }).count(), 0);
  assert.equal(await own.locator('[title="End-to-end encrypted (OMEMO 2)"]').count(), 1, 'the own message carries its lock');
  await context.close();
});
