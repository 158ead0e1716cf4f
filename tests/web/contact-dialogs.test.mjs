// The contact dialogs against `velkin-server -demo` with the fixture's accounts: Groups, Add
// contact (with the directory), answering a status request, "Contacts in bulk", user info and
// the alias dialog. The contact routes are stood in by the test, which records every request
// the page sends and can make the next one fail with the engine's text.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, test } from 'node:test';

import { waitReady } from './lib/browser.mjs';
import { snapshot } from './lib/fixture.mjs';
import { browserSuite, data } from './lib/suite.mjs';
import { matchesReference } from './lib/reference.mjs';

const shots = process.env.VELKIN_SHOTS || join(tmpdir(), 'velkin-shots');
mkdirSync(shots, { recursive: true });

const referenceDir = join(dirname(fileURLToPath(import.meta.url)), 'reference');
const TOLERANCE = 0.02;

const web = browserSuite({ args: ['-demo'], env: { DEMO_NODIGEST: '1' } });

const ALICE = 'alice@work.example';
const HOUR = 3600e3;
const DAY = 24 * HOUR;

const ROUTES = [
  '/api/contacts/update', '/api/contacts/add', '/api/contacts/remove', '/api/subscription', '/api/directory',
  '/api/contacts/bulk', '/api/accounts/people', '/api/user/info', '/api/alias', '/api/user/block', '/api/user/unblock',
  '/api/contact/color', '/api/contact/notes', '/api/contact/alert', '/api/bot', '/api/contact/star',
];

// Stands in for the contact routes. `answers[path]` gives a route's answer (a function of the
// body, or a value); `failNext` makes the next request of any of them fail with that text.
async function standIn(page) {
  const st = { calls: [], answers: {}, failNext: '' };
  for (const path of ROUTES) {
    await page.route((u) => u.pathname === path, (route) => {
      const req = route.request();
      const u = new URL(req.url());
      const body = req.method() === 'GET' ? Object.fromEntries(u.searchParams) : req.postDataJSON();
      st.calls.push({ path, body });
      if (st.failNext) {
        const error = st.failNext;
        st.failNext = '';
        return route.fulfill({ status: 400, json: { error } });
      }
      const a = st.answers[path];
      return route.fulfill({ json: typeof a === 'function' ? a(body) : (a ?? { ok: true }) });
    });
  }
  return st;
}

async function contactsPage({ states } = {}) {
  let st;
  const { page, context, seen } = await web.open('/', { prepare: async (p) => { st = await standIn(p); } });
  await waitReady(page);
  await page.evaluate((s) => window.Alpine.$data(document.body).handle('snapshot', s), snapshot({ states }));
  page.on('dialog', (d) => d.accept());
  return { page, context, seen, st };
}

const settle = (page) => page.evaluate(() => new Promise((r) => setTimeout(r, 50)).then(() => new Promise((r) => requestAnimationFrame(r))));
const dialog = (page, name) => page.locator(`[data-dialog="${name}"]`);
const callsTo = (st, path) => st.calls.filter((c) => c.path === path).map((c) => c.body);
// The row menu's entry; the menu is opened again should a redraw of the list have closed it.
const menu = async (page, key, label) => {
  const entry = page.locator('[data-ctx-menu] [role="menuitem"]', { hasText: label });
  for (let tries = 0; ; tries++) {
    await page.locator(`[data-ckey="${key}"]`).first().click({ button: 'right' });
    try {
      await entry.waitFor({ state: 'visible', timeout: 5000 });
      break;
    } catch (err) {
      if (tries === 2) throw err;
    }
  }
  await entry.click();
};
const toastText = (page) => data(page, (d) => d.toasts.map((t) => t.text));

describe('the page tables', () => {
  test('bulk text: header, delimiter, quoting and skipped lines', async () => {
    const { page, context } = await contactsPage();
    const cases = [
      { text: 'email,name\na@x.org,Ann', rows: [['a@x.org', 'Ann', []]] },
      { text: 'name@x.org,Ann name', rows: [['name@x.org', 'Ann name', []]] },
      { text: 'JID;Name;Groups\nb@x.org;Bob;Work|Friends', rows: [['b@x.org', 'Bob', ['Work', 'Friends']]] },
      { text: 'c@x.org;Carl;Team;extra\nd@x.org,still;one', rows: [['c@x.org', 'Carl', ['Team']], ['d@x.org,still', 'one', []]] },
      // the first line's tab is the delimiter of every line
      { text: 'e@x.org\tEve\tA; B\n\n# a comment\n  \nf@x.org, Fay\ng@x.org\tGil', rows: [['e@x.org', 'Eve', ['A', 'B']], ['f@x.org, Fay', '', []], ['g@x.org', 'Gil', []]] },
      { text: 'g@x.org, "Doe, Jane", "Team; ""Night"" shift"\r\n', rows: [['g@x.org', 'Doe, Jane', ['Team', '"Night" shift']]] },
      { text: 'h@x.org, Hal, "a; b; c; d; e"', rows: [['h@x.org', 'Hal', ['a', 'b', 'c', 'd', 'e']]] },
      { text: 'address\n', rows: [] },
      { text: 'an address, Ivy', rows: [] },
      { text: 'a@x.org\nnot an address, Ivy', rows: [['a@x.org', '', []], ['not an address', 'Ivy', []]] },
    ];
    for (const c of cases) {
      const rows = await data(page, (d, t) => d.parseBulk(t), c.text);
      assert.deepEqual(rows.map((r) => [r.jid, r.name, r.groups]), c.rows, JSON.stringify(c.text));
    }
    const cells = [['plain', 'plain'], ['Doe, Jane', '"Doe, Jane"'], ['say "hi"', '"say ""hi"""'], ['a;b', '"a;b"'], ['a|b', '"a|b"'], ['two\nlines', '"two\nlines"'], ['', '']];
    for (const [value, written] of cells) {
      assert.equal(await data(page, (d, v) => d.csvCell(v), value), written, value);
      assert.deepEqual(await data(page, (d, w) => d.csvLine(w + ',x', ','), written), [value.trim(), 'x'], value);
    }
    await context.close();
  });

  test('presence durations, the exact tooltip and the name after an alias change', async () => {
    const { page, context } = await contactsPage();
    const now = Date.parse('2026-12-20T12:00:00Z');
    const at = (ms) => new Date(now - ms).toISOString();
    const cases = [
      [{ show: '' }, ''],
      [{ show: 'away', since: '' }, 'Away — duration unknown'],
      [{ show: 'away', since: '0001-01-01T00:00:00Z' }, 'Away — duration unknown'],
      [{ show: 'available', since: at(30e3), source: 'presence' }, 'Available for at least less than a minute'],
      [{ show: 'available', since: at(80e3), source: 'transition' }, 'Available for about a minute'],
      [{ show: 'dnd', since: at(29.6 * 60e3), source: 'transition' }, 'Do not disturb for about 30 minutes'],
      [{ show: 'xa', since: at(HOUR), source: 'unknown' }, 'Not available for at least about an hour'],
      [{ show: 'away', since: at(5.4 * HOUR), source: 'transition' }, 'Away for about 5 hours'],
      [{ show: 'offline', since: at(DAY + HOUR), source: 'server-offline' }, 'Offline for about a day'],
      [{ show: 'offline', since: at(3 * DAY), source: 'server-offline' }, 'Offline for about 3 days'],
    ];
    for (const [p, text] of cases) assert.equal(await data(page, (d, [p, n]) => d.presenceDuration(p, n), [p, now]), text, JSON.stringify(p));

    const exact = (p) => data(page, (d, [p, n]) => d.presenceExact(p, n), [p, now]);
    assert.equal(await exact({ show: 'away', since: '1999-12-31T10:00:00Z' }), '');
    assert.equal(await exact({ show: 'away', since: 'soon' }), '');
    const spans = [
      [{ show: 'away', since: at(HOUR + 62e3), source: 'transition' }, /^Observed Away since .+ \(1h 1m 2s\)\.$/],
      [{ show: 'offline', since: at(3 * DAY), source: 'server-offline' }, /^Server-reported last logout: .+ \(72h 0m 0s\)\.$/],
      [{ show: 'dnd', since: at(5e3), source: 'presence' }, /^State present in a timestamped presence since .+ \(0h 0m 5s\)\. The state may have started earlier; idle time is separate\.$/],
    ];
    for (const [p, re] of spans) assert.match(await exact(p), re);

    const names = [
      ['Ali', { dirName: 'Alice D', rosterName: 'Alice R', name: 'alice' }, 'Ali'],
      ['', { dirName: 'Alice D', rosterName: 'Alice R', name: 'alice' }, 'Alice D'],
      ['', { dirName: '', rosterName: 'Alice R', name: 'alice' }, 'Alice R'],
      ['', { dirName: '', rosterName: '', name: 'alice' }, 'alice'],
    ];
    for (const [alias, info, shown] of names) assert.equal(await data(page, (d, [a, i]) => d.infoNameAfter(a, i), [alias, info]), shown);
    await context.close();
  });
});

describe('the contact list dialogs', () => {
  test('Groups from the row menu: ticks, a new group, Save, and a refusal keeps the dialog', async () => {
    const { page, context, st, seen } = await contactsPage();
    await menu(page, 'work|' + ALICE, 'Groups…');
    await dialog(page, 'groups').waitFor({ state: 'visible' });
    const options = dialog(page, 'groups').locator('[data-group-option]');
    assert.deepEqual(await options.allInnerTexts(), ['Managers', 'Team']);
    assert.equal(await options.nth(1).locator('input').isChecked(), true);
    const add = dialog(page, 'groups').getByRole('button', { name: 'Add', exact: true });
    assert.equal(await add.isDisabled(), true);
    await dialog(page, 'groups').locator('[data-group-new]').fill('  Night shift ');
    await dialog(page, 'groups').locator('[data-group-new]').press('Enter');
    assert.deepEqual(await options.allInnerTexts(), ['Managers', 'Night shift', 'Team']);
    await options.nth(2).locator('input').uncheck();
    await dialog(page, 'groups').locator('[data-group-new]').fill('Pending');

    st.failNext = 'the account is offline';
    await dialog(page, 'groups').getByRole('button', { name: 'Save' }).click();
    await dialog(page, 'groups').getByText('the account is offline').waitFor();
    assert.equal(await dialog(page, 'groups').isVisible(), true);
    await dialog(page, 'groups').getByRole('button', { name: 'Save' }).click();
    await dialog(page, 'groups').waitFor({ state: 'hidden' });
    assert.deepEqual(callsTo(st, '/api/contacts/update'), [
      { account: 'work', jid: ALICE, name: '', groups: ['Night shift', 'Pending'] },
      { account: 'work', jid: ALICE, name: '', groups: ['Night shift', 'Pending'] },
    ]);
    assert.deepEqual(seen.problems.filter((p) => !/400/.test(p)), []);
    await context.close();
  });

  test('Add contact: the directory after typing stops, a hit, groups split at commas', async () => {
    const { page, context, st } = await contactsPage({ states: { work: 'offline', home: 'online' } });
    st.answers['/api/directory'] = (q) => [{ jid: 'zoe@' + q.account + '.example', name: 'Zoe <b>Z</b>' }];
    await page.locator('[data-tip="Add contact"]').first().click();
    const dlg = dialog(page, 'addContact');
    await dlg.waitFor({ state: 'visible' });
    // the first online account is the default
    assert.equal(await dlg.locator('[data-add-account]').inputValue(), 'home');
    await dlg.locator('[data-add-jid]').pressSequentially('z');
    await page.waitForTimeout(400);
    assert.deepEqual(callsTo(st, '/api/directory'), []);
    await dlg.locator('[data-add-jid]').pressSequentially('o e');
    await dlg.locator('[data-dir-hit]').waitFor();
    assert.deepEqual(callsTo(st, '/api/directory').at(-1), { q: 'zo e', account: 'home' });
    assert.equal(await dlg.locator('[data-dir-hit] .font-medium').innerText(), 'Zoe <b>Z</b>');
    await dlg.locator('[data-dir-hit]').click();
    assert.equal(await dlg.locator('[data-add-jid]').inputValue(), 'zoe@home.example');
    assert.equal(await dlg.locator('[data-add-name]').inputValue(), 'Zoe <b>Z</b>');
    await dlg.locator('[data-add-groups]').fill(' Friends, ,Work ,');
    st.failNext = 'invalid address';
    await dlg.locator('[data-add-jid]').press('Enter');
    await dlg.getByText('invalid address').waitFor();
    await dlg.getByRole('button', { name: 'Send request' }).click();
    await dlg.waitFor({ state: 'hidden' });
    assert.deepEqual(callsTo(st, '/api/contacts/add').at(-1), { account: 'home', jid: 'zoe@home.example', name: 'Zoe <b>Z</b>', groups: ['Friends', 'Work'] });
    assert.ok((await toastText(page)).includes('Contact request sent'));

    // from a stranger's row: the account, the address and the name filled in
    await page.evaluate(() => {
      const d = window.Alpine.$data(document.body);
      d.rt.work.convs['nora@else.example'] = { jid: 'nora@else.example', kind: 'chat', name: 'Nora', joined: true, unread: 0, mentions: 0, occupants: [], msgs: [] };
      d.order = [...d.order, 'work|nora@else.example'];
    });
    await menu(page, 'work|nora@else.example', 'Add to contacts…');
    await dlg.waitFor({ state: 'visible' });
    assert.equal(await dlg.locator('[data-add-account]').inputValue(), 'work');
    assert.equal(await dlg.locator('[data-add-jid]').inputValue(), 'nora@else.example');
    assert.equal(await dlg.locator('[data-add-name]').inputValue(), 'Nora');
    // "Add many at once…" opens the bulk editor for the dialog's account
    await dlg.getByText('Add many at once, or edit the whole list…').click();
    await dialog(page, 'bulk').waitFor({ state: 'visible' });
    await context.close();
  });

  test('a status request leaves at once, accepted or declined', async () => {
    const { page, context, st } = await contactsPage();
    await page.route((u) => u.pathname === '/api/subscription', async (route) => {
      st.calls.push({ path: '/api/subscription', body: route.request().postDataJSON() });
      await new Promise((r) => setTimeout(r, 300));
      return route.fulfill({ status: 400, json: { error: 'not connected' } });
    });
    await data(page, (d) => { d.subs.push({ account: 'work', jid: 'x@y.example' }, { account: 'home', jid: 'z@y.example' }); });
    await page.getByText('x@y.example wants to see your status.').waitFor();
    await page.getByText('x@y.example wants to see your status.').locator('..').getByRole('button', { name: 'Accept' }).click();
    assert.deepEqual(await data(page, (d) => d.subs.map((s) => s.jid)), ['z@y.example']);
    await page.getByText('z@y.example wants to see your status.').locator('..').getByRole('button', { name: 'Decline' }).click();
    assert.deepEqual(await data(page, (d) => d.subs.length), 0);
    await page.waitForFunction(() => window.Alpine.$data(document.body).toasts.some((t) => t.text === 'not connected'));
    assert.deepEqual(callsTo(st, '/api/subscription'), [{ account: 'work', jid: 'x@y.example', accept: true }, { account: 'home', jid: 'z@y.example', accept: false }]);
    await context.close();
  });
});

describe('contacts in bulk', () => {
  const plan = (body) => {
    const rows = body.rows;
    return {
      add: rows.filter((r) => r.jid.endsWith('@new.example')),
      update: rows.filter((r) => r.name === 'Renamed'),
      same: rows.filter((r) => r.jid.endsWith('@work.example') && r.name !== 'Renamed').length,
      remove: body.removeMissing ? ['dave@work.example'] : [],
      invalid: rows.filter((r) => !r.jid.includes('@')).map((r) => 'not an address: ' + r.jid),
    };
  };

  test('the roster as lines, the dry run, the plan, Apply and a refused apply', async () => {
    const { page, context, st } = await contactsPage();
    st.answers['/api/contacts/bulk'] = (b) => (b.dryRun ? plan(b) : { added: 2, updated: 1, removed: 0, errors: [] });
    await data(page, (d) => {
      d.rt.work.contacts[0] = { ...d.rt.work.contacts[0], rosterName: 'Chen, Alice', groups: ['Team', 'On "call"'] };
      d.openBulk('work');
    });
    const dlg = dialog(page, 'bulk');
    await dlg.waitFor({ state: 'visible' });
    const text = await dlg.locator('[data-bulk-text]').inputValue();
    assert.equal(text.split('\n')[0], 'alice@work.example, "Chen, Alice", "Team; On ""call"""');
    assert.equal(text.split('\n')[1], 'bob@work.example, , Team');
    assert.equal(await dlg.locator('[data-bulk-count]').innerText(), '5 lines');
    await dlg.locator('[data-bulk-summary]').waitFor();
    assert.equal(await dlg.locator('[data-bulk-summary]').innerText(), '0 new · 0 changed · 5 unchanged');
    assert.equal(await dlg.locator('[data-bulk-apply]').isDisabled(), true);
    assert.equal(callsTo(st, '/api/contacts/bulk').length, 1);
    assert.deepEqual(callsTo(st, '/api/contacts/bulk')[0].rows[0], { jid: ALICE, name: 'Chen, Alice', groups: ['Team', 'On "call"'] });

    // typing waits 350 ms after the last key; comments and blank lines count nowhere
    const more = '\n# new people\n\n' + Array.from({ length: 7 }, (_, i) => `p${i}@new.example, P${i}`).join('\n') + '\nnobody, Renamed';
    await dlg.locator('[data-bulk-text]').press('End');
    await page.keyboard.press('Control+End');
    await dlg.locator('[data-bulk-text]').pressSequentially(more, { delay: 0 });
    await page.waitForFunction(() => (document.querySelector('[data-bulk-summary]')?.innerText || '').startsWith('7 new'));
    assert.equal(await dlg.locator('[data-bulk-count]').innerText(), '13 lines');
    assert.equal(await dlg.locator('[data-bulk-summary]').innerText(), '7 new · 1 changed · 5 unchanged · 1 skipped');
    assert.equal(await dlg.locator('[data-bulk-new]').innerText(), 'New: P0, P1, P2, P3, P4, P5…');
    assert.deepEqual(await dlg.locator('[data-bulk-skipped]').allInnerTexts(), ['not an address: nobody']);
    await dlg.locator('[data-bulk-remove]').check();
    await dlg.locator('[data-bulk-removing]').waitFor();
    assert.equal(await dlg.locator('[data-bulk-removing]').innerText(), 'Removing: dave@work.example');
    assert.match(await dlg.locator('[data-bulk-summary]').innerText(), / · 1 to remove · 1 skipped$/);

    await page.emulateMedia({ colorScheme: 'light' });
    await dlg.screenshot({ path: join(shots, 'bulk-light.png') });

    // a refused apply keeps the dialog and its text, with the engine's words in the plan box
    assert.equal(await dlg.locator('[data-bulk-apply]').innerText(), 'Apply');
    st.failNext = 'the roster could not be read';
    await dlg.locator('[data-bulk-apply]').click();
    await dlg.locator('[data-bulk-error]').getByText('the roster could not be read').waitFor();
    assert.equal(await dlg.locator('[data-bulk-apply]').isDisabled(), true);
    assert.ok((await dlg.locator('[data-bulk-text]').inputValue()).endsWith('nobody, Renamed'));
    await dlg.locator('[data-bulk-text]').press('End');
    await dlg.locator('[data-bulk-text]').pressSequentially(' ');
    await dlg.locator('[data-bulk-summary]').waitFor();
    await dlg.locator('[data-bulk-subscribe]').uncheck();
    await dlg.locator('[data-bulk-apply]').click();
    await dlg.waitFor({ state: 'hidden' });
    const applied = callsTo(st, '/api/contacts/bulk').at(-1);
    assert.equal(applied.dryRun, undefined);
    assert.equal(applied.removeMissing, true);
    assert.equal(applied.subscribe, false);
    assert.equal(applied.rows.length, 13);
    assert.ok((await toastText(page)).includes('2 added, 1 changed'));
    await context.close();
  });

  test('CSV load, the 2,000,000-byte limit, the download round trip, offline and the names list', async () => {
    const { page, context, st } = await contactsPage({ states: { work: 'offline', home: 'online' } });
    st.answers['/api/contacts/bulk'] = plan;
    st.answers['/api/accounts/people'] = (b) => ({ count: b.rows.length });
    await data(page, (d) => { d.rt.work.people = 4; d.openBulk('work'); });
    const dlg = dialog(page, 'bulk');
    await dlg.locator('[data-bulk-summary]').waitFor();
    // offline: the plan shows, Apply does not
    assert.equal(await dlg.locator('[data-bulk-apply]').innerText(), 'Account is offline');
    await dlg.locator('[data-bulk-text]').fill('');
    await dlg.locator('[data-bulk-text]').pressSequentially('x@new.example, X');
    await page.waitForFunction(() => (document.querySelector('[data-bulk-summary]')?.innerText || '').startsWith('1 new'));
    assert.equal(await dlg.locator('[data-bulk-apply]').isDisabled(), true);

    const before = callsTo(st, '/api/contacts/bulk').length;
    await dlg.locator('[data-bulk-file]').setInputFiles({ name: 'big.csv', mimeType: 'text/csv', buffer: Buffer.alloc(3e6, 'a') });
    await page.waitForFunction(() => window.Alpine.$data(document.body).toasts.some((t) => t.text === 'That file is too big for a contact list'));
    assert.equal(await dlg.locator('[data-bulk-text]').inputValue(), 'x@new.example, X');
    await settle(page);
    assert.equal(callsTo(st, '/api/contacts/bulk').length, before);

    const csv = 'Email;Name;Groups\r\n"q@new.example";"Quinn; Q";A|B\r\nr@new.example;Rae;\r\n';
    await dlg.locator('[data-bulk-file]').setInputFiles({ name: 'people.csv', mimeType: 'text/csv', buffer: Buffer.from(csv) });
    await page.waitForFunction(() => window.Alpine.$data(document.body).toasts.some((t) => t.text === '2 lines read from people.csv'));
    assert.equal(await dlg.locator('[data-bulk-text]').inputValue(), 'x@new.example, X\nq@new.example, "Quinn; Q", "A; B"\nr@new.example, Rae, ');
    await page.waitForFunction(() => (document.querySelector('[data-bulk-summary]')?.innerText || '').startsWith('3 new'));

    const [download] = await Promise.all([page.waitForEvent('download'), dlg.locator('[data-bulk-download]').click()]);
    assert.equal(download.suggestedFilename(), 'contacts.csv');
    const file = await download.path();
    const { readFileSync } = await import('node:fs');
    const written = readFileSync(file, 'utf8');
    assert.equal(written, 'email,name,groups\nx@new.example,X,\nq@new.example,"Quinn; Q","A; B"\nr@new.example,Rae,\n');
    const back = await data(page, (d, t) => d.parseBulk(t), written);
    assert.deepEqual(back, await data(page, (d) => d.bulkRows()));

    await dlg.getByRole('button', { name: 'Keep the lines above' }).click();
    await page.waitForFunction(() => window.Alpine.$data(document.body).toasts.some((t) => t.text === '3 names kept for this account'));
    assert.deepEqual(callsTo(st, '/api/accounts/people').at(-1), { account: 'work', rows: [{ jid: 'x@new.example', name: 'X' }, { jid: 'q@new.example', name: 'Quinn; Q' }, { jid: 'r@new.example', name: 'Rae' }] });
    await dlg.getByRole('button', { name: 'Remove', exact: true }).click();
    await page.waitForFunction(() => window.Alpine.$data(document.body).toasts.some((t) => t.text === 'Names list removed'));
    assert.deepEqual(callsTo(st, '/api/accounts/people').at(-1), { account: 'work', rows: [] });
    await dlg.locator('[data-bulk-text]').fill('y@new.example');
    const peopleCalls = callsTo(st, '/api/accounts/people').length;
    await dlg.getByRole('button', { name: 'Keep the lines above' }).click();
    await page.waitForFunction(() => window.Alpine.$data(document.body).toasts.some((t) => t.text === 'None of the lines has a name'));
    assert.equal(callsTo(st, '/api/accounts/people').length, peopleCalls);
    await context.close();
  });
});

describe('user info and aliases', () => {
  const card = {
    avatar: '', name: 'Alice Chen', jid: ALICE, alias: '', dirName: 'Alice C. (HR)', rosterName: '', blocked: false, inRoster: true,
    vcard: { 'Full name': 'Alice <i>Chen</i>', Email: 'alice@work.example' },
    resources: [{ resource: 'phone', show: 'away', status: 'On the train', idle: '5 minutes', client: 'Pocket 2.1', time: '14:05' }],
    lastSeen: '', software: 'Pocket 2.1', show: 'available', stateSince: '', stateSource: '', observedStateSince: '',
  };

  test('opens from the row menu, shows the card as text, and its choices send their requests', async () => {
    const { page, context, st } = await contactsPage();
    let answer;
    const held = new Promise((r) => { answer = r; });
    const infoRoute = (u) => u.pathname === '/api/user/info';
    await page.route(infoRoute, async (route) => {
      st.calls.push({ path: '/api/user/info', body: route.request().postDataJSON() });
      await held;
      return route.fulfill({ json: card });
    });
    await data(page, (d) => { d.sounds = ['Chime', 'Pop']; d.rt.work.contacts[0].stateSince = new Date(Date.now() - 2 * 3600e3).toISOString(); d.rt.work.contacts[0].stateSource = 'transition'; });
    await menu(page, 'work|' + ALICE, 'User info');
    const dlg = dialog(page, 'info');
    await dlg.locator('[data-info-loading]').getByText('Asking their server…').waitFor();
    answer();
    await dlg.locator('[data-info-facts]').waitFor();
    assert.deepEqual(callsTo(st, '/api/user/info'), [{ account: 'work', jid: ALICE, nick: '' }]);
    assert.equal(await dlg.locator('[data-info-presence]').innerText(), 'Available for about 2 hours');
    assert.match(await dlg.locator('[data-info-presence]').getAttribute('title'), /^Observed Available since .+ \(2h 0m \ds\)\.$/);
    assert.match(await dlg.locator('[data-info-facts]').innerText(), /Full name\s+Alice <i>Chen<\/i>/);
    assert.equal(await dlg.locator('[data-info-facts] i').count(), 0);
    assert.match(await dlg.locator('[data-info-resource]').innerText(), /phone\s+Away — On the train[\s\S]*Pocket 2\.1/);
    assert.deepEqual(await dlg.locator('[data-info-badge]:visible').allInnerTexts(), ['In your contacts']);
    assert.equal(await dlg.locator('[data-info-alias] input').getAttribute('placeholder'), 'Alice C. (HR)');

    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      await data(page, (d, s) => { d.settings.theme = s; }, scheme);
      await settle(page);
      await dlg.screenshot({ path: join(shots, `user-info-${scheme}.png`) });
    }

    // alias: saved, then the shown name follows; removing it falls back to the directory name
    await dlg.locator('[data-info-alias] input').fill('  Ali  ');
    await dlg.locator('[data-info-alias] input').press('Enter');
    await dlg.locator('[data-info-name]').getByText('Ali', { exact: true }).waitFor();
    await dlg.locator('[data-info-alias] input').fill('');
    await dlg.locator('[data-info-alias]').getByRole('button', { name: 'Save' }).click();
    await dlg.locator('[data-info-name]').getByText('Alice C. (HR)').waitFor();
    assert.deepEqual(callsTo(st, '/api/alias'), [{ jid: ALICE, alias: 'Ali' }, { jid: ALICE, alias: '' }]);

    // notifications and status-change lines
    await dlg.locator('[data-info-alerts] select').selectOption('sound:Pop');
    await dlg.locator('[data-info-notes-main]').check();
    await dlg.getByText('Goes offline').click();
    await settle(page);
    assert.deepEqual(callsTo(st, '/api/contact/alert'), [{ account: 'work', jid: ALICE, method: 'sound', sound: 'Pop' }]);
    assert.deepEqual(callsTo(st, '/api/contact/notes'), [
      { account: 'work', jid: ALICE, note: { online: true, offline: true, away: true, back: true } },
      { account: 'work', jid: ALICE, note: { online: true, offline: false, away: true, back: true } },
    ]);

    // bot mark and its summary switch
    await dlg.locator('[data-info-bot]').click();
    await dlg.locator('[data-info-nosummary]').waitFor();
    await dlg.locator('[data-info-nosummary] input').check();
    await settle(page);
    assert.deepEqual(callsTo(st, '/api/bot'), [{ jid: ALICE, bot: true }, { jid: ALICE, noSummary: true }]);

    // block with its question, then the engine's note; a refused unblock keeps the mark
    st.answers['/api/user/block'] = { note: 'the server has no blocking; ignored on this device' };
    await dlg.locator('[data-info-block]').click();
    await dlg.locator('[data-info-badge]', { hasText: 'Blocked' }).waitFor();
    assert.ok((await toastText(page)).includes('the server has no blocking; ignored on this device'));
    st.failNext = 'not connected';
    await dlg.locator('[data-info-block]').click();
    await page.waitForFunction(() => window.Alpine.$data(document.body).toasts.some((t) => t.text === 'not connected'));
    assert.equal(await dlg.locator('[data-info-block]').innerText(), 'Unblock');
    assert.deepEqual(callsTo(st, '/api/user/block'), [{ account: 'work', jid: ALICE }]);

    // a refused info request keeps the dialog with the engine's text
    await page.unroute(infoRoute);
    st.failNext = 'this account is offline';
    await data(page, (d) => d.openInfo('work', 'bob@work.example'));
    await dlg.locator('[data-info-error]').getByText('this account is offline').waitFor();

    // Remove: the route answers before the roster does; the dialog waits for the roster
    st.answers['/api/user/info'] = card;
    await data(page, (d, jid) => d.openInfo('work', jid), ALICE);
    await dlg.locator('[data-info-facts]').waitFor();
    await dlg.getByRole('button', { name: 'Remove', exact: true }).click();
    await settle(page);
    assert.deepEqual(callsTo(st, '/api/contacts/remove'), [{ account: 'work', jid: ALICE }]);
    assert.ok(await dlg.isVisible(), 'open while she is still in the list');
    await data(page, (d, jid) => { d.rt.work.contacts = d.rt.work.contacts.filter((c) => c.jid !== jid); }, ALICE);
    await dlg.waitFor({ state: 'hidden', timeout: 5000 });
    await context.close();
  });

  test('a blocked domain marks every address in it; a participant who hides the real address', async () => {
    const { page, context, st } = await contactsPage();
    await data(page, (d) => { d.rt.work.blocked = ['spam.example']; });
    assert.deepEqual(await data(page, (d) => ['a@spam.example', 'B@Spam.Example/x', 'a@spam.example.org', 'spam.example'].map((j) => d.isBlockedJid('work', j))), [true, true, false, true]);
    // unblocking someone blocked through the domain unblocks the domain
    await data(page, (d) => d.unblock('work', 'a@spam.example'));
    assert.deepEqual(callsTo(st, '/api/user/unblock'), [{ account: 'work', jid: 'spam.example' }]);
    st.answers['/api/user/info'] = { name: 'carol', jid: 'ops@conference.work.example/carol', room: { role: 'participant', affil: 'member', jid: '' }, roomName: 'ops@conference.work.example', vcard: {}, resources: [] };
    await data(page, (d) => d.openInfo('work', 'ops@conference.work.example/carol'));
    const dlg = dialog(page, 'info');
    await dlg.getByText('This room hides real addresses, so aliases and blocking aren\'t available for this person.').waitFor();
    assert.deepEqual(callsTo(st, '/api/user/info'), [{ account: 'work', jid: 'ops@conference.work.example', nick: 'carol' }]);
    assert.equal(await dlg.locator('[data-info-alias] input').isDisabled(), true);
    // (the dialog's parts are drawn as the answer is taken in: wait for the block button to go)
    await dlg.locator('[data-info-block]').waitFor({ state: 'hidden' });
    assert.deepEqual(await dlg.locator('[data-info-badge]:visible').allInnerTexts(), ['In ops · participant', 'member']);
    await context.close();
  });

  test('the header\'s Set alias button and the row menu open the alias dialog', async () => {
    const { page, context, st } = await contactsPage();
    await data(page, (d) => d.select('work', 'alice@work.example'));
    await page.locator('[data-set-alias]').click();
    const dlg = dialog(page, 'alias');
    await dlg.waitFor({ state: 'visible' });
    assert.equal(await dlg.locator('[data-alias-field]').getAttribute('placeholder'), 'Leave empty to remove');
    st.failNext = 'invalid address';
    await dlg.locator('[data-alias-field]').fill('Boss');
    await dlg.locator('[data-alias-field]').press('Enter');
    await page.waitForFunction(() => window.Alpine.$data(document.body).toasts.some((t) => t.text === 'invalid address'));
    assert.equal(await dlg.isVisible(), true);
    await dlg.getByRole('button', { name: 'Save' }).click();
    await dlg.waitFor({ state: 'hidden' });
    assert.deepEqual(callsTo(st, '/api/alias'), [{ jid: ALICE, alias: 'Boss' }, { jid: ALICE, alias: 'Boss' }]);
    await menu(page, 'work|bob@work.example', 'Set alias…');
    await dlg.waitFor({ state: 'visible' });
    assert.equal(await dlg.locator('.text-xs.text-zinc-500').first().innerText(), 'bob@work.example');
    await context.close();
  });
});


describe('reference pictures', () => {
  const card = {
    avatar: '', name: 'Alice Chen', jid: ALICE, alias: '', dirName: 'Alice C. (HR)', rosterName: 'Alice Chen', blocked: false, inRoster: true,
    vcard: { 'Full name': 'Alice Chen', Title: 'Platform lead', Email: 'alice@work.example' },
    resources: [{ resource: 'laptop', show: 'available', status: 'Reviewing PRs', idle: '', client: 'Velkin', time: '' }],
    lastSeen: '', software: 'Velkin', show: 'available', stateSince: '', stateSource: '', observedStateSince: '',
  };
  const plan = { add: [{ jid: 'nina@new.example', name: 'Nina Park', groups: [] }], update: [{ jid: ALICE, name: 'Alice Chen', groups: ['Team'] }], same: 4, remove: [], invalid: ['line 7: not an address: nobody'] };
  for (const scheme of ['light', 'dark']) {
    test(`user info and contacts in bulk, ${scheme}`, async () => {
      const { page, context, st } = await contactsPage();
      st.answers['/api/user/info'] = card;
      st.answers['/api/contacts/bulk'] = plan;
      await page.emulateMedia({ colorScheme: scheme });
      await data(page, (d, s) => {
        d.settings.theme = s;
        d.rt.work.contacts[0] = { ...d.rt.work.contacts[0], stateSince: new Date(Date.now() - 2 * 3600e3).toISOString(), stateSource: 'transition' };
        d.openInfo('work', 'alice@work.example');
      }, scheme);
      const info = dialog(page, 'info');
      await info.locator('[data-info-facts]').waitFor();
      await settle(page);
      await matchesReference(page, await info.screenshot(), `user-info-${scheme}`);

      await data(page, (d) => { d.closeModal(); d.openBulk('work'); });
      const bulk = dialog(page, 'bulk');
      await bulk.locator('[data-bulk-summary]').waitFor();
      await bulk.locator('[data-bulk-plan]').scrollIntoViewIfNeeded();
      await settle(page);
      await matchesReference(page, await bulk.screenshot(), `bulk-contacts-${scheme}`);
      await context.close();
    });
  }
});
