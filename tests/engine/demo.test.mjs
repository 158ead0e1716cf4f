// The engine started with -demo: its snapshot shows the sample accounts, contacts, chats,
// settings, inbox and digest exactly as the page reads real ones, and nothing dials out.
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { test } from 'node:test';

import { openStream, startEngine } from '../web/lib/engine.mjs';

// The first frame of the event stream, parsed; the stream is closed again.
async function snapshot(engine) {
  const { req, first } = await openStream(engine.base);
  req.destroy();
  return JSON.parse(first.slice('data: '.length, -2)).data;
}

// Runs one demo engine; its throw-away data folder goes with it.
async function withDemo(env, check) {
  const engine = await startEngine({ args: ['-demo'], env });
  let dataDir;
  try {
    const snap = await snapshot(engine);
    dataDir = snap.dataDir;
    await check(snap, engine);
  } finally {
    await engine.stop();
    if (dataDir && dataDir.includes('jabber-demo')) rmSync(dataDir, { recursive: true, force: true });
  }
}

test('the demo snapshot holds the seeded accounts, chats, settings, inbox and digest', async () => {
  await withDemo({}, async (snap) => {
    assert.deepEqual(snap.accounts.map((a) => [a.id, a.enabled]), [['work', false], ['home', false]]);
    const byId = Object.fromEntries(snap.state.map((s) => [s.id, s]));
    assert.equal(byId.work.state, 'online');
    assert.equal(byId.home.state, 'online');
    assert.equal(byId.work.fullJid, 'jordan@acme.example/Velkin');
    assert.deepEqual(byId.work.contacts.map((c) => [c.name, c.show]), [
      ['Alice Chen', 'available'], ['Bob Ortega', 'away'], ['Carol Diaz', 'dnd'], ['Dave Kim', 'offline'],
      ['Erin Walsh', 'available'],
    ]);
    assert.equal(byId.work.contacts[0].important, 'amber');
    assert.deepEqual(byId.home.contacts.map((c) => c.name), ['Mom', 'Sam']);

    const [chat, room] = byId.work.convs;
    assert.equal(chat.name, 'Alice Chen');
    assert.equal(chat.unread, 2);
    assert.equal(room.jid, 'ops@conference.acme.example');
    assert.equal(room.joined, true);
    assert.deepEqual(room.occupants.map((o) => o.nick), ['alice', 'bob', 'carol', 'jordan', 'pagerbot']);

    assert.equal(snap.settings.rules[0].name, 'Prod incidents');
    assert.equal(snap.settings.pins.length, 3);
    assert.deepEqual(snap.settings.stars.map((s) => s.uid).slice(1), ['gone']);
    assert.equal(snap.inbox.length, 1);
    assert.equal(snap.inbox[0].from, 'pagerbot');
    assert.equal(snap.digest.items.length, 2);
    // 15 samples, the reaction, edit, reply and retraction, the two picture messages, the report
    assert.equal(chat.msgs.length, 22);
    assert.equal(room.msgs.length, 9);
  });
});

test('a demo chat downloads as a transcript', async () => {
  await withDemo({}, async (snap, engine) => {
    const res = await fetch(`${engine.base}/api/export/chat?account=work&jid=alice%40acme.example&format=md`);
    assert.equal(res.status, 200);
    assert.equal(res.headers.get('content-type'), 'text/markdown; charset=utf-8');
    assert.match(res.headers.get('content-disposition'), /^attachment; filename="Alice-Chen-\d{8}\.md"$/);
    assert.equal(res.headers.get('cache-control'), 'no-store');
    const body = await res.text();
    assert.ok(body.startsWith('# Alice Chen\n\n_Exported '), body.slice(0, 60));
    assert.match(body, /\*\*Alice Chen\*\* · \d{1,2}:\d{2} [AP]M\nMorning! Did you see the new build\?\n/);
    assert.match(body, /_This message was deleted_/);
    assert.match(body, /🎉 ×1  👍 ×2/);

    const gone = await fetch(`${engine.base}/api/export/chat?account=work&jid=nobody%40acme.example&format=txt`);
    assert.equal(gone.status, 400);
    assert.equal(await gone.text(), 'no such conversation\n');
  });
});

test('DEMO_NODIGEST leaves no digest; DEMO_PALETTE sets the palette', async () => {
  await withDemo({ DEMO_NODIGEST: '1', DEMO_PALETTE: 'nord' }, async (snap) => {
    assert.equal(snap.digest, null);
    assert.equal(snap.settings.palette, 'nord');
  });
});

test('the demo picture is stored in its three sizes and its message links the medium one', async () => {
  await withDemo({}, async (snap, engine) => {
    const list = await (await fetch(`${engine.base}/api/uploads`)).json();
    assert.equal(list.uploads.length, 1);
    const pic = list.uploads[0];
    assert.deepEqual([pic.name, pic.w, pic.h, pic.animated], ['latency-graph.png', 1600, 900, false]);
    assert.equal(list.total, pic.size);
    const types = {};
    for (const variant of ['thumb', 'medium', 'original']) {
      const res = await fetch(engine.base + pic[variant]);
      assert.equal(res.status, 200, variant);
      types[variant] = res.headers.get('content-type');
      await res.arrayBuffer();
    }
    // an opaque PNG keeps a lossless original; the smaller sizes are JPEG
    assert.deepEqual(types, { thumb: 'image/jpeg', medium: 'image/jpeg', original: 'image/png' });
    const chat = snap.state.find((a) => a.id === 'work').convs.find((c) => c.kind === 'chat');
    const linked = chat.msgs.filter((m) => m.out && m.body.endsWith(`/f/local/${pic.id}/medium.jpg`));
    assert.equal(linked.length, 1);
    assert.match(linked[0].body, /^http:\/\/192\.168\.1\.20:8687\/f\/local\//);
  });
});

// Resolves with the data of the first frame of `type` on an open stream for which `match` holds.
function nextEvent(res, type, match = () => true) {
  return new Promise((resolve) => {
    let bytes = '';
    const onData = (chunk) => {
      bytes += chunk;
      for (let end = bytes.indexOf('\n\n'); end >= 0; end = bytes.indexOf('\n\n')) {
        const frame = JSON.parse(bytes.slice('data: '.length, end));
        bytes = bytes.slice(end + 2);
        if (frame.type === type && match(frame.data)) {
          res.off('data', onData);
          resolve(frame.data);
          return;
        }
      }
    };
    res.on('data', onData);
  });
}

// The loop ticks every 15 s: the wait is bounded well above that.
test('a reminder set in the demo rings at the next tick of its idle loop', { timeout: 60000 }, async () => {
  await withDemo({}, async (snap, engine) => {
    const chat = snap.state.find((a) => a.id === 'work').convs.find((c) => c.kind === 'chat');
    const msg = chat.msgs.find((m) => !m.out && m.body);
    const { res, req } = await openStream(engine.base);
    try {
      const rung = nextEvent(res, 'reminder', (r) => r.uid === msg.uid);
      const set = await fetch(`${engine.base}/api/reminder`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ account: 'work', jid: chat.jid, uid: msg.uid, due: new Date().toISOString() }),
      });
      assert.equal(set.status, 200, await set.text());
      const reminder = await rung;
      assert.equal(reminder.body, msg.body);
    } finally {
      req.destroy();
    }
  });
});
