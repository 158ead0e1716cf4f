// What the page says about the user's own state and the people in it is what is true: the
// welcome line only without accounts, the own presence only while an account is online, a
// count of one person, initials from letters, and no offer of a section the page doesn't have.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { waitReady } from './lib/browser.mjs';
import { snapshot } from './lib/fixture.mjs';
import { browserSuite, data } from './lib/suite.mjs';

// an engine with no accounts, as a new user first starts it
const web = browserSuite();

async function post(path, body) {
  const res = await fetch(web.base + path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
  const text = await res.text();
  assert.equal(res.status, 200, text);
  return JSON.parse(text);
}

const ownStatus = (page) => page.evaluate(() => {
  const button = document.querySelector('aside [data-tip="Your status"]');
  const dot = button.querySelector('span.absolute');
  return { text: button.parentElement.querySelector('.min-w-0 .text-xs').textContent, online: dot.className.includes('bg-emerald') };
});

test('the welcome line goes once an account exists, and the own presence is offline while no account is online', { timeout: 60000 }, async () => {
  const { page, context, seen } = await web.open('/');
  await waitReady(page);
  const welcome = page.getByText('Add a Jabber account to get started.');
  await welcome.waitFor();
  assert.deepEqual(await ownStatus(page), { text: 'Offline', online: false });

  // added while the page is open, on a server that never answers: never online
  const added = await post('/api/accounts', { jid: 'ann@example.org', password: 'pw', server: '127.0.0.1:1', enabled: true });
  await welcome.waitFor({ state: 'detached' });
  await page.waitForFunction((id) => (window.Alpine.$data(document.body).rt[id] || {}).state === 'error', added.id, { timeout: 30000 });
  assert.deepEqual(await ownStatus(page), { text: 'Offline', online: false });
  // the chosen presence is still "available"; it shows again once an account is online
  assert.equal(await data(page, (d) => d.status.show), 'available');
  await data(page, (d, id) => { d.rt[id].state = 'online'; }, added.id);
  await page.waitForFunction(() => document.querySelector('aside [data-tip="Your status"] span.absolute').className.includes('bg-emerald'));
  assert.deepEqual(await ownStatus(page), { text: 'Available', online: true });
  // the page learnt the new account's record, so it is named by its address, and no note of
  // the page (every toast is one) ever named its internal id
  await page.waitForFunction((id) => window.Alpine.$data(document.body).acct(id), added.id);
  assert.equal(await data(page, (d, id) => d.acctLabel(id), added.id), 'ann@example.org');
  const notes = await data(page, (d) => d.nlog.map((n) => n.text));
  for (const t of notes) assert.ok(!t.includes(added.id), t);
  assert.deepEqual(seen.problems, []);
  await context.close();
  const removed = await fetch(`${web.base}/api/accounts/${added.id}`, { method: 'DELETE', headers: { 'Content-Type': 'application/json' } });
  assert.equal(removed.status, 200);
});

test('one person in a room, initials from letters, and sending a member\'s lines to the Automated section', { timeout: 60000 }, async () => {
  const { page, context } = await web.open('/');
  await waitReady(page);
  const snap = snapshot();
  const ops = snap.state[0].convs[1];
  ops.subject = '';
  ops.occupants = ops.occupants.slice(0, 1);
  snap.state[0].contacts.push({ jid: 'proj@work.example', name: 'P(rojects)', groups: ['Team'], show: 'available', status: '', avatar: '' });
  await page.evaluate((s) => {
    const d = window.Alpine.$data(document.body);
    d.handle('snapshot', s);
    d.select('work', 'ops@conference.work.example');
  }, snap);
  await page.locator('[data-rows] .mrow').first().waitFor();
  assert.equal(await page.locator('[data-subtitle]').innerText(), '1 person here');
  assert.equal(await data(page, (d) => { d.cur().occupants = []; return d.subtitle(); }), '0 people here');

  const initials = await data(page, (d) => ['P(rojects)', 'Team / Ops (EU)', '(EU) ops', '!!!', 'Élodie', '😀 Sam', 'alice@work.example', ''].map((n) => d.initials(n)));
  assert.deepEqual(initials, ['PR', 'TE', 'EO', '?', 'ÉL', 'SA', 'AL', '?']);
  const row = page.locator('[data-ckey="work|proj@work.example"] .av');
  assert.equal(await row.innerText(), 'PR');

  const message = page.locator('.mrow[data-uid="o4"]');
  await message.hover();
  await message.locator('[title="Copy message"], [title="Reply"]').first().waitFor();
  // the offer adds a feed for that member in this room, saved with the settings
  await message.locator('[title="Treat carol as automated"]').click();
  await page.locator('[data-toast]', { hasText: 'carol now goes to the Automated section' }).waitFor();
  const feed = await data(page, (d) => d.settings.feeds.at(-1));
  assert.deepEqual({ name: feed.name, room: feed.room, sender: feed.sender, hide: feed.hide, enabled: feed.enabled },
    { name: 'carol', room: 'ops@conference.work.example', sender: 'carol', hide: true, enabled: true });
  await context.close();
});
