// Opening Velkin through its launch address in chromium: a browser without the token sees only
// how to open Velkin; the token address hands the token to the page, leaves the address bar and
// gives the whole page with its live events; what the browser then hands to another port of the
// machine opens nothing on the engine; the app manifest reaches the browser.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { test } from 'node:test';

import { trapCsp, waitReady, watch } from './lib/browser.mjs';
import { launchToken, plainFetch } from './lib/engine.mjs';
import { browserSuite, waitSettled } from './lib/suite.mjs';

const web = browserSuite({ args: ['-demo'], env: { DEMO_NODIGEST: '1' } });

// A context as a browser of another user would have it: no cookie of the engine.
async function strangerContext() {
  return web.browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'en-US', timezoneId: 'UTC' });
}

test('without the token the browser is told how to open Velkin, and gets nothing else', async () => {
  const context = await strangerContext();
  try {
    const page = await context.newPage();
    const apiAnswers = [];
    page.on('response', (res) => { if (new URL(res.url()).pathname.startsWith('/api/')) apiAnswers.push(res.status()); });
    const response = await page.goto(web.base + '/');
    assert.equal(response.status(), 401);
    assert.equal(await page.title(), 'Open Velkin');
    assert.match(await page.locator('body').innerText(), /address it printed when it started/);
    // none of the page's scripts ran, so nothing asked the API
    assert.equal(await page.evaluate(() => typeof window.Alpine), 'undefined');
    assert.deepEqual(apiAnswers, []);
    const events = await plainFetch(web.base + '/api/events');
    assert.equal(events.status, 401);
    const wrong = await page.goto(web.base + '/?token=' + '0'.repeat(64));
    assert.equal(wrong.status(), 401);
    assert.deepEqual(await context.cookies(), []);
  } finally {
    await context.close();
  }
});

test('the token address hands the page the token, drops it from the address and the page works', async () => {
  const context = await strangerContext();
  try {
    const page = await context.newPage();
    const seen = watch(page);
    await trapCsp(page);
    const token = launchToken(web.base);
    assert.ok(token);
    await page.goto(`${web.base}/?token=${token}`);
    await waitSettled(page);
    await waitReady(page);
    assert.equal(page.url(), web.base + '/');
    // the demo's accounts came over the live event stream
    await page.waitForFunction(() => window.Alpine.$data(document.body).accounts.length > 0);
    // the page keeps the token in its own storage, which is this origin's (port included) alone
    assert.equal(await page.evaluate(() => localStorage.getItem('velkin.launch')), token);
    const [cookie] = await context.cookies();
    const port = new URL(web.base).port;
    assert.equal(cookie.name, `velkin-${port}`);
    assert.doesNotMatch(cookie.value, new RegExp(token));
    assert.equal(cookie.httpOnly, true);
    assert.equal(cookie.sameSite, 'Lax');
    assert.equal(cookie.path, '/');
    assert.deepEqual(seen.problems, []);
    // a call of the page's own carries the token
    assert.equal(await page.evaluate(async () => (await fetch('/api/session')).status), 200);
  } finally {
    await context.close();
  }
});

// Another program of this machine listening on another loopback port: every request it gets is
// kept, headers and all, as an attacker there would keep it.
async function otherListener() {
  const got = [];
  const server = createServer((req, res) => {
    got.push({ url: req.url, headers: req.headers });
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end('<!doctype html><title>elsewhere</title><p>elsewhere</p>');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { got, base: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((r) => server.close(r)) };
}

test('what the browser hands to another port of this machine opens nothing on the engine', async () => {
  const other = await otherListener();
  const context = await strangerContext();
  try {
    const page = await context.newPage();
    await page.goto(`${web.base}/?token=${launchToken(web.base)}`);
    await waitSettled(page);
    const avatar = await page.evaluate(() => {
      const data = window.Alpine.$data(document.body);
      for (const id in data.rt) for (const c of data.rt[id].contacts || []) if (c.avatar) return c.avatar;
      return '';
    });

    // typed into the address bar
    await page.goto(other.base + '/typed');
    await page.goBack();
    await waitSettled(page);
    // a link in the page, as a message's link is drawn (a new tab), and one in the same tab
    for (const [name, target] of [['clicked-new-tab', '_blank'], ['clicked', '']]) {
      await page.evaluate(([href, t]) => {
        const a = document.createElement('a');
        a.href = href;
        a.textContent = 'a link';
        if (t) { a.target = t; a.rel = 'noopener noreferrer'; }
        a.setAttribute('data-test-link', '');
        document.body.append(a);
      }, [`${other.base}/${name}`, target]);
      const opened = target ? context.waitForEvent('page') : null;
      await page.click('[data-test-link]');
      if (opened) await (await opened).waitForLoadState();
      else await page.waitForURL(`${other.base}/${name}`);
      await page.evaluate(() => document.querySelector('[data-test-link]')?.remove()).catch(() => {});
    }

    const paths = other.got.map((r) => r.url);
    for (const name of ['/typed', '/clicked-new-tab', '/clicked']) assert.ok(paths.includes(name), `${name} in ${paths}`);
    // the browser did hand the engine's cookie over (cookies know hosts, not ports) ...
    const cookies = other.got.map((r) => r.headers.cookie || '');
    assert.ok(cookies.some((c) => c.includes(`velkin-${new URL(web.base).port}=`)), cookies.join(' | '));
    // ... but neither the token nor a ticket went along
    const token = launchToken(web.base);
    for (const r of other.got) {
      assert.doesNotMatch(JSON.stringify(r), new RegExp(token));
      assert.equal(r.headers.authorization, undefined);
      assert.doesNotMatch(r.url, /ticket=/);
    }

    // and what it got opens nothing that holds the user's data
    const host = new URL(web.base).host;
    const reads = ['/api/session', '/api/events', '/api/backup', '/api/export/settings', '/api/uploads', '/api/eventlog',
      `/avatars/${avatar || 'a'.repeat(40)}`];
    for (const r of other.got) {
      const replay = { ...r.headers, host };
      delete replay['content-length'];
      for (const path of reads) {
        const res = await plainFetch(web.base + path, { headers: replay, signal: AbortSignal.timeout(5000) });
        assert.equal(res.status, 401, `${path} with what ${r.url} got`);
        await res.body?.cancel();
      }
      const send = await plainFetch(web.base + '/api/send', {
        method: 'POST',
        headers: { ...replay, 'content-type': 'application/json' },
        body: JSON.stringify({ account: 'work', jid: 'alice@acme.example', body: 'from elsewhere' }),
      });
      assert.equal(send.status, 401);
    }
  } finally {
    await context.close();
    await other.close();
  }
});

test('node-side requests without the token are refused too', async () => {
  const res = await plainFetch(web.base + '/api/session');
  assert.equal(res.status, 401);
  assert.match((await res.json()).error, /only the user who started it/);
});

// Browsers read the manifest without cookies; their own reading of it must find its data.
for (const path of ['/', '/m']) {
  test(`the browser reads the app manifest of ${path}`, async () => {
    const context = await strangerContext();
    try {
      const page = await context.newPage();
      await page.goto(`${web.base}${path}?token=${launchToken(web.base)}`);
      await waitReady(page);
      assert.equal(new URL(page.url()).pathname, path);
      const cdp = await context.newCDPSession(page);
      const manifest = await cdp.send('Page.getAppManifest');
      assert.deepEqual(manifest.errors, []);
      assert.equal(manifest.url, `${web.base}/manifest.webmanifest`);
      const data = JSON.parse(manifest.data);
      assert.equal(data.name, 'Velkin');
      assert.ok(data.icons.length > 0);
    } finally {
      await context.close();
    }
  });
}
