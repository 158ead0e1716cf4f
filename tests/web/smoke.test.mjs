import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { launchBrowser, openPage } from './lib/browser.mjs';
import { startEngine } from './lib/engine.mjs';

let engine;
let browser;

before(async () => {
  engine = await startEngine();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await engine?.stop();
});

test('the desktop page loads assembled, without console errors or CSP violations', async () => {
  const { page, response, problems } = await openPage(browser, engine.base + '/');
  assert.equal(response.status(), 200);
  const html = await page.content();
  assert.doesNotMatch(html, /<!--@include/, 'every include directive was replaced');
  assert.ok(await page.locator('body').count() === 1);
  assert.deepEqual(problems, []);
});

test('the phone page loads at /m', async () => {
  const { response, problems } = await openPage(browser, engine.base + '/m');
  assert.equal(response.status(), 200);
  assert.deepEqual(problems, []);
});
