// Opening Velkin through its launch address in chromium: a browser without the token sees only
// how to open Velkin; the token address sets the cookie, leaves the address bar and gives the
// whole page with its live events.
import assert from 'node:assert/strict';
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

test('the token address sets the cookie, drops the token from the address and the page works', async () => {
  const context = await strangerContext();
  try {
    const page = await context.newPage();
    const seen = watch(page);
    await trapCsp(page);
    const token = launchToken(web.base);
    assert.ok(token);
    await page.goto(`${web.base}/?token=${token}`);
    assert.equal(page.url(), web.base + '/');
    await waitSettled(page);
    await waitReady(page);
    // the demo's accounts came over the live event stream
    await page.waitForFunction(() => window.Alpine.$data(document.body).accounts.length > 0);
    const [cookie] = await context.cookies();
    const port = new URL(web.base).port;
    assert.equal(cookie.name, `velkin-${port}`);
    assert.equal(cookie.value, token);
    assert.equal(cookie.httpOnly, true);
    assert.equal(cookie.sameSite, 'Strict');
    assert.equal(cookie.path, '/');
    // the page's scripts cannot read it
    assert.doesNotMatch(await page.evaluate(() => document.cookie), new RegExp(token));
    assert.deepEqual(seen.problems, []);
    // and a request of the page's own carries it
    const session = await page.evaluate(async () => (await fetch('/api/session')).status);
    assert.equal(session, 200);
  } finally {
    await context.close();
  }
});

test('node-side requests without the cookie are refused too', async () => {
  const res = await plainFetch(web.base + '/api/session');
  assert.equal(res.status, 401);
  assert.match((await res.json()).error, /only the user who started it/);
});
