// Street addresses in messages: which texts count as an address, and the map card that a
// message with one (and no web link) asks the engine for.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { waitReady } from './lib/browser.mjs';
import { snapshot } from './lib/fixture.mjs';
import { browserSuite } from './lib/suite.mjs';

const web = browserSuite({ args: ['-demo'], env: { DEMO_NODIGEST: '1' } });

test('addresses are found strictly; sentences with numbers are none', async () => {
  const { page, context } = await web.open('/');
  await waitReady(page);
  const cases = [
    ['Meet at 1600 Pennsylvania Avenue NW, Washington, DC 20500.', '1600 Pennsylvania Avenue NW, Washington, DC 20500'],
    ['(221B Baker St) is the place', '221B Baker St'],
    ['office: 10 E 42nd St., Suite 300, New York NY 10017-2001; see you', '10 E 42nd St., Suite 300, New York NY 10017-2001'],
    ['at 5 North Elm Road, Apt 4B', '5 North Elm Road, Apt 4B'],
    ['ship it to 77 Massachusetts Ave # 12 Cambridge MA 02139', '77 Massachusetts Ave # 12 Cambridge MA 02139'],
    ['I have 3 cats and 2 dogs', ''],
    ['we sold 1200 units in the first quarter', ''],
    ['order 66 Street fighters', ''],
    ['at 12 main street', ''],
    ['room1234 Oak Street', ''],
    ['1234567 Oak Street', ''],
    ['5 Oak Streets ahead', ''],
  ];
  const got = await page.evaluate((list) => list.map(([t]) => window.Alpine.$data(document.body).addressOf(t)), cases);
  cases.forEach(([text, want], i) => assert.equal(got[i], want, text));
  await context.close();
});

test('a message with an address asks for the map search card; a web link wins over it', async () => {
  const { page, context, seen } = await web.open('/');
  await waitReady(page);
  await page.route('**/api/link/preview', (route) => {
    const { url } = route.request().postDataJSON();
    return route.fulfill({ json: { url, title: '221B, Baker Street, London', site: 'OpenStreetMap', description: 'Marylebone, London' } });
  });
  const now = (mins) => new Date(Date.now() - mins * 60000).toISOString();
  const snap = snapshot();
  snap.state[0].convs[0].msgs = [
    { uid: 's1', id: 's1', from: 'Alice Chen', body: 'Come to 221B Baker Street, London tonight', ts: now(3), out: false },
    { uid: 's2', id: 's2', from: 'Alice Chen', body: '221B Baker Street https://news.example/a', ts: now(2), out: false },
    { uid: 's3', id: 's3', from: 'Alice Chen', body: 'I have 3 cats', ts: now(1), out: false },
  ];
  snap.settings.links = { enabled: true, size: 'small' };
  await page.evaluate((s) => {
    const d = window.Alpine.$data(document.body);
    d.handle('snapshot', s);
    d.select('work', 'alice@work.example');
  }, snap);
  const card = page.locator('.mrow[data-uid="s1"] [data-link-card]');
  await card.waitFor();
  assert.equal(await card.locator('[data-link-title]').innerText(), '221B, Baker Street, London');
  assert.match(await page.locator('.mrow[data-uid="s1"] [data-body]').innerText(), /Come to 221B Baker Street/);
  await page.waitForTimeout(300);
  const asked = seen.calls.filter((c) => c.path === '/api/link/preview').map((c) => c.body.url).sort();
  assert.deepEqual(asked, ['https://news.example/a', 'https://www.openstreetmap.org/search?query=221B%20Baker%20Street%2C%20London']);
  await context.close();
});
