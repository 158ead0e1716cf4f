// Saved messages, reminders and the alerts list against the real demo engine: the Saved view and
// its filter, going to a saved message (also of a closed chat, and of one the history no longer
// holds), the Reminders dialog with its choices and weekdays on fixed dates, the alarm clock's
// ring, and working through the alerts that watch rules collected.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, test } from 'node:test';

import { browserSuite, data, waitSettled } from './lib/suite.mjs';

// The demo's digest opens a dialog at start, which would cover these.
const web = browserSuite({ args: ['-demo'], env: { DEMO_NODIGEST: '1' } });
const shots = process.env.VELKIN_SHOTS || join(tmpdir(), 'velkin-shots');
mkdirSync(shots, { recursive: true });
const ALICE = 'alice@acme.example';
const OPS = 'ops@conference.acme.example';

async function open(how = {}) {
  const opened = await web.open('/', how);
  await waitSettled(opened.page);
  return opened;
}
// A toast shows for 3.5 s only, which a loaded machine can miss; every toast is also a note of
// the page's activity log, which stays.
const toastSeen = (page, text) => page.waitForFunction((t) => window.Alpine.$data(document.body).nlog.some((n) => n.text === t), text, { timeout: 30000 });
const calls = (seen, path) => seen.calls.filter((c) => c.path === path).map((c) => c.body);

describe('the Saved view', () => {
  test('lists reminders first, then stars with a filter of every word in any case', async () => {
    const { page, seen } = await open();
    await page.goto(web.base + '/#!saved');
    await waitSettled(page);
    const view = page.locator('[data-saved-view]');
    await view.waitFor();
    assert.equal(await data(page, (d) => d.mainView), 'saved');
    assert.equal(await page.locator('[data-starred-heading]').innerText(), 'STARRED MESSAGES (2)');
    // the demo's reminder has fired: it waits, and a single one offers no "Done with all"
    assert.equal(await view.locator('[data-reminder-due]').count(), 1);
    assert.equal(await view.locator('[data-done-all]').isVisible(), false);
    await view.locator('[data-no-upcoming]', { hasText: 'No upcoming reminders.' }).waitFor();
    await page.screenshot({ path: join(shots, 'saved-view.png') });

    const cards = page.locator('[data-star-card]');
    assert.deepEqual(await cards.evaluateAll((els) => els.map((e) => e.dataset.id)), ['s1', 's2'], 'the latest starred first');
    const q = page.locator('[data-star-q]');
    for (const c of [
      { q: 'GREEN deploy', ids: ['s1'], marks: ['Deploy', 'green'] },
      { q: 'carol CACHE', ids: ['s2'], marks: ['cache'] },
      { q: 'ops rollback', ids: ['s2'], marks: ['rollback'] },
      { q: 'green rollback', ids: [] },
    ]) {
      await q.fill(c.q);
      assert.deepEqual(await cards.evaluateAll((els) => els.map((e) => e.dataset.id)), c.ids, c.q);
      if (c.ids.length) assert.deepEqual(await cards.first().locator('[data-snippet] mark').allInnerTexts(), c.marks, c.q);
    }
    await page.locator('[data-star-none-match]', { hasText: 'No starred messages match.' }).waitFor();
    await page.locator('[data-star-q-clear]').click();
    assert.equal(await cards.count(), 2);

    // removing a star asks the engine and redraws from the settings it sends
    await page.locator('[data-star-card][data-id="s2"] [data-unstar]').click();
    await page.locator('[data-star-card][data-id="s2"]').waitFor({ state: 'detached' });
    assert.deepEqual(calls(seen, '/api/star/delete'), [{ id: 's2' }]);
    assert.equal(await data(page, (d) => d.mainView), 'saved', 'the remove button does not open the card');

    await page.locator('[data-back-to-chats]').click();
    assert.equal(await data(page, (d) => d.mainView), 'chat');
    assert.deepEqual(seen.problems, []);
  });

  test('goes to a saved message, opening a closed chat first, and says when it is gone', async () => {
    const { page, seen } = await open();
    const star = await data(page, (d) => d.settings.stars.find((s) => s.id === 's1'));
    // the chat is open: the message is found, highlighted and shown
    await data(page, (d) => d.openSavedPage());
    await page.locator('[data-star-card][data-id="s1"]').click();
    await page.waitForFunction((uid) => window.Alpine.$data(document.body).flashUid === uid, star.uid);
    assert.equal(await data(page, (d) => d.mainView), 'chat');
    assert.equal(await data(page, (d) => d.active.jid), ALICE);
    await page.locator(`[data-rows] [data-uid="${star.uid}"]`).waitFor();
    assert.equal(calls(seen, '/api/context').length, 0);

    // closed, the chat is opened through the engine first; the demo keeps that chat in memory
    // only, so after the engine was asked for the stored messages around it, nothing is there
    await data(page, (d) => d.api('POST', '/api/chat/close', { account: 'work', jid: 'alice@acme.example' }));
    await page.waitForFunction((jid) => !window.Alpine.$data(document.body).conv('work', jid), ALICE);
    // the engine's events come 400 ms late, as a busy engine's can after its answer to the
    // opening: the page waits for the chat instead of saying it is no longer available
    await data(page, () => {
      const raw = window.Alpine.raw(window.Alpine.$data(document.body));
      const own = raw.handle;
      window.ownHandle = own;
      raw.handle = function (type, d) { setTimeout(() => own.call(this, type, d), 400); };
    });
    await data(page, (d) => d.openSavedPage());
    await page.locator('[data-star-card][data-id="s1"]').click();
    await toastSeen(page, "That part of the conversation isn't available here any more. Turn on saved history to keep older messages.");
    assert.ok(!(await data(page, (d) => d.nlog.some((n) => n.text === 'That conversation is no longer available'))));
    await data(page, () => { window.Alpine.raw(window.Alpine.$data(document.body)).handle = window.ownHandle; });
    assert.deepEqual(calls(seen, '/api/chat/open').at(-1), { account: 'work', jid: ALICE });
    assert.deepEqual(calls(seen, '/api/context').at(-1), { account: 'work', jid: ALICE, uid: star.uid, ts: star.ts, body: star.body });
    assert.equal(await data(page, (d) => d.active.jid), ALICE, 'the chat it opened is selected');

    // where the engine does load them (it sends them as conv-msgs), the message is shown
    await page.route('**/api/context', async (route) => {
      await data(page, (d, m) => d.handle('conv-msgs', { account: 'work', jid: 'alice@acme.example', msgs: [m] }),
        { uid: 'from-history', from: 'Alice Chen', body: star.body, ts: star.ts, out: false });
      await route.fulfill({ json: {} });
    });
    await data(page, (d) => d.openSavedPage());
    await page.locator('[data-star-card][data-id="s1"]').click();
    await page.waitForFunction(() => window.Alpine.$data(document.body).flashUid === 'from-history');
    await page.locator('[data-rows] [data-uid="from-history"]').waitFor();
    assert.deepEqual(seen.problems, []);
  });
});

describe('the Reminders dialog', () => {
  // Sunday 5 and Monday 6 April 2026, in the afternoon, in the browser's own time
  for (const c of [
    { day: 'Sunday', at: new Date(2026, 3, 5, 15, 30), monday: new Date(2026, 3, 6, 9, 0) },
    { day: 'Monday', at: new Date(2026, 3, 6, 15, 30), monday: new Date(2026, 3, 13, 9, 0) },
  ]) {
    test(`on a ${c.day}: the five choices, and the weekday of each due time`, async () => {
      const context = await web.context({ locale: 'en-US' });
      const page = await context.newPage();
      await page.clock.setFixedTime(c.at);
      await page.goto(web.base + '/');
      await waitSettled(page);
      const options = await data(page, (d) => d.remindOptions().map((o) => [o.label, o.due.getTime()]));
      const at = c.at.getTime();
      const tomorrow9 = new Date(at + 86400000);
      tomorrow9.setHours(9, 0, 0, 0);
      assert.deepEqual(options, [
        ['In 10 minutes', at + 600000], ['In 1 hour', at + 3600000], ['In 3 hours', at + 3 * 3600000],
        ['Tomorrow 9:00', tomorrow9.getTime()], ['Next Monday 9:00', c.monday.getTime()],
      ]);
      // a reminder due on the next Monday reads its weekday in the dialog
      await data(page, (d, due) => {
        const r = d.settings.reminders[0];
        d.settings.reminders = [r, { ...r, id: 'next', fired: false, due, body: 'the next one' }];
      }, c.monday.toISOString());
      await data(page, (d) => d.openReminders());
      const dialog = page.locator('[data-dialog="reminders"]');
      await dialog.waitFor();
      assert.equal(await dialog.locator('[data-pending]').innerText(), '2 pending');
      assert.equal(await dialog.locator('[data-reminder-upcoming] [data-due]').innerText(),
        c.day === 'Sunday' ? 'Mon, Apr 6, 9:00 AM' : 'Mon, Apr 13, 9:00 AM');
      await context.close();
    });
  }

  test('done, snooze, done with all, cancel, and the ring of a reminder', async () => {
    const { page, seen } = await open();
    await data(page, (d) => d.openReminders());
    const dialog = page.locator('[data-dialog="reminders"]');
    await dialog.waitFor();
    assert.equal(await dialog.locator('[data-pending]').innerText(), '1 pending');
    await page.screenshot({ path: join(shots, 'reminders-dialog.png') });

    // snoozing by an hour moves the demo's reminder to the upcoming ones
    await dialog.locator('[data-reminder-due] [data-snooze]').click();
    await toastSeen(page, 'Snoozed for 1 hour');
    await dialog.locator('[data-reminder-upcoming][data-id="r1"]').waitFor();
    assert.deepEqual(calls(seen, '/api/reminder/snooze'), [{ id: 'r1', minutes: 60 }]);
    await data(page, (d) => d.snoozeReminder('r1', 120));
    await toastSeen(page, 'Snoozed for 2 hours');

    // the upcoming reminder's cancel button deletes it; with none left the dialog says so
    await dialog.locator('[data-reminder-upcoming][data-id="r1"] [data-cancel]').click();
    await dialog.locator('[data-no-pending]', { hasText: 'No pending reminders.' }).waitFor();
    assert.deepEqual(calls(seen, '/api/reminder/delete'), [{ id: 'r1' }]);

    // two waiting: "Done with all" deletes each; unknown to the engine, they stay, quietly
    await data(page, (d) => {
      const r = { account: 'work', jid: 'alice@acme.example', convName: 'Alice Chen', kind: 'chat', uid: 'x', from: 'Alice Chen', body: 'b', ts: new Date().toISOString(), fired: true };
      d.settings.reminders = [{ ...r, id: 'a', due: new Date(Date.now() - 60000).toISOString() }, { ...r, id: 'b', due: new Date(Date.now() - 120000).toISOString() }];
    });
    assert.deepEqual(await dialog.locator('[data-reminder-due]').evaluateAll((els) => els.map((e) => e.dataset.id)), ['b', 'a'], 'the earliest due first');
    await Promise.all([page.waitForResponse((r) => r.request().postData()?.includes('"a"')), dialog.locator('[data-done-all]').click()]);
    assert.equal(await page.locator('[data-toast][data-kind="error"]').count(), 0, 'failures are ignored');
    assert.deepEqual(calls(seen, '/api/reminder/delete').slice(1), [{ id: 'b' }, { id: 'a' }]);

    // a reminder event rings the alarm clock and tells who and what, cut to 80 characters
    await data(page, (d) => d.closeModal());
    await data(page, (d) => d.handle('reminder', { from: 'Alice Chen', body: 'x'.repeat(100) }));
    await page.locator('[data-alarm].alarm-ring').waitFor({ state: 'attached' });
    await toastSeen(page, '⏰ Alice Chen: ' + 'x'.repeat(80));
    assert.equal(await page.locator('[data-toast]', { hasText: 'x'.repeat(81) }).count(), 0);
    await page.locator('[data-alarm].alarm-ring').waitFor({ state: 'detached' });
    // a nag restarts the shake: off first, on again after the next drawing
    const restarted = await data(page, async (d) => {
      d.ringing = true;
      d.handle('reminder-nag', {});
      const off = d.ringing === false;
      await new Promise((r) => d.$nextTick(r));
      return off && d.ringing;
    });
    assert.equal(restarted, true);
    assert.deepEqual(seen.problems, []);
  });
});

describe('the alerts list', () => {
  // first: the next one clears the demo's alert
  test('the list taken from the menu always has a way back to the contacts', async () => {
    const { page, seen } = await open();
    // the sidebar at its usual width has no room for the flag button: the menu has the entry
    assert.equal(await page.locator('[data-tip="Alerts"]').isVisible(), false);
    const list = page.locator('[data-alerts]');
    const contacts = page.locator('[data-ckey="work|alice@acme.example"]').first();
    const fromMenu = async () => {
      await page.locator('[data-tools]').click();
      await page.getByRole('button', { name: 'Alerts', exact: true }).click();
    };
    const ways = [
      { name: 'its back button', leave: () => list.locator('[data-alerts-back]').click() },
      { name: 'Escape', leave: () => page.keyboard.press('Escape') },
      { name: 'choosing Alerts again', leave: fromMenu },
      { name: 'typing in the contact filter', leave: () => page.locator('input[placeholder="Filter contacts"]').pressSequentially('ali') },
    ];
    for (const way of ways) {
      await fromMenu();
      await list.waitFor();
      assert.equal(await contacts.isVisible(), false, way.name + ': the list replaces the contacts');
      if (way === ways[0]) await page.screenshot({ path: join(shots, 'alerts-list-back.png') });
      await way.leave();
      await list.waitFor({ state: 'hidden' });
      await contacts.waitFor();
      assert.equal(await data(page, (d) => d.side), 'contacts', way.name);
    }
    await page.locator('input[placeholder="Filter contacts"]').fill('');

    // an Escape that closes a dialog over the list leaves the list in place
    await fromMenu();
    await data(page, (d) => d.openReminders());
    await page.keyboard.press('Escape');
    assert.equal(await data(page, (d) => [d.modal, d.side].join(' ')), ' alerts');

    // opening an item shows its chat with the contacts beside it
    await list.locator('[data-alert][data-id="i1"] [data-open]').click();
    assert.equal(await data(page, (d) => d.active && d.active.jid), OPS);
    await contacts.waitFor();
    assert.equal(await list.isVisible(), false);
    assert.deepEqual(seen.problems, []);
  });

  test('done and reopen, open, clear done, and the empty list', async () => {
    const { page, seen } = await open();
    await data(page, (d) => d.select('work', 'alice@acme.example'));
    await data(page, (d) => { d.contactW = 400; });
    await page.locator('[data-tip="Alerts"]').click();
    const card = page.locator('[data-alert][data-id="i1"]');
    await card.waitFor();
    assert.match(await card.innerText(), /Prod incidents[\s\S]*pagerbot: sev1: checkout latency > 2s[\s\S]*Open ops/);
    assert.equal(await data(page, (d) => d.inboxOpen()), 1);
    await page.screenshot({ path: join(shots, 'alerts-list.png') });

    await card.locator('[data-toggle]').click();
    await page.locator('[data-alert][data-id="i1"][data-done="1"]').waitFor();
    assert.equal(await card.locator('[data-toggle]').innerText(), 'Reopen');
    assert.equal(await data(page, (d) => d.inboxOpen()), 0);
    await card.locator('[data-toggle]').click();
    await page.locator('[data-alert][data-id="i1"][data-done="0"]').waitFor();
    assert.deepEqual(calls(seen, '/api/inbox/i1/done'), [{ done: true }, { done: false }]);

    await card.locator('[data-open]').click();
    assert.equal(await data(page, (d) => d.active.jid), OPS);
    assert.equal(await data(page, (d) => d.side), 'contacts', 'the chat shows with the contact list back');
    await page.locator('[data-tip="Alerts"]').click();

    // "Clear done" keeps what is still open; done, it goes
    await Promise.all([page.waitForResponse('**/api/inbox/clear-done'), page.locator('[data-clear-done]').click()]);
    assert.equal(await card.count(), 1);
    await card.locator('[data-toggle]').click();
    await page.locator('[data-alert][data-id="i1"][data-done="1"]').waitFor();
    await page.locator('[data-clear-done]').click();
    await page.locator('[data-alerts-empty]', { hasText: 'Nothing needs attention.' }).waitFor();
    assert.equal(await page.locator('[data-clear-all]').count(), 0, 'nothing to clear');

    await page.locator('[data-setup-rules]').click();
    await page.waitForFunction(() => window.Alpine.$data(document.body).modal === 'settings');
    assert.equal(await data(page, (d) => d.settingsTab), 'alerts');
    assert.deepEqual(seen.problems, []);
  });
});
