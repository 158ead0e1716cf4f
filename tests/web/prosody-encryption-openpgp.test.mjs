// OpenPGP as a new user meets it: Alice's account (OpenPGP on) in the real engine, Bob on an
// independent OpenPGP for XMPP peer (slixmpp and sqop), both on a throwaway Prosody. The
// chat's lock, Bob's key with its badge and the three trust actions, Alice's own fingerprint,
// and a message that could not be read, all in the page.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { encryptedChatSuite } from './lib/encrypted-chat.mjs';
import { openPgpPeerScript } from './lib/omemo-peer.mjs';

const chat = encryptedChatSuite({ account: { openpgp: true }, devices: [{ name: 'bob1' }], script: openPgpPeerScript });
const { ids, call } = chat;

const groups = (fp) => fp.match(/.{1,4}/g).join(' ');

// The engine's key once Bob's device reads it from Alice's list.
function engineKey() {
  return chat.untilPublished('key', async () => {
    const got = await chat.peer.call({ cmd: 'keys', device: 'bob1', jid: 'alice@localhost' });
    return got.keys.find((k) => !k.error)?.fingerprint;
  });
}

test('the lock, Bob\'s key, its trust, the own fingerprint and a message that could not be read', { timeout: 180000 }, async () => {
  const own = await engineKey();
  const { page, seen } = await chat.openBobsChat();
  const lock = page.locator('[data-enc-lock]');
  await lock.waitFor();
  await page.waitForFunction(() => document.querySelector('[data-enc-lock]')?.dataset.tip === 'Encrypted (OpenPGP) · click for details');

  // Bob writes first; his answer comes back sealed for his key
  await chat.peer.call({ cmd: 'send', device: 'bob1', to: 'alice@localhost', body: 'Hi Alice, signed and sealed' });
  await page.locator('.mrow', { hasText: 'Hi Alice, signed and sealed' }).waitFor({ timeout: 20000 });
  const box = page.locator('[data-composer] textarea');
  await box.fill('Hello Bob, sealed back');
  await box.press('Enter');
  const got = await chat.peer.waitFor((e) => e.event === 'message' && e.device === 'bob1' && e.body === 'Hello Bob, sealed back');
  assert.equal(got.verified, true);
  assert.equal(got.signer, own);
  assert.equal(got.error, undefined);

  // The dialog: Bob's key trusted on first use, in groups of four, and Alice's own fingerprint
  await lock.click();
  const dialog = page.locator('[data-dialog="omemo"]');
  await dialog.waitFor();
  assert.equal(await dialog.locator('[data-enc-line]').innerText(), 'Messages in this chat are end-to-end encrypted with OpenPGP.');
  assert.equal(await dialog.locator('[data-enc-keys] .set-title').innerText(), 'Their OpenPGP keys');
  const key = dialog.locator('[data-enc-key]');
  assert.equal(await key.count(), 1);
  assert.equal(await key.locator('[data-fp]').innerText(), groups(chat.devices.bob1.fingerprint));
  const badge = () => page.evaluate(() => document.querySelector('[data-enc-key] [data-badge]')?.textContent);
  assert.equal(await badge(), 'Trusted on first use');
  assert.match(await dialog.locator('[data-enc-own]').innerText(), new RegExp(`OpenPGP  ${groups(own)}`));

  // Each action redraws the badge and offers the others
  const level = async () => (await call('GET', `/api/omemo?account=${ids.alice}&jid=bob@localhost`)).pgp.keys[0].level;
  await key.getByText('I checked this fingerprint').click();
  await page.waitForFunction(() => document.querySelector('[data-enc-key] [data-badge]')?.textContent === 'Verified');
  assert.equal(await key.getByText('I checked this fingerprint').count(), 0);
  assert.equal(await level(), 'verified');
  await key.getByText("Don't trust").click();
  await page.waitForFunction(() => document.querySelector('[data-enc-key] [data-badge]')?.textContent === 'Not trusted');
  assert.equal(await key.getByText("Don't trust").count(), 0);
  assert.equal(await level(), 'untrusted');
  await key.getByText('Trust again').click();
  await page.waitForFunction(() => document.querySelector('[data-enc-key] [data-badge]')?.textContent === 'Trusted on first use');
  assert.equal(await level(), 'auto');
  await dialog.getByText('Done').click();

  // A message sealed for someone else shows why it could not be read
  await chat.peer.call({ cmd: 'send', device: 'bob1', to: 'alice@localhost', body: 'meant for carol', signcrypt: { to: 'carol@localhost' } });
  await page.locator('.mrow', {
    hasText: '[Encrypted message that this device could not read: it names a different recipient]',
  }).waitFor({ timeout: 20000 });
  assert.deepEqual(seen.problems, []);
});
