// The node driver of the JSON-lines peers (lib/omemo-peer.mjs) with each of its scripts, on a
// throwaway Prosody and without the engine: the OMEMO peer's legacy devices and the OpenPGP
// peer's devices exchange a message, as the browser suites that use them will need.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { omemoPeer, openPgpPeerScript } from './lib/omemo-peer.mjs';
import { prosodyServer } from './lib/prosody.mjs';

const prosody = prosodyServer({ bob: 'bob-pw', carol: 'carol-pw' });
const peers = [];

before(() => { prosody.start(); });
after(async () => { for (const peer of peers) await peer.stop(); });

const isMessage = (device, body) => (e) => e.event === 'message' && e.device === device && e.body === body;

test('the OMEMO peer, with the original OMEMO', { timeout: 120000 }, async () => {
  const peer = omemoPeer(prosody.facts);
  peers.push(peer);
  for (const [name, user] of [['bob1', 'bob'], ['carol1', 'carol']]) {
    const device = await peer.call({ cmd: 'device', name, jid: `${user}@localhost`, password: `${user}-pw`, backends: ['oldmemo'] });
    assert.deepEqual(device.backends, ['oldmemo']);
  }
  const sent = await peer.call({ cmd: 'send', device: 'bob1', to: 'carol@localhost', body: 'old hello' });
  assert.equal(sent.backend, 'oldmemo');
  const got = await peer.waitFor(isMessage('carol1', 'old hello'));
  assert.equal(got.backend, 'oldmemo');
  assert.equal(got.error, undefined);
});

test('the OpenPGP peer', { timeout: 120000 }, async () => {
  const peer = omemoPeer(prosody.facts, openPgpPeerScript);
  peers.push(peer);
  const bob = await peer.call({ cmd: 'device', name: 'bob1', jid: 'bob@localhost', password: 'bob-pw' }, 60000);
  await peer.call({ cmd: 'device', name: 'carol1', jid: 'carol@localhost', password: 'carol-pw' }, 60000);
  const keys = await peer.call({ cmd: 'keys', device: 'carol1', jid: 'bob@localhost' });
  assert.deepEqual(keys.list.map((k) => k.fingerprint), [bob.fingerprint]);
  await peer.call({ cmd: 'send', device: 'bob1', to: 'carol@localhost', body: 'signed hello' });
  const got = await peer.waitFor(isMessage('carol1', 'signed hello'));
  assert.equal(got.verified, true);
  assert.equal(got.signer, bob.fingerprint);
  assert.equal(got.error, undefined);
});
