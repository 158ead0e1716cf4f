// The original OMEMO as a new user meets it: Alice's account (OMEMO on) in the real engine, Bob
// on a device of the independent peer that speaks only the original OMEMO (oldmemo), both on a
// throwaway Prosody. The chat's lock and the messages' locks naming "OMEMO", Bob's device with
// its badge and the trust actions, Alice's own fingerprints of both generations, and a message
// that could not be read.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { encryptedChatSuite } from './lib/encrypted-chat.mjs';

const chat = encryptedChatSuite({ account: { omemo: true }, devices: [{ name: 'bob1', backends: ['oldmemo'] }] });
const { ids, call } = chat;

// The engine's facts once its legacy device is in Alice's published legacy list.
function engineDevice() {
  return chat.untilPublished('legacy device', async () => {
    const info = await call('GET', `/api/omemo?account=${ids.alice}`);
    const list = info.deviceId1 && await chat.peer.call({ cmd: 'devices', device: 'bob1', jid: 'alice@localhost', backend: 'oldmemo' });
    return list?.ids.includes(info.deviceId1) && info;
  });
}

test('the lock, Bob\'s legacy device, its trust, the own keys and a message that could not be read', { timeout: 180000 }, async () => {
  const own = await engineDevice();
  const { page, seen } = await chat.openBobsChat();
  const lock = page.locator('[data-enc-lock]');
  await lock.waitFor();
  await page.waitForFunction(() => document.querySelector('[data-enc-lock]')?.dataset.tip === 'Encrypted (OMEMO) · click for details');

  // Bob writes; the row's lock names the original OMEMO, and Alice's answer reaches him
  await chat.peer.call({ cmd: 'send', device: 'bob1', to: 'alice@localhost', body: 'Hi Alice, the old way' });
  const row = page.locator('.mrow', { hasText: 'Hi Alice, the old way' });
  await row.waitFor({ timeout: 20000 });
  assert.equal(await row.locator('[title^="End-to-end encrypted"]').getAttribute('title'), 'End-to-end encrypted (OMEMO)');
  const box = page.locator('[data-composer] textarea');
  await box.fill('Hello Bob, the old way back');
  await box.press('Enter');
  const got = await chat.peer.waitFor((e) => e.event === 'message' && e.device === 'bob1' && e.body === 'Hello Bob, the old way back');
  assert.equal(got.encrypted, true);
  assert.equal(got.backend, 'oldmemo');
  assert.equal(got.error, undefined);

  // The dialog: Bob's device as "OMEMO", trusted on first use; both own fingerprints
  await lock.click();
  const dialog = page.locator('[data-dialog="omemo"]');
  await dialog.waitFor();
  assert.equal(await dialog.locator('[data-enc-line]').innerText(), 'Messages in this chat are end-to-end encrypted with OMEMO.');
  const device = dialog.locator(`[data-enc-device][data-id="${ids.bob1}"]`);
  assert.match(await device.innerText(), /OMEMO(?! 2)/);
  assert.equal(await device.locator('[data-badge]').innerText(), 'Trusted on first use');
  assert.match(await device.locator('[data-fp]').innerText(), /^([0-9a-f]{8} ){7}[0-9a-f]{8}$/);
  const ownKeys = await dialog.locator('[data-enc-own]').innerText();
  assert.ok(ownKeys.includes(`OMEMO 2  ${own.fp}`), ownKeys);
  assert.ok(ownKeys.includes(`OMEMO  ${own.fp1}`), ownKeys);

  // Verify, stop trusting, trust again: each answer redraws the badge and the actions
  const badge = (text) => page.waitForFunction(([id, t]) =>
    document.querySelector(`[data-enc-device][data-id="${id}"] [data-badge]`)?.textContent === t, [ids.bob1, text]);
  await device.getByText('I checked this fingerprint').click();
  await badge('Verified');
  assert.equal(await device.getByText('I checked this fingerprint').count(), 0);
  await device.getByText("Don't trust").click();
  await badge('Not trusted');
  assert.equal(await device.getByText("Don't trust").count(), 0);
  const info = await call('GET', `/api/omemo?account=${ids.alice}&jid=bob@localhost`);
  assert.equal(info.devices.find((d) => d.id === ids.bob1)?.level, 'untrusted');
  assert.equal(info.devices.find((d) => d.id === ids.bob1)?.proto, 'omemo1');

  // A message from the untrusted device reads with its warning; a broken one shows why
  await chat.peer.call({ cmd: 'send', device: 'bob1', to: 'alice@localhost', body: 'from the untrusted one' });
  const warned = page.locator('.mrow', { hasText: 'from the untrusted one' });
  await warned.waitFor({ timeout: 20000 });
  assert.equal(await warned.locator('[title^="Encrypted"]').getAttribute('title'), 'Encrypted: this device is not trusted');
  await chat.peer.call({ cmd: 'raw', device: 'bob1', xml: "<message to='alice@localhost' type='chat' id='broken'><encrypted xmlns='eu.siacs.conversations.axolotl'><header sid='x'/></encrypted></message>" });
  await page.locator('.mrow', { hasText: '[Encrypted message that this device could not read: malformed]' }).waitFor({ timeout: 20000 });
  await device.getByText('Trust again').click();
  await badge('Trusted on first use');
  await dialog.getByText('Done').click();
  assert.deepEqual(seen.problems, []);
});
