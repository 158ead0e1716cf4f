// Encryption as a new user meets it: Alice's account (OMEMO on) in the real engine, Bob on two
// devices of an independent OMEMO 2 peer, both on a throwaway Prosody. The chat's lock, Bob's
// devices and the trust actions, the chat's mode, the own fingerprint, the diagnostics, and a
// message that could not be read, all in the page.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { encryptedChatSuite } from './lib/encrypted-chat.mjs';

const chat = encryptedChatSuite({ account: { omemo: true }, devices: [{ name: 'bob1' }, { name: 'bob2' }] });
const { ids, call } = chat;

// The engine's device once it is in Alice's published list.
function engineDevice() {
  return chat.untilPublished('device', async () => {
    const info = await call('GET', `/api/omemo?account=${ids.alice}`);
    const list = info.deviceId && await chat.peer.call({ cmd: 'devices', device: 'bob1', jid: 'alice@localhost' });
    return list?.ids.includes(info.deviceId) && info;
  });
}

test('the lock, Bob\'s devices, trust, the mode, the own keys and a message that could not be read', { timeout: 180000 }, async () => {
  const own = await engineDevice();
  const { page, seen } = await chat.openBobsChat();
  const lock = page.locator('[data-enc-lock]');
  await lock.waitFor();
  // Bob publishes devices: the chat is encrypted from its first message on
  await page.waitForFunction(() => document.querySelector('[data-enc-lock]')?.dataset.tip === 'Encrypted (OMEMO 2) · click for details');

  // Bob writes; Alice's page shows it with its lock, and her answer reaches both his devices
  await chat.peer.call({ cmd: 'send', device: 'bob1', to: 'alice@localhost', body: 'Hi Alice, sealed for you' });
  await page.locator('.mrow', { hasText: 'Hi Alice, sealed for you' }).waitFor({ timeout: 20000 });
  const box = page.locator('[data-composer] textarea');
  await box.fill('Hello Bob, sealed back');
  await box.press('Enter');
  for (const device of ['bob1', 'bob2']) {
    const got = await chat.peer.waitFor((e) => e.event === 'message' && e.device === device && e.body === 'Hello Bob, sealed back');
    assert.equal(got.encrypted, true);
    assert.equal(got.error, undefined);
  }

  // The dialog: Bob's two devices trusted on first use, and Alice's own fingerprint
  await lock.click();
  const dialog = page.locator('[data-dialog="omemo"]');
  await dialog.waitFor();
  assert.equal(await dialog.locator('[data-enc-line]').innerText(), 'Messages in this chat are end-to-end encrypted with OMEMO 2.');
  const device = (id) => dialog.locator(`[data-enc-device][data-id="${id}"]`);
  for (const name of ['bob1', 'bob2']) {
    assert.equal(await device(ids[name]).locator('[data-badge]').innerText(), 'Trusted on first use');
  }
  assert.match(await dialog.locator('[data-enc-own]').innerText(), new RegExp(own.fp));

  // Verify bob1, stop trusting bob2, trust it again: each answer redraws the badges
  await device(ids.bob1).getByText('I checked this fingerprint').click();
  await page.waitForFunction((id) => document.querySelector(`[data-enc-device][data-id="${id}"] [data-badge]`)?.textContent === 'Verified', ids.bob1);
  await device(ids.bob2).getByText("Don't trust").click();
  await page.waitForFunction((id) => document.querySelector(`[data-enc-device][data-id="${id}"] [data-badge]`)?.textContent === 'Not trusted', ids.bob2);
  assert.equal(await device(ids.bob2).getByText("Don't trust").count(), 0);
  assert.equal(await device(ids.bob2).getByText('I checked this fingerprint').count(), 1);
  const levels = (await call('GET', `/api/omemo?account=${ids.alice}&jid=bob@localhost`)).devices.map((d) => [d.id, d.level]);
  assert.deepEqual(new Map(levels), new Map([[ids.bob1, 'verified'], [ids.bob2, 'untrusted']]));

  // A message from the device Alice stopped trusting still reads (its session is older than her
  // decision) but says so; one whose envelope names someone else shows why it was refused
  await chat.peer.call({ cmd: 'send', device: 'bob2', to: 'alice@localhost', body: 'from the untrusted one' });
  await page.locator('.mrow', { hasText: 'from the untrusted one' }).waitFor({ timeout: 20000 });
  const warned = await call('POST', '/api/conv/messages', { account: ids.alice, jid: 'bob@localhost' });
  assert.equal(warned.msgs.find((m) => m.body === 'from the untrusted one')?.encWarn, 'this device is not trusted');
  await chat.peer.call({ cmd: 'send', device: 'bob1', to: 'alice@localhost', body: 'forged', envelope: { from: 'carol@localhost' } });
  await page.locator('.mrow', {
    hasText: '[Encrypted message that this device could not read: the envelope names a different sender]',
  }).waitFor({ timeout: 20000 });
  await device(ids.bob2).getByText('Trust again').click();
  await page.waitForFunction((id) => document.querySelector(`[data-enc-device][data-id="${id}"] [data-badge]`)?.textContent === 'Trusted on first use', ids.bob2);

  // The mode: never encrypting opens the lock; back to the default closes it again
  await dialog.locator('[data-enc-mode] select').selectOption('off');
  await page.waitForFunction(() => document.querySelector('[data-enc-lock]')?.dataset.tip === 'Not encrypted · click to turn it on');
  assert.equal((await call('GET', `/api/omemo?account=${ids.alice}&jid=bob@localhost`)).mode, 'off');
  await dialog.locator('[data-enc-mode] select').selectOption('');
  await page.waitForFunction(() => document.querySelector('[data-enc-lock]')?.dataset.tip === 'Encrypted (OMEMO 2) · click for details');

  // Diagnostics list what happened, oldest first when copied
  await dialog.getByText('Show diagnostics').click();
  await dialog.getByText('device list (OMEMO 2)').first().waitFor();
  const log = await call('GET', `/api/encryption/log?account=${ids.alice}`);
  assert.ok(log.some((e) => e.dir === 'recv' && e.status === 'fail' && e.raw), 'the refused message is in the log with its element');
  assert.ok(log.some((e) => e.dir === 'send' && e.status === 'ok'));
  await dialog.getByText('Done').click();

  // A room occupant's chat has no lock
  await page.evaluate(([a, j]) => window.Alpine.$data(document.body).openChat(a, j), [ids.alice, 'ops@conference.localhost/carol']);
  await page.waitForFunction(() => window.Alpine.$data(document.body).active?.jid === 'ops@conference.localhost/carol');
  await page.waitForFunction(() => {
    const d = window.Alpine.$data(document.body);
    return d.cur()?.jid === 'ops@conference.localhost/carol';
  });
  assert.equal(await page.evaluate(() => window.Alpine.$data(document.body).omemoAvailable()), false);
  await lock.waitFor({ state: 'hidden' });
  assert.deepEqual(seen.problems, []);
});
