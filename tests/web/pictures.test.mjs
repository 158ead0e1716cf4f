// The demo's two picture messages in a real page: the user's own stored picture shows its
// thumbnail from the engine at once; the office photo on an outside host waits for a click.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { waitReady, withoutTicket } from './lib/browser.mjs';
import { browserSuite } from './lib/suite.mjs';

const web = browserSuite({ args: ['-demo'], env: { DEMO_NODIGEST: '1' } });

test('the own picture shows its thumbnail from the engine; an outside one only after a click', async () => {
  const { page, context, problems } = await web.open('/');
  await waitReady(page);
  const list = await (await fetch(web.base + '/api/uploads')).json();
  assert.equal(list.uploads.length, 1);
  const own = list.uploads[0];
  assert.equal(own.name, 'latency-graph.png');

  await page.evaluate(() => window.Alpine.$data(document.body).select('work', 'alice@acme.example'));
  const card = page.locator('img.imgcard');
  await card.waitFor({ state: 'attached' });
  await page.waitForFunction(() => { const i = document.querySelector('img.imgcard'); return i && i.complete && i.naturalWidth > 0; });
  const got = await card.evaluate((img) => ({ src: new URL(img.src).pathname, w: img.naturalWidth, h: img.naturalHeight, boxW: img.getAttribute('width'), boxH: img.getAttribute('height') }));
  // 1600 by 900 reserves 320 by 180 before the thumbnail (320 by 180) arrives
  assert.deepEqual(got, { src: `/api/uploads/${own.id}/thumb`, w: 320, h: 180, boxW: '320', boxH: '180' });
  assert.equal(withoutTicket(await card.locator('xpath=..').getAttribute('href')), `/api/uploads/${own.id}/medium`);

  const show = page.getByRole('button', { name: 'Show image from www.acme.example' });
  assert.equal(await show.isVisible(), true);
  assert.deepEqual(context.outside, [], 'reading the chat fetched nothing outside');
  await show.click();
  await page.waitForTimeout(300);
  assert.deepEqual(context.outside, ['https://www.acme.example/photos/office.jpg'], 'the click, and only the click, fetches it');
  assert.deepEqual(problems.filter((p) => !p.includes('office.jpg') && !p.includes('ERR_FAILED')), []);
  await context.close();
});
