// The live event stream, the avatar route and the add-on list of the running engine.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, test } from 'node:test';

import { launchAuthorizationHeader, openStream } from '../web/lib/engine.mjs';
import { engineSuite } from '../web/lib/suite.mjs';

const snapshotKeys = ['accounts', 'autoAway', 'dataDir', 'digest', 'dirPath', 'directory', 'history', 'inbox',
  'native', 'server', 'settings', 'sounds', 'state', 'status'];

const addons = mkdtempSync(join(tmpdir(), 'velkin-addons-'));
writeFileSync(join(addons, 'tickets.json'), JSON.stringify({
  triggers: [{ name: 'Ticket', pattern: 'T-(\\d+)', url: 'https://t.example/{value}',
    summary: { url: 'https://s.example', key: 'sekret' } }],
}));
const suite = engineSuite({ args: ['-addons', addons] });
after(() => rmSync(addons, { recursive: true, force: true }));

test('curl -N prints the snapshot frame first, with every key', async () => {
  // curl runs until its time limit: the stream stays open.
  const out = await new Promise((resolve) => {
    execFile('curl', ['-sN', '--max-time', '2', '-H', launchAuthorizationHeader(suite.engine.base), suite.engine.base + '/api/events'],
      (err, stdout) => resolve(stdout));
  });
  assert.match(out, /^data: \{"data":\{"accounts":/);
  const frame = out.slice(0, out.indexOf('\n\n') + 2);
  assert.ok(frame.endsWith(',"type":"snapshot"}\n\n'), frame.slice(-80));
  const event = JSON.parse(frame.slice('data: '.length));
  assert.deepEqual(Object.keys(event), ['data', 'type']);
  assert.deepEqual(Object.keys(event.data), snapshotKeys);
  assert.deepEqual(event.data.state, []);
  assert.equal(event.data.inbox, null);
  assert.equal(event.data.server, false);
  assert.equal(event.data.dataDir, suite.engine.dataDir);
  assert.deepEqual(event.data.status, { show: 'available', message: '' });
});

test('two streams get the same snapshot bytes, and one that leaves does not disturb the other', async () => {
  const a = await openStream(suite.engine.base);
  const b = await openStream(suite.engine.base);
  assert.equal(a.headers['content-type'], 'text/event-stream');
  assert.equal(a.headers['cache-control'], 'no-cache');
  assert.equal(a.first, b.first);
  a.req.destroy();
  const c = await openStream(suite.engine.base);
  assert.equal(c.first, b.first);
  b.req.destroy();
  c.req.destroy();
});

test('avatars: stored pictures by their hash, everything else 404', async () => {
  const hash = 'ab'.repeat(20);
  mkdirSync(join(suite.engine.dataDir, 'avatars'), { recursive: true });
  const png = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 1, 2, 3]);
  writeFileSync(join(suite.engine.dataDir, 'avatars', hash), png);
  writeFileSync(join(suite.engine.dataDir, 'avatars', 'cd'.repeat(20)), '<html><script>alert(1)</script>');

  const ok = await fetch(`${suite.engine.base}/avatars/${hash}`);
  assert.equal(ok.status, 200);
  assert.equal(ok.headers.get('content-type'), 'image/png');
  assert.equal(ok.headers.get('cache-control'), 'private, max-age=31536000, immutable');
  assert.equal(ok.headers.get('content-security-policy'), "default-src 'none'; sandbox");
  assert.deepEqual(Buffer.from(await ok.arrayBuffer()), png);

  for (const name of ['cd'.repeat(20), 'AB'.repeat(20), 'a'.repeat(39), 'a'.repeat(39) + '.']) {
    const res = await fetch(`${suite.engine.base}/avatars/${name}`);
    assert.equal(res.status, 404, name);
    assert.equal(await res.text(), '404 page not found\n');
  }
});

test('the add-on list hides summary services', async () => {
  const res = await fetch(`${suite.engine.base}/api/addons`);
  assert.equal(res.status, 200);
  const text = await res.text();
  assert.doesNotMatch(text, /sekret|s\.example/);
  const list = JSON.parse(text);
  assert.equal(list.length, 1);
  assert.equal(list[0].file, 'tickets.json');
  assert.equal(list[0].name, 'tickets');
  assert.equal(list[0].triggers[0].hasSummary, true);
});
