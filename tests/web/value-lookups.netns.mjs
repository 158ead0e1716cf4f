// Value lookups in the browser against the real engine, inside network and mount namespaces of
// their own (tests/support/own-network --test-net; skipped elsewhere): the lookup services' names mapped by a
// bind-mounted hosts file to one HTTPS stand-in on 203.0.113.10 trusted through SSL_CERT_FILE.
// `velkin-server -demo` with the router output and lookups on: the menu's lookup box fills from
// the engine's answer, a late answer never fills a newer menu, a second look is answered from
// the engine's cache, and `POST /api/lookup` answers every kind.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { launchBrowser, openPage } from './lib/browser.mjs';
import { startEngine } from './lib/engine.mjs';
import { waitSettled } from './lib/suite.mjs';
import { inside, outsideOnly, outsideSites } from './lib/test-net.mjs';

const names = ['stat.ripe.net', 'cveawg.mitre.org', 'www.rfc-editor.org', 'api.macvendors.com'];
const asked = [];
let hold = null; // a promise the AS answer waits for, while set
let sites = null;
let engine = null;
let browser = null;

const json = (v) => ['application/json', JSON.stringify(v)];
const answers = {
  'stat.ripe.net /data/as-overview/data.json?resource=AS64500': json({ data: { holder: 'EXAMPLE-TRANSIT', announced: true, block: { desc: 'Documentation numbers' } } }),
  'stat.ripe.net /data/prefix-overview/data.json?resource=192.0.2.1': json({ data: { resource: '192.0.2.0/24', announced: false, block: { desc: 'TEST-NET-1' }, asns: [] } }),
  'stat.ripe.net /data/prefix-overview/data.json?resource=2001%3Adb8%3A100%3A%3A%2F64': json({ data: { resource: '2001:db8::/32', announced: true, block: { desc: 'Documentation' }, asns: [{ asn: 64500, holder: 'EXAMPLE-TRANSIT' }] } }),
  'cveawg.mitre.org /api/cve/CVE-2024-3094': json({ cveMetadata: { state: 'PUBLISHED', datePublished: '2024-03-29T16:51:12' },
    containers: { cna: { title: 'Xz: malicious code in distributed source', descriptions: [{ lang: 'en', value: 'Malicious code was found.' }],
      metrics: [{ cvssV3_1: { baseScore: 10, baseSeverity: 'CRITICAL' } }] } } }),
  'www.rfc-editor.org /rfc/rfc7432.json': json({ title: 'BGP MPLS-Based Ethernet VPN', status: 'PROPOSED STANDARD', pub_date: 'February 2015', abstract: 'EVPN.' }),
  'api.macvendors.com /00:11:22': ['text/plain', ' CIMSYS Inc \n'],
};

before(async () => {
  if (!inside) return;
  sites = await outsideSites({ prefix: 'velkin-value-lookups-', names, cn: 'velkin-test-lookups', handler: async (req, res) => {
    const ask = `${(req.headers.host || '').replace(/:\d+$/, '')} ${req.url}`;
    asked.push(ask);
    if (ask.includes('as-overview') && hold) await hold;
    const [type, body] = answers[ask] || ['text/plain', 'not here'];
    res.writeHead(answers[ask] ? 200 : 404, { 'Content-Type': type, 'Content-Length': Buffer.byteLength(body) });
    res.end(body);
  } });
  engine = await startEngine({ args: ['-demo'],
    env: { DEMO_NODIGEST: '1', DEMO_ROUTER: '1', DEMO_LOOKUPS: '1', SSL_CERT_FILE: sites.cert } });
  browser = await launchBrowser();
});

after(async () => {
  if (!inside) return;
  await browser?.close();
  await engine?.stop();
  await sites?.close();
});

test('the lookup box from the real engine; a late answer; the cache', { skip: outsideOnly }, async () => {
  const { page, context, problems } = await openPage(browser, engine.base + '/');
  await waitSettled(page);
  await page.evaluate(() => window.Alpine.$data(document.body).select('work', 'alice@acme.example'));
  const menu = page.locator('[data-value-menu]');
  const asn = page.locator('.cb [data-dev="p:asn"]').first();
  const address = page.locator('.cb [data-dev="p:ipv4"][data-val="192.0.2.1"]').first();
  await asn.waitFor();

  // the AS answer is held: the address's menu opened meanwhile keeps its own answer
  let release;
  hold = new Promise((r) => { release = r; });
  await asn.click();
  await menu.getByText('Looking it up…').waitFor();
  await address.click();
  const box = menu.locator('[data-value-lookup]');
  await box.getByText('192.0.2.0/24').waitFor({ timeout: 30000 });
  assert.deepEqual(await box.locator('[data-value-fact]').allTextContents(), ['Not announced']);
  const late = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/lookup' && r.request().postDataJSON().kind === 'asn');
  release();
  hold = null;
  assert.equal((await late).status(), 200);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(r)));
  assert.equal(await menu.locator('[data-value-menu-value]').textContent(), '192.0.2.1');
  assert.equal(await box.getByText('EXAMPLE-TRANSIT').count(), 0);
  await page.keyboard.press('Escape');

  // the AS again: the engine answers from its cache and the services are not asked again
  const before = asked.length;
  await asn.click();
  await box.getByText('AS64500 · EXAMPLE-TRANSIT').waitFor();
  assert.deepEqual(await box.locator('[data-value-fact]').allTextContents(), ['Announcing routes']);
  assert.equal(await box.getByText('Source: RIPEstat').count(), 1);
  assert.equal(asked.length, before);
  assert.deepEqual(problems, []);
  await context.close();
});

test('POST /api/lookup answers each kind', { skip: outsideOnly }, async () => {
  const { page, context } = await openPage(browser, engine.base + '/');
  await waitSettled(page);
  const rows = [
    [{ kind: 'prefix', value: '2001:db8:100::/64' }, '2001:db8::/32', ['AS64500 EXAMPLE-TRANSIT', 'Announced'], 'RIPEstat'],
    [{ kind: 'cve', value: 'CVE-2024-3094' }, 'CVE-2024-3094 · Xz: malicious code in distributed source', ['CVSS 10.0 CRITICAL', 'Published 2024-03-29'], 'CVE.org'],
    [{ kind: 'rfc', value: 'RFC 7432' }, 'RFC 7432 · BGP MPLS-Based Ethernet VPN', ['Proposed Standard', 'February 2015'], 'RFC Editor'],
    [{ kind: 'mac', value: '00:11:22:33:44:55' }, 'CIMSYS Inc', [], 'MAC Vendors'],
  ];
  for (const [body, title, facts, site] of rows) {
    const got = await page.evaluate((b) => window.Alpine.$data(document.body).api('POST', '/api/lookup', b), body);
    assert.deepEqual([got.title, got.facts || [], got.site], [title, facts, site], body.kind);
  }
  await context.close();
});
