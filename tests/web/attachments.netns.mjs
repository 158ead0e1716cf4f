// Previews from allowed hosts end to end, inside network and mount namespaces of their own
// (tests/support/own-network --test-net; skipped elsewhere): a picture host under its own name on
// an HTTPS stand-in on 203.0.113.10, a throwaway Prosody with two accounts on one engine. Alice
// sends picture links; Bob's page shows the preview the engine fetched, keeps it on a click, and
// Attachments lists, pins and deletes what the engine stored — across a restart of the engine.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { launchBrowser, openPage } from './lib/browser.mjs';
import { callJSON, startEngine } from './lib/engine.mjs';
import { openChatPage, prosodyServer } from './lib/prosody.mjs';
import { data, waitSettled } from './lib/suite.mjs';
import { inside, outsideOnly, outsideSites } from './lib/test-net.mjs';

const host = 'cdn.pics.example';
const KEPT = `https://${host}/racks/r1.jpg`;
const GONE = `https://${host}/racks/gone.jpg`;
const asked = [];
let sites = null;
let engine = null;
let browser = null;
const prosody = inside ? prosodyServer({ alice: 'alice-pw', bob: 'bob-pw' }) : null;
const ids = {};

const call = (method, path, body) => callJSON(engine.base, method, path, body);

before(async () => {
  if (!inside) return;
  let picture = null;
  sites = await outsideSites({ prefix: 'velkin-attachments-', names: [host], handler: (req, res) => {
    asked.push(req.url);
    if (req.url === '/racks/r1.jpg') {
      res.writeHead(200, { 'Content-Type': 'image/jpeg', 'Content-Length': picture.length });
      return res.end(picture);
    }
    res.writeHead(404, { 'Content-Type': 'text/plain' });
    res.end('not here');
  } });
  execFileSync('convert', ['-size', '640x480', 'gradient:#336699-#99ccff', join(sites.dir, 'r1.jpg')]);
  picture = readFileSync(join(sites.dir, 'r1.jpg'));
  prosody.start();
  engine = await startEngine({ env: { SSL_CERT_FILE: sites.cert } });
  browser = await launchBrowser();
  await call('PUT', '/api/settings', { media: { hosts: ['*.pics.example'] } });
  await call('POST', '/api/history/setup', { mode: 'plaintext' });
  for (const user of ['alice', 'bob']) ids[user] = (await call('POST', '/api/accounts', prosody.account(user))).id;
});

after(async () => {
  if (!inside) return;
  await browser?.close();
  await engine?.stop();
  await sites?.close();
});

const chatWith = (acct, peer) => openChatPage(() => openPage(browser, engine.base + '/'), acct, peer);
const rowOf = (page, link) => page.locator('.mrow', { has: page.locator(`a[href="${link}"]`) });

test('a preview is fetched once, kept on a click, pinned, kept over a restart and deleted', { skip: outsideOnly, timeout: 150000 }, async () => {
  const domain = prosody.facts.XMPP_DOMAIN;
  const alice = await chatWith(ids.alice, `bob@${domain}`);
  const box = alice.page.locator('[data-composer] textarea');
  for (const link of [KEPT, GONE]) {
    await box.fill(link);
    await box.press('Enter');
  }
  let bob = await chatWith(ids.bob, `alice@${domain}`);

  // Both pages show the engine's copy, fetched once; a picture the host lacks is asked for by each page.
  for (const p of [alice, bob]) {
    const card = rowOf(p.page, KEPT).locator(`[data-media="${KEPT}"]`);
    await card.waitFor({ timeout: 30000 });
    assert.match(await rowOf(p.page, KEPT).textContent(), new RegExp(`${host} · click to keep`));
    assert.match(await card.locator('img').getAttribute('src'), /^\/api\/media\/f\/preview\//);
    await p.page.waitForFunction((u) => window.Alpine.$data(document.body).mediaState[u]?.s === 'err', GONE, { timeout: 30000 });
    assert.equal(await rowOf(p.page, GONE).locator('[data-media]').count(), 0, 'a picture the host does not have stays a link');
  }
  assert.deepEqual(asked.filter((u) => u === '/racks/r1.jpg'), ['/racks/r1.jpg']);

  // A click keeps it and opens the viewer on the kept copy.
  await rowOf(bob.page, KEPT).locator('[data-media]').click();
  const viewer = bob.page.locator('[data-viewer]');
  await viewer.waitFor();
  await bob.page.waitForFunction(() => [...document.querySelectorAll('[data-viewer] img')].some((i) => i.naturalWidth > 0));
  const lightbox = await data(bob.page, (d) => d.lightbox);
  assert.match(lightbox.original, /^\/api\/media\/f\/kept\//);
  assert.equal(lightbox.link, KEPT);
  await bob.page.keyboard.press('Escape');
  await bob.page.waitForFunction((u) => document.querySelector(`[data-media="${u}"]`)?.closest('.pic-card')?.textContent.includes('in Attachments'), KEPT);
  let stored = await call('GET', '/api/media');
  assert.deepEqual(stored.items.map((i) => [i.name, i.source, !!i.pinned]), [['r1.jpg', KEPT, false]]);
  assert.equal((await fetch(engine.base + lightbox.original)).status, 200);

  // Attachments lists it with the engine's figures; pinning it is stored.
  const openAttachments = async (p) => {
    await data(p.page, (d) => d.openAttachments());
    const dlg = p.page.locator('[data-dialog="attach"]');
    await dlg.locator('[data-attach-item]').first().waitFor();
    return dlg;
  };
  let dlg = await openAttachments(bob);
  assert.equal(await dlg.locator('[data-attach-usage]').textContent(),
    await data(bob.page, (d, total) => '1 image · ' + d.fmtSize(total) + ' of 250.0 MB', stored.total));
  assert.match(await dlg.locator('[data-attach-item]').textContent(), /r1\.jpg.*30 days left/s);
  await dlg.locator('[data-attach-pin]').click();
  await bob.page.waitForFunction(() => document.querySelector('[data-dialog="attach"] [data-attach-item]')?.textContent.includes('Pinned'));
  assert.equal((await call('GET', '/api/media')).items[0].pinned, true);
  assert.deepEqual(alice.problems, []);
  assert.deepEqual(bob.problems, []);
  await alice.context.close();
  await bob.context.close();

  // After a crash and a start the stored chat shows the kept copy without asking the host again
  // (the account stays offline: without a keychain here its password went with the engine).
  await engine.kill();
  await engine.start();
  bob = await openPage(browser, engine.base + '/');
  await waitSettled(bob.page);
  await data(bob.page, (d, [acct, jid]) => d.openChat(acct, jid), [ids.bob, `alice@${domain}`]);
  await bob.page.waitForFunction((u) => document.querySelector(`[data-media="${u}"]`)?.closest('.pic-card')?.textContent.includes('in Attachments'), KEPT, { timeout: 30000 });
  assert.equal(asked.filter((u) => u === '/racks/r1.jpg').length, 1);
  dlg = await openAttachments(bob);
  assert.match(await dlg.locator('[data-attach-item]').textContent(), /Pinned/);

  // Deleting it removes the stored files too.
  await dlg.locator('[data-attach-item]').getByText('Delete').click();
  await dlg.locator('[data-attach-empty]').waitFor();
  stored = await call('GET', '/api/media');
  assert.deepEqual(stored.items, []);
  assert.equal((await fetch(engine.base + lightbox.original)).status, 404);
  assert.deepEqual(bob.problems, []);
  await bob.context.close();
});
