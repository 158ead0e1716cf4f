// A page whose event stream falls a whole queue behind (here: a proxy stops reading it, as a
// page too busy to read would): the engine ends that stream, the page's event source comes
// back, and the fresh snapshot makes its view whole again.
import assert from 'node:assert/strict';
import { createServer, connect } from 'node:net';
import { after, before, test } from 'node:test';

import { launchBrowser, newContext, openPage, waitReady } from './lib/browser.mjs';
import { startEngine } from './lib/engine.mjs';
import { data } from './lib/suite.mjs';

const endedLine = 'events: a reader fell 256 events behind; its stream is ended so that it reconnects';

// A plain forwarding proxy in front of the engine. It can stop reading the engine's side of the
// connections that carry an event stream, so the engine's socket buffers fill and its queue for
// that stream with them.
function stallingProxy(enginePort) {
  const streams = new Set();
  let stalled = false;
  const proxy = {
    port: 0,
    streamsOpened: 0,
    stall() {
      stalled = true;
      for (const upstream of streams) upstream.pause();
    },
    resume() {
      stalled = false;
      for (const upstream of streams) upstream.resume();
    },
  };
  const server = createServer((client) => {
    const upstream = connect(enginePort, '127.0.0.1');
    client.on('data', (chunk) => {
      if (/\/api\/events(\?\S*)? HTTP\/1\.1/.test(chunk.toString('latin1'))) {
        proxy.streamsOpened++;
        streams.add(upstream);
        if (stalled) upstream.pause();
      }
      upstream.write(chunk);
    });
    upstream.on('data', (chunk) => client.write(chunk));
    // The engine's side ending passes on after what it sent; the browser leaving cuts it off.
    upstream.on('close', () => {
      streams.delete(upstream);
      client.end();
    });
    client.on('close', () => upstream.destroy());
    client.on('error', () => upstream.destroy());
    upstream.on('error', () => client.end());
  });
  proxy.listen = () => new Promise((resolve) => server.listen(0, '127.0.0.1', () => {
    proxy.port = server.address().port;
    resolve();
  }));
  proxy.close = () => new Promise((resolve) => server.close(() => resolve()));
  return proxy;
}

// The settings with 500 long bot addresses (some 150 KB as an event), `round` making each save
// differ.
function largeSettings(settings, round) {
  const bots = [];
  for (let i = 0; i < 500; i++) {
    let name = String.fromCharCode(97 + (round % 26)).repeat(270);
    for (let n = i, digits = 0; digits < 6; digits++, n = Math.floor(n / 26)) name += String.fromCharCode(97 + (n % 26));
    bots.push(`${name}@example.org`);
  }
  return { ...settings, bots };
}

async function save(base, settings) {
  const res = await fetch(base + '/api/settings', {
    method: 'PUT', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(settings),
  });
  assert.equal(res.status, 200, await res.text());
}

let engine = null;
let proxy = null;
let browser = null;

before(async () => {
  engine = await startEngine({ args: ['-demo'], env: { DEMO_NODIGEST: '1' } });
  proxy = stallingProxy(Number(new URL(engine.base).port));
  await proxy.listen();
  // Loopback addresses too go through the proxy.
  browser = await launchBrowser({ args: [`--proxy-server=http://127.0.0.1:${proxy.port}`, '--proxy-bypass-list=<-loopback>'] });
});

after(async () => {
  await browser?.close();
  await proxy?.close();
  await engine?.stop();
});

test('a page whose stream fell behind comes back to a whole view', async () => {
  const context = await newContext(browser, engine.base);
  const { page, seen } = await openPage(browser, engine.base + '/', {}, { context });
  await waitReady(page);
  assert.equal(proxy.streamsOpened, 1, 'the page reads its stream through the proxy');
  const settings = await data(page, (d) => JSON.parse(JSON.stringify(d.settings)));
  assert.notEqual(settings.theme, 'dark');

  proxy.stall();
  for (let round = 0; round < 600 && !engine.log().includes(endedLine); round++) await save(engine.base, largeSettings(settings, round));
  assert.ok(engine.log().includes(endedLine), 'the engine ended the stream that fell behind');

  // A change the ended stream no longer carries: only a new stream's snapshot brings it.
  await save(engine.base, { ...largeSettings(settings, 0), theme: 'dark' });
  proxy.resume();
  await page.waitForFunction(() => document.documentElement.classList.contains('dark'), null, { timeout: 60000 });
  assert.equal(await data(page, (d) => d.settings.theme), 'dark');
  assert.ok(proxy.streamsOpened >= 2, 'the event source came back');
  assert.equal(engine.log().split(endedLine).length - 1, 1, 'one line in the log');
  assert.deepEqual(seen.problems, []);
  await context.close();
});
