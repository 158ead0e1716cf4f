// The original OMEMO as a new user meets it: Alice's account (OMEMO on) in the real engine, Bob
// on a device of the independent peer that speaks only the original OMEMO (oldmemo), both on a
// throwaway Prosody. The chat's lock and the messages' locks naming "OMEMO", Bob's device with
// its badge and the trust actions, Alice's own fingerprints of both generations, and a message
// that could not be read.
import assert from 'node:assert/strict';
import { after, test } from 'node:test';

import { waitReady } from './lib/browser.mjs';
import { omemoPeer } from './lib/omemo-peer.mjs';
import { prosodyServer } from './lib/prosody.mjs';
import { browserSuite } from './lib/suite.mjs';

const prosody = prosodyServer({ alice: 'alice-pw', bob: 'bob-pw' });
const ids = {};
let peer = null;

async function call(method, path, body) {
  const res = await fetch(web.base + path, { method, headers: { 'Content-Type': 'application/json' }, body: body && JSON.stringify(body) });
  const data = await res.json().catch(() => ({}));
  if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${JSON.stringify(data)}`);
  return data;
}

after(async () => { await peer?.stop(); });

const web = browserSuite({
  beforeStart() {
    prosody.start();
  },
  async ready() {
    const saved = await call('POST', '/api/accounts', { ...prosody.account('alice'), omemo: true });
    ids.alice = saved.id;
    peer = omemoPeer(prosody.facts);
    ids.bob1 = (await peer.call({ cmd: 'device', name: 'bob1', jid: 'bob@localhost', password: 'bob-pw', backends: ['oldmemo'] })).id;
  },
});

// The engine's facts once its legacy device is in Alice's published legacy list.
async function engineDevice() {
  for (let i = 0; i < 100; i++) {
    const info = await call('GET', `/api/omemo?account=${ids.alice}`);
    if (info.deviceId1) {
      // (until the engine has published, Prosody answers "forbidden" for the list it never made)
      const list = await peer.call({ cmd: 'devices', device: 'bob1', jid: 'alice@localhost', backend: 'oldmemo' }).catch(() => null);
      if (list?.ids.includes(info.deviceId1)) return info;
    }
    await new Promise((r) => setTimeout(r, 150));
  }
  throw new Error('the engine never published its legacy device');
}

test('the lock, Bob\'s legacy device, its trust, the own keys and a message that could not be read', { timeout: 180000 }, async () => {
  const own = await engineDevice();
  await call('POST', '/api/contacts/add', { account: ids.alice, jid: 'bob@localhost', name: 'Bob' });

  const { page, seen } = await web.open('/');
  await waitReady(page);
  await page.waitForFunction((id) => window.Alpine.$data(document.body).rt[id]?.state === 'online', ids.alice, { timeout: 30000 });
  await page.evaluate(([a, j]) => window.Alpine.$data(document.body).openChat(a, j), [ids.alice, 'bob@localhost']);
  const lock = page.locator('[data-enc-lock]');
  await lock.waitFor();
  await page.waitForFunction(() => document.querySelector('[data-enc-lock]')?.dataset.tip === 'Encrypted (OMEMO) · click for details');

  // Bob writes; the row's lock names the original OMEMO, and Alice's answer reaches him
  await peer.call({ cmd: 'send', device: 'bob1', to: 'alice@localhost', body: 'Hi Alice, the old way' });
  const row = page.locator('.mrow', { hasText: 'Hi Alice, the old way' });
  await row.waitFor({ timeout: 20000 });
  assert.equal(await row.locator('[title^="End-to-end encrypted"]').getAttribute('title'), 'End-to-end encrypted (OMEMO)');
  const box = page.locator('[data-composer] textarea');
  await box.fill('Hello Bob, the old way back');
  await box.press('Enter');
  const got = await peer.waitFor((e) => e.event === 'message' && e.device === 'bob1' && e.body === 'Hello Bob, the old way back');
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
  await peer.call({ cmd: 'send', device: 'bob1', to: 'alice@localhost', body: 'from the untrusted one' });
  const warned = page.locator('.mrow', { hasText: 'from the untrusted one' });
  await warned.waitFor({ timeout: 20000 });
  assert.equal(await warned.locator('[title^="Encrypted"]').getAttribute('title'), 'Encrypted: this device is not trusted');
  await peer.call({ cmd: 'raw', device: 'bob1', xml: "<message to='alice@localhost' type='chat' id='broken'><encrypted xmlns='eu.siacs.conversations.axolotl'><header sid='x'/></encrypted></message>" });
  await page.locator('.mrow', { hasText: '[Encrypted message that this device could not read: malformed]' }).waitFor({ timeout: 20000 });
  await device.getByText('Trust again').click();
  await badge('Trusted on first use');
  await dialog.getByText('Done').click();
  assert.deepEqual(seen.problems, []);
});
