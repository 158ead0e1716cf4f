// The "While you were away" dialog over the demo's digest from the real engine: what it says of
// each conversation, the summaries and progress texts its events bring, "Open", and "Got it",
// after which the digest does not come back with a reload.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { browserSuite, data, waitSettled } from './lib/suite.mjs';

const web = browserSuite({ args: ['-demo'] });
const dialog = (page) => page.locator('[data-dialog="digest"]');
const item = (page, jid) => dialog(page).locator(`[data-digest-item][data-jid="${jid}"]`);

test('how long the user was away, from since to until, built or now', async () => {
  const { page, context } = await web.open('/');
  await waitSettled(page);
  const now = Date.now();
  const cases = [
    { since: '2026-03-02T09:00:00Z', until: '2026-03-02T10:20:00Z', built: '', span: '1 hour' },
    { since: '2026-03-02T09:00:00Z', until: '2026-03-04T10:00:00Z', built: '', span: '2 days' },
    { since: '2026-03-02T09:00:00Z', until: '2026-03-02T09:10:00Z', built: '', span: '1 hour' },
    { since: '2026-03-02T09:00:00Z', until: '2026-03-02T11:29:00Z', built: '', span: '2 hours' },
    { since: '2026-03-02T00:00:00Z', until: '2026-03-03T23:40:00Z', built: '', span: '2 days' },
    { since: '2026-03-02T00:00:00Z', until: '2026-03-03T23:20:00Z', built: '', span: '47 hours' },
    { since: '2026-03-02T09:00:00Z', until: '0001-01-01T00:00:00Z', built: '2026-03-02T14:00:00Z', span: '5 hours' },
    { since: new Date(now - 3 * 3600000).toISOString(), until: '', built: 'not a time', span: '3 hours' },
  ];
  const got = await data(page, (d, list) => list.map((c) => {
    d.digest = { ...d.digest, since: c.since, until: c.until, built: c.built };
    return d.digestSpan();
  }), cases);
  assert.deepEqual(got, cases.map((c) => c.span));
  await context.close();
});

test('the demo\'s digest: counts, senders, a pending item that its events finish, Open and Got it', async () => {
  const { page, context, problems } = await web.open('/');
  await waitSettled(page);
  await dialog(page).waitFor();
  const ops = item(page, 'ops@conference.acme.example');
  const alice = item(page, 'alice@acme.example');
  assert.equal(await dialog(page).locator('h2').textContent(), 'While you were away');
  assert.equal(await dialog(page).locator('[data-digest-span]').textContent(), 'Here is what came in during your 9 hours away.');
  assert.deepEqual(await ops.locator('[data-digest-badge]').allTextContents(), ['14 messages', '1 mention', '+ 22 automated']);
  assert.deepEqual(await alice.locator('[data-digest-badge]').allTextContents(), ['4 messages']);
  assert.match(await ops.locator('[data-digest-from]').textContent(), /^From bob, carol, alice · latest \d{1,2}:\d{2}/);
  assert.equal(await ops.locator('[data-digest-summary]').innerText(),
    '- Checkout latency climbed past 4s (sev1) and recovered after a rollback.\n' +
    '- Root cause: the cache tier; Carol rolled it back and a postmortem is planned.\n' +
    '- Open question: should the cache deploy wait for the next change window?');
  assert.equal(await alice.locator('[data-digest-pending]').innerText(), 'Queued for summary…');
  assert.equal(await alice.locator('[data-digest-summary]').isVisible(), false);

  // events for another digest are ignored; those for this one move the item on
  const id = await data(page, (d) => d.digest.id);
  const apply = (type, payload) => data(page, (d, [t, p]) => d.handle(t, p), [type, payload]);
  await apply('digest-progress', { id: 'another', account: 'work', jid: 'alice@acme.example', progress: 'Reading 4 messages…' });
  assert.equal(await data(page, (d) => d.digest.items.find((x) => x.jid === 'alice@acme.example').progress || ''), '');
  await apply('digest-progress', { id, account: 'work', jid: 'alice@acme.example', progress: 'Reading 4 messages…' });
  await alice.locator('[data-digest-pending]', { hasText: 'Reading 4 messages…' }).waitFor();
  await apply('digest-summary', { id, account: 'work', jid: 'alice@acme.example', summary: 'Alice shipped at 3.\n<b>Review</b> her PR.' });
  await alice.locator('[data-digest-pending]').waitFor({ state: 'hidden' });
  assert.equal(await alice.locator('[data-digest-summary]').innerText(), 'Alice shipped at 3.\n<b>Review</b> her PR.');
  await apply('digest-note', { id, note: 'Summaries are made by the local AI.' });
  await dialog(page).locator('[data-digest-note]', { hasText: 'Summaries are made by the local AI.' }).waitFor();

  await ops.getByRole('button', { name: 'Open' }).click();
  await dialog(page).waitFor({ state: 'hidden' });
  await page.waitForFunction(() => {
    const a = window.Alpine.$data(document.body).active;
    return a && a.acct === 'work' && a.jid === 'ops@conference.acme.example';
  });

  await data(page, (d) => { d.modal = 'digest'; });
  const dismissed = page.waitForResponse((r) => r.request().method() === 'POST' && new URL(r.url()).pathname === '/api/digest/dismiss');
  await dialog(page).getByRole('button', { name: 'Got it' }).click();
  await dialog(page).waitFor({ state: 'hidden' });
  assert.equal((await dismissed).status(), 200);
  assert.equal(await data(page, (d) => d.digest), null);
  await page.reload();
  await waitSettled(page);
  assert.equal(await data(page, (d) => [d.digest, d.modal]).then(JSON.stringify), JSON.stringify([null, null]));
  assert.deepEqual(problems, []);
  await context.close();
});
