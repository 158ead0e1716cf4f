import assert from 'node:assert/strict';
import { test } from 'node:test';

import { startEngine } from './lib/engine.mjs';
import { browserSuite } from './lib/suite.mjs';

const web = browserSuite();

test('the desktop page loads assembled, without console errors or CSP violations', async () => {
  const { page, response, problems } = await web.open('/');
  assert.equal(response.status(), 200);
  const html = await page.content();
  assert.doesNotMatch(html, /<!--@include/, 'every include directive was replaced');
  assert.ok(await page.locator('body').count() === 1);
  assert.deepEqual(problems, []);
});

test('the phone page loads at /m', async () => {
  const { response, problems } = await web.open('/m');
  assert.equal(response.status(), 200);
  assert.deepEqual(problems, []);
});

test('under the desktop shell the marker script runs and nothing else inline does', async () => {
  const shellEngine = await startEngine({ env: { VELKIN_SHELL: '1' } });
  try {
    const { page, problems } = await web.open('/', { base: shellEngine.base });
    assert.equal(await page.evaluate(() => window.VELKIN_NATIVE), true);
    // an inline script injected into the page must be refused by the policy
    await page.evaluate(() => {
      const s = document.createElement('script');
      s.textContent = 'window.INJECTED = true';
      document.head.appendChild(s);
    });
    assert.equal(await page.evaluate(() => window.INJECTED), undefined);
    const isCsp = (p) => p.includes('CSP violation: script-src') || p.includes('Content Security Policy');
    assert.deepEqual(problems.filter((p) => !isCsp(p)), []);
    assert.ok(problems.some(isCsp), 'the injected script was reported');
  } finally {
    await shellEngine.stop();
  }
});
