// Link cards in the browser against the real engine, both inside network and mount namespaces
// of their own (tests/support/own-network --test-net; skipped elsewhere): the demo's links and a street
// address, their hosts mapped by a bind-mounted hosts file to one HTTPS stand-in on
// 203.0.113.10 trusted through SSL_CERT_FILE, and an add-on brand. The page shows the page card
// with its thumbnail, the brand card with its logo tile and the map card with its facts; the
// browser asks nothing of anyone but the engine.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { launchBrowser, openPage, withoutTicket } from './lib/browser.mjs';
import { callJSON, startEngine } from './lib/engine.mjs';
import { openChatPage, prosodyServer } from './lib/prosody.mjs';
import { waitSettled } from './lib/suite.mjs';
import { inside, outsideOnly, outsideSites } from './lib/test-net.mjs';

const shots = process.env.VELKIN_SHOTS || join(tmpdir(), 'velkin-shots');
const names = ['www.acme.example', 'docs.acme.example', 'img.acme.example', 'www.openstreetmap.org',
  'nominatim.openstreetmap.org', 'tile.openstreetmap.org'];

const asked = [];
let sites = null;
let engine = null;
let browser = null;
// the second engine: two accounts on a throwaway Prosody, which runs in the namespace too
const prosody = inside ? prosodyServer({ alice: 'alice-pw', bob: 'bob-pw' }) : null;
let chatEngine = null;
const ids = {};

function png(file, width, height, colour) {
  execFileSync('convert', ['-size', `${width}x${height}`, `xc:${colour}`, `png:${file}`]);
  return readFileSync(file);
}

function outsideSite(req, res, pictures) {
  const host = (req.headers.host || '').replace(/:\d+$/, '');
  asked.push(`${host} ${req.url}`);
  const send = (status, body, type = 'text/html; charset=utf-8') => {
    res.writeHead(status, { 'Content-Type': type, 'Content-Length': Buffer.byteLength(body) });
    res.end(body);
  };
  if (host === 'img.acme.example') return send(200, pictures.wide, 'image/png');
  if (host === 'tile.openstreetmap.org') return send(200, pictures.tile, 'image/png');
  if (host === 'nominatim.openstreetmap.org') {
    return send(200, JSON.stringify([{ lat: '51.5237629', lon: '-0.1584743', display_name: '221B, Baker Street, London',
      address: { house_number: '221B', road: 'Baker Street', city: 'London', postcode: 'NW1 6XE', country: 'United Kingdom' } }]),
    'application/json');
  }
  if (host === 'www.acme.example' && req.url === '/') {
    return send(200, `<!doctype html><html><head><title>Acme</title>
      <meta property="og:title" content="Acme Corporation"><meta property="og:site_name" content="Acme">
      <meta property="og:description" content="Everything for the road runner.">
      <meta property="og:image" content="https://img.acme.example/wide.png"></head><body>Acme</body></html>`);
  }
  return send(404, 'not here');
}

before(async () => {
  if (!inside) return;
  let pictures = null;
  sites = await outsideSites({ prefix: 'velkin-link-cards-', names, handler: (req, res) => outsideSite(req, res, pictures) });
  const { dir, cert } = sites;
  pictures = { wide: png(join(dir, 'wide.png'), 800, 400, '#3366cc'), tile: png(join(dir, 'tile.png'), 256, 256, '#e6e1d2') };

  const addons = join(dir, 'addons');
  mkdirSync(join(addons, 'logos'), { recursive: true });
  png(join(addons, 'logos', 'docs.png'), 64, 64, '#0a7d4f');
  writeFileSync(join(addons, 'docs.json'), JSON.stringify({
    name: 'Docs',
    brands: [{ name: 'Acme Docs', hosts: ['docs.acme.example'], logo: 'docs.png', color: '#0a7d4f', noFetch: true,
      titlePath: '^/releases/([^/]+)' }],
  }));
  engine = await startEngine({ args: ['-demo', '-addons', addons],
    env: { DEMO_LINKS: '1', DEMO_NODIGEST: '1', SSL_CERT_FILE: cert } });
  browser = await launchBrowser();

  prosody.start();
  chatEngine = await startEngine({ env: { SSL_CERT_FILE: cert } });
  const call = (method, path, body) => callJSON(chatEngine.base, method, path, body);
  await call('PUT', '/api/settings', { links: { enabled: true } });
  for (const user of ['alice', 'bob']) ids[user] = (await call('POST', '/api/accounts', prosody.account(user))).id;
});

after(async () => {
  if (!inside) return;
  await browser?.close();
  await engine?.stop();
  await chatEngine?.stop();
  await sites?.close();
});

test('page, brand and map cards from the real engine', { skip: outsideOnly }, async () => {
  const { page, context, problems } = await openPage(browser, engine.base + '/');
  await waitSettled(page);
  await page.evaluate(() => window.Alpine.$data(document.body).select('work', 'alice@acme.example'));

  const cardOf = (text) => page.locator('.mrow', { hasText: text }).locator('[data-link-card]');
  const acme = cardOf('Have a look at https://www.acme.example/');
  await acme.waitFor({ timeout: 30000 });
  assert.equal(await acme.locator('[data-link-title]').innerText(), 'Acme Corporation');
  const thumb = await acme.locator('img').first().getAttribute('src');
  assert.match(thumb, /^\/api\/media\/f\/preview\//);
  await acme.locator('img').first().evaluate((img) => img.decode());
  // its 2:1 picture makes it a large card: a bigger preview shows the picture across the card
  await acme.getByTitle('Bigger preview').click();
  const wide = acme.locator('img.w-full');
  await wide.waitFor();
  assert.match(await wide.getAttribute('src'), /^\/api\/media\/f\/preview\//);
  assert.ok(await wide.evaluate((img) => img.decode().then(() => img.naturalWidth > img.naturalHeight)), 'the wide picture, not the square thumbnail');

  const docs = cardOf('Docs are here: https://docs.acme.example/releases/2.4');
  await docs.waitFor({ timeout: 30000 });
  assert.equal(await docs.locator('[data-link-title]').innerText(), '2.4');
  const logo = docs.locator('[data-link-tile] [data-link-logo]');
  assert.equal(withoutTicket(await logo.getAttribute('src')), '/api/brand-logo/docs.png');
  await logo.evaluate((img) => img.decode());

  const place = cardOf('221B Baker Street, London');
  await place.waitFor({ timeout: 30000 });
  assert.equal(await place.locator('[data-link-title]').innerText(), '221B Baker Street');
  assert.match(await place.innerText(), /© OpenStreetMap contributors/);
  assert.match(await place.locator('img').first().getAttribute('src'), /^\/api\/media\/f\/preview\//);

  await acme.scrollIntoViewIfNeeded();
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: join(shots, 'link-cards-in-a-namespace.png') });
  assert.ok(!asked.some((line) => line.startsWith('docs.acme.example')), 'a noFetch brand asks its site nothing');
  assert.ok(asked.includes('www.acme.example /'));
  assert.ok(asked.some((line) => line.startsWith('nominatim.openstreetmap.org /search?')));
  assert.deepEqual(context.outside, []);
  assert.deepEqual(problems, []);
  await context.close();
});

// A page of the chat engine with the chat of `acct` with `peer` open, once the account is online.
const chatWith = (acct, peer) => openChatPage(() => openPage(browser, chatEngine.base + '/'), acct, peer);

test('links sent between two accounts get their cards', { skip: outsideOnly, timeout: 120000 }, async () => {
  const domain = prosody.facts.XMPP_DOMAIN;
  const alice = await chatWith(ids.alice, `bob@${domain}`);
  const bob = await chatWith(ids.bob, `alice@${domain}`);
  const box = alice.page.locator('[data-composer] textarea');
  for (const text of ['Our site: https://www.acme.example/', 'Meet me at 221B Baker Street, London']) {
    await box.fill(text);
    await box.press('Enter');
  }
  const card = (p, text) => p.page.locator('.mrow', { hasText: text }).locator('[data-link-card]');
  for (const p of [alice, bob]) {
    const site = card(p, 'Our site');
    await site.waitFor({ timeout: 30000 });
    assert.equal(await site.locator('[data-link-title]').innerText(), 'Acme Corporation');
    assert.match(await site.locator('img').first().getAttribute('src'), /^\/api\/media\/f\/preview\//);
    const place = card(p, 'Meet me at');
    await place.waitFor({ timeout: 30000 });
    assert.equal(await place.locator('[data-link-title]').innerText(), '221B Baker Street');
    assert.deepEqual(p.context.outside, []);
    assert.deepEqual(p.problems, []);
  }
  await alice.context.close();
  await bob.context.close();
});
