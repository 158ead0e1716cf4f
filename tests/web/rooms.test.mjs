// Rooms in the page against `velkin-server -demo`: the "Join a room" dialog and its directory,
// invitations, each room's alert level in Settings → Alerts, forgetting a saved room and the
// room header's tools. The demo's accounts are offline, so the routes that ask the server
// (services, list, info, topic, invite, nick) are stood in by the test, which records every
// request and can hand one to the real engine for its refusal; joining, alert levels and
// forgetting are the engine's own and survive a reload.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, test } from 'node:test';

import { openStream } from './lib/engine.mjs';
import { browserSuite, data, waitSettled } from './lib/suite.mjs';
import { matchesReference } from './lib/reference.mjs';

const shots = process.env.VELKIN_SHOTS || join(tmpdir(), 'velkin-shots');
mkdirSync(shots, { recursive: true });

const web = browserSuite({ args: ['-demo'], env: { DEMO_NODIGEST: '1' } });

const SERVICE = 'conference.acme.example';
const OPS = `ops@${SERVICE}`;
const RANDOM = `random@${SERVICE}`;
const STOOD_IN = ['/api/rooms/services', '/api/rooms/list', '/api/rooms/info', '/api/rooms/topic', '/api/rooms/invite', '/api/rooms/nick', '/api/rooms/notify'];

// Stands in for the room routes that need a server. `answers[path]` is a route's answer (a
// function of the body, or a value); `failNext[path]` makes its next request fail with that
// text; `real` lists the routes handed to the engine.
async function standIn(page) {
  const st = { calls: [], answers: {}, failNext: {}, real: new Set(['/api/rooms/notify']) };
  for (const path of STOOD_IN) {
    await page.route((u) => u.pathname === path, (route) => {
      const body = route.request().postDataJSON();
      st.calls.push({ path, body });
      if (st.failNext[path]) {
        const error = st.failNext[path];
        delete st.failNext[path];
        return route.fulfill({ status: 400, json: { error } });
      }
      if (st.real.has(path)) return route.continue();
      const a = st.answers[path];
      return route.fulfill({ json: typeof a === 'function' ? a(body) : (a ?? { ok: true }) });
    });
  }
  return st;
}

async function roomsPage({ scheme = 'light' } = {}) {
  let st;
  const { page, context, seen } = await web.open('/', {
    waitUntil: 'load', contextOptions: { colorScheme: scheme },
    prepare: async (p) => { st = await standIn(p); },
  });
  await waitSettled(page);
  return { page, context, seen, st };
}

const dialog = (page, name) => page.locator(`[data-dialog="${name}"]`);
const callsTo = (st, path) => st.calls.filter((c) => c.path === path).map((c) => c.body);
const toastText = (page) => data(page, (d) => d.toasts.map((t) => t.text));
const settle = (page) => page.evaluate(() => new Promise((r) => setTimeout(r, 50)).then(() => new Promise((r) => requestAnimationFrame(r))));
// The saved rooms of each account as the engine keeps them (address, nickname, alert level),
// from the snapshot a new event stream starts with.
const savedRooms = async () => {
  const { req, first } = await openStream(web.base);
  req.destroy();
  const snap = JSON.parse(first.slice(first.indexOf('data: ') + 6)).data;
  return Object.fromEntries(snap.accounts.map((a) => [a.id, (a.rooms || []).map((r) => [r.jid, r.nick, r.notify])]));
};
// Waits up to 5 s for `ok()` to hold (the engine keeps a change once its answer is in).
async function eventually(ok) {
  for (let i = 0; i < 50 && !(await ok()); i++) await new Promise((r) => setTimeout(r, 100));
  assert.ok(await ok());
}

// Puts the engine back to the demo's two rooms: what other tests joined is forgotten and closed.
async function demoRoomsOnly() {
  const { req, first } = await openStream(web.base);
  req.destroy();
  const snap = JSON.parse(first.slice(first.indexOf('data: ') + 6)).data;
  const post = (path, body) => fetch(web.base + path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
  for (const a of snap.accounts) {
    for (const r of a.rooms || []) if (r.jid !== OPS && r.jid !== RANDOM) await post('/api/rooms/forget', { account: a.id, jid: r.jid });
  }
  for (const r of snap.state) {
    for (const c of r.convs || []) if (c.kind === 'muc' && c.jid !== OPS) await post('/api/chat/close', { account: r.id, jid: c.jid });
  }
}
const until = async (page, fn, arg) => page.waitForFunction(([src, a]) => eval(`(${src})`)(window.Alpine.$data(document.body), a), [fn.toString(), arg]);

// A directory of `n` rooms named room-000 …, every seventh password-protected and every
// fifth members-only; the info route answers for the rooms asked.
function directory(n, service = SERVICE) {
  const rooms = Array.from({ length: n }, (_, i) => {
    const name = 'room-' + String(i).padStart(3, '0');
    return { jid: `${name}@${service}`, name };
  });
  const info = (body) => body.jids.map((jid) => {
    const i = Number(jid.slice(5, 8));
    return { jid, name: jid.split('@')[0], known: true, passwordProtected: i % 7 === 0, membersOnly: i % 5 === 0, moderated: false,
      persistent: true, occupants: i, description: i === 1 ? 'The first <b>room</b>' : '' };
  });
  return { rooms, info };
}

describe('the Join dialog', () => {
  test('each entry point opens it on the first account, with its nickname, saving on and the directory closed', async () => {
    const { page, context, seen } = await roomsPage();
    const entries = [
      { name: 'sidebar footer', open: () => page.locator('[data-contacts] [data-join-room]').click() },
      { name: 'rail', open: async () => { await data(page, (d) => d.toggleRail()); await page.locator('[data-rail] [data-join-room]').click(); } },
      { name: 'address fragment', open: () => page.evaluate(() => { window.location.hash = '!joinroom'; }) },
    ];
    for (const e of entries) {
      await data(page, (d) => { d.closeModal(); if (d.rail) d.toggleRail(); });
      await e.open();
      const dlg = dialog(page, 'join');
      await dlg.waitFor({ state: 'visible' });
      assert.deepEqual(await data(page, (d) => ({ f: { ...d.form }, open: d.rb.open })),
        { f: { account: 'work', jid: '', nick: 'jordan', password: '', save: true, needsPassword: false, busy: false, err: '' }, open: false }, e.name);
      assert.equal(await dlg.locator('[data-join-nick]').getAttribute('placeholder'), 'defaults to your account name');
      assert.equal(await dlg.locator('[data-join-password-note]').innerText(), '(if protected)');
      assert.equal(await dlg.locator('[data-join-go]').isDisabled(), true, 'Join waits for an address');
      assert.ok(await dlg.locator('[data-join-save]').isChecked());
    }
    // another account: the nickname still the default follows it; a typed one stays
    await dialog(page, 'join').locator('[data-join-account]').selectOption('home');
    assert.equal(await data(page, (d) => d.form.nick), '');
    await dialog(page, 'join').locator('[data-join-nick]').fill('jo');
    await dialog(page, 'join').locator('[data-join-account]').selectOption('work');
    assert.equal(await data(page, (d) => d.form.nick), 'jo');
    assert.deepEqual(seen.problems, []);
    await context.close();
  });

  test('joining: the address trimmed and in lower case, saved for the next start, the room selected; a refusal keeps the dialog', async () => {
    const { page, context, seen } = await roomsPage();
    await page.locator('[data-contacts] [data-join-room]').click();
    const dlg = dialog(page, 'join');
    // the engine's own refusal
    await dlg.locator('[data-join-jid]').fill('no-at-sign');
    await dlg.locator('[data-join-go]').click();
    await dlg.locator('[data-join-error]').waitFor();
    assert.equal(await dlg.locator('[data-join-error]').innerText(), 'room address must look like user@example.com');
    assert.equal(await dlg.locator('[data-join-jid]').inputValue(), 'no-at-sign');
    assert.ok(await dlg.isVisible());

    await dlg.locator('[data-join-jid]').fill('  Team@Conference.ACME.example ');
    await dlg.locator('[data-join-nick]').fill('jo');
    await dlg.locator('[data-join-password]').fill('sesame');
    await dlg.locator('[data-join-jid]').press('Enter');
    await dlg.waitFor({ state: 'hidden' });
    const team = `team@${SERVICE}`;
    await until(page, (d, j) => d.active && d.active.jid === j && !!d.conv('work', j), team);
    const joins = seen.calls.filter((c) => c.path === '/api/rooms/join').map((c) => c.body);
    assert.deepEqual(joins.at(-1), { account: 'work', jid: team, nick: 'jo', password: 'sesame', save: true });
    assert.deepEqual((await savedRooms()).work.find((r) => r[0] === team), [team, 'jo', 'mentions']);

    // after a reload the room is a saved row of the list
    await page.reload({ waitUntil: 'load' });
    await waitSettled(page);
    await page.locator(`[data-ckey="work|${team}"]`).waitFor();
    // without saving: joined, and not saved
    await page.locator('[data-contacts] [data-join-room]').click();
    await dlg.locator('[data-join-jid]').fill(`lobby@${SERVICE}`);
    await dlg.locator('[data-join-save]').uncheck();
    await dlg.locator('[data-join-go]').click();
    await dlg.waitFor({ state: 'hidden' });
    assert.equal((await savedRooms()).work.some((r) => r[0] === `lobby@${SERVICE}`), false);
    assert.deepEqual(seen.problems, []);
    await context.close();
  });
});

describe('the directory', () => {
  test('250 rooms: 100 shown with the note, infos asked 40 at a time in three passes, then for the filter', async () => {
    const { page, context, seen, st } = await roomsPage();
    const { rooms, info } = directory(250);
    st.answers['/api/rooms/services'] = [{ jid: SERVICE, name: 'Chatrooms' }];
    st.answers['/api/rooms/list'] = rooms;
    st.answers['/api/rooms/info'] = info;
    await page.locator('[data-contacts] [data-join-room]').click();
    const dlg = dialog(page, 'join');
    await dlg.locator('[data-browse-rooms]').click();
    await until(page, (d) => d.rb.open && !d.rb.infoLoading && Object.keys(d.rb.infos).length === 100);
    assert.equal(await dlg.locator('[data-browse-rooms]').innerText(), 'Hide room list');
    assert.equal(await dlg.locator('[data-dir-service]').isVisible(), false, 'one service: no choice');
    assert.deepEqual(callsTo(st, '/api/rooms/services'), [{ account: 'work' }]);
    assert.deepEqual(callsTo(st, '/api/rooms/list'), [{ account: 'work', service: SERVICE }]);
    const asked = callsTo(st, '/api/rooms/info');
    assert.deepEqual(asked.map((b) => b.jids.length), [40, 40, 20]);
    assert.deepEqual(asked.flatMap((b) => b.jids), rooms.slice(0, 100).map((r) => r.jid), 'the shown rooms, in order, once');
    assert.equal(await dlg.locator('[data-dir-room]').count(), 100);
    assert.equal(await dlg.locator('[data-dir-note]').innerText(), 'Showing 100 of 250 rooms. Type to filter.');

    // badges: password, members and people; the description as text; the joined room
    const row = (jid) => dlg.locator(`[data-dir-room][data-jid="${jid}"]`);
    const badges = (jid) => row(jid).locator('[data-badge]:visible').evaluateAll((els) => els.map((e) => [e.dataset.badge, e.textContent.trim(), e.title]));
    assert.deepEqual(await badges(`room-035@${SERVICE}`), [
      ['password', 'Password', 'Needs a password'], ['members', 'Members', 'Members only: you may need an invitation'], ['people', '35', 'People in the room']]);
    assert.deepEqual(await badges(`room-002@${SERVICE}`), [['people', '2', 'People in the room']]);
    assert.equal(await row(`room-001@${SERVICE}`).innerText().then((t) => t.includes('The first <b>room</b>')), true);

    // the filter: the note goes, and 400 ms after the typing stops the new rooms are asked for
    await dlg.locator('[data-dir-filter]').fill('room-2');
    await until(page, (d, j) => !!d.rb.infos[j], `room-249@${SERVICE}`);
    const later = callsTo(st, '/api/rooms/info').slice(3);
    assert.deepEqual(later.flatMap((b) => b.jids), rooms.slice(200, 250).map((r) => r.jid));
    assert.equal(await dlg.locator('[data-dir-room]').count(), 50);
    assert.equal(await dlg.locator('[data-dir-note]').isVisible(), false);
    await dlg.locator('[data-dir-filter]').fill('nothing like it');
    await dlg.locator('[data-dir-empty]').waitFor();
    assert.equal(await dlg.locator('[data-dir-empty]').innerText(), 'No rooms match.');
    assert.deepEqual(seen.problems, []);
    await context.close();
  });

  test('two services, a failed info request, picking and typing a protected room, and what the panel says when it fails', async () => {
    const { page, context, seen, st } = await roomsPage();
    const other = 'rooms.acme.example';
    const first = directory(3);
    const second = directory(2, other);
    st.answers['/api/rooms/services'] = [{ jid: SERVICE, name: 'Chatrooms' }, { jid: other, name: '' }];
    st.answers['/api/rooms/list'] = (b) => (b.service === other ? second.rooms : [...first.rooms, { jid: OPS, name: 'ops' }]);
    st.answers['/api/rooms/info'] = (b) => first.info({ jids: b.jids.filter((j) => j !== OPS) });
    await page.locator('[data-contacts] [data-join-room]').click();
    const dlg = dialog(page, 'join');
    await dlg.locator('[data-browse-rooms]').click();
    await until(page, (d) => Object.keys(d.rb.infos).length === 4);
    assert.deepEqual(await dlg.locator('[data-dir-service] option').allInnerTexts(), ['Chatrooms (conference.acme.example)', 'rooms.acme.example']);
    // the room already joined is marked; the one the info answer left out has none, and is not asked again
    const opsRow = dlg.locator(`[data-dir-room][data-jid="${OPS}"]`);
    assert.deepEqual(await opsRow.locator('[data-badge]:visible').allInnerTexts(), ['Joined']);
    assert.deepEqual(await data(page, (d, j) => d.rb.infos[j], OPS), { jid: OPS, error: 'no answer' });

    // picking a protected room: amber label, the focus on the password; an open one: on the nickname
    await dlg.locator(`[data-dir-room][data-jid="room-000@${SERVICE}"]`).click();
    const note = dlg.locator('[data-join-password-note]');
    assert.equal(await note.innerText(), '(required: this room is password-protected)');
    assert.match(await note.getAttribute('class'), /amber/);
    const focused = (attr) => until(page, (d, a) => document.activeElement.hasAttribute(a), attr);
    await focused('data-join-password');
    assert.match(await dlg.locator(`[data-dir-room][data-jid="room-000@${SERVICE}"]`).getAttribute('class'), /ring-indigo/, 'the picked row is marked');
    await dlg.locator(`[data-dir-room][data-jid="room-001@${SERVICE}"]`).click();
    assert.equal(await note.innerText(), '(if protected)');
    await focused('data-join-nick');
    // typed by hand, in capitals: the directory still knows it
    await dlg.locator('[data-join-jid]').fill(' ROOM-000@conference.acme.example');
    assert.equal(await note.innerText(), '(required: this room is password-protected)');

    // the other service lists its own rooms; its info request fails: "no answer" for each, asked once
    st.failNext['/api/rooms/info'] = 'remote server timeout';
    await dlg.locator('[data-dir-service]').selectOption(other);
    await until(page, (d) => Object.keys(d.rb.infos).length === 2);
    assert.deepEqual(callsTo(st, '/api/rooms/list').at(-1), { account: 'work', service: other });
    assert.deepEqual(await dlg.locator('[data-dir-room]').evaluateAll((els) => els.map((e) => e.dataset.jid)), second.rooms.map((r) => r.jid));
    assert.deepEqual(await data(page, (d) => Object.values(d.rb.infos).map((i) => i.error)), ['no answer', 'no answer']);
    const infoCalls = callsTo(st, '/api/rooms/info').length;
    await dlg.locator('[data-dir-filter]').fill('room');
    await page.waitForTimeout(600);
    assert.equal(callsTo(st, '/api/rooms/info').length, infoCalls);

    // changing the account closes the directory; no service, or a failure, is said in the panel
    await dlg.locator('[data-join-account]').selectOption('home');
    assert.equal(await data(page, (d) => d.rb.open), false);
    const failures = [
      { name: 'no service', set: () => { st.answers['/api/rooms/services'] = []; }, text: 'No chat-room service was found on this server.' },
      { name: 'services refused', set: () => { st.failNext['/api/rooms/services'] = 'connect this account first'; }, text: 'connect this account first' },
      { name: 'list refused', set: () => { st.answers['/api/rooms/services'] = [{ jid: SERVICE }]; st.failNext['/api/rooms/list'] = 'that isn\'t a chat-room service on your server'; }, text: 'that isn\'t a chat-room service on your server' },
    ];
    for (const f of failures) {
      f.set();
      await data(page, (d) => d.closeDirectory());
      await dlg.locator('[data-browse-rooms]').click();
      await dlg.locator('[data-dir-error]').waitFor();
      assert.equal(await dlg.locator('[data-dir-error]').innerText(), f.text, f.name);
      assert.ok(await dlg.isVisible(), f.name);
    }
    assert.deepEqual(seen.problems, []);
    await context.close();
  });

  // The reference picture, and for a person to look at: the Rooms card of Settings → Alerts
  // and the topic dialog in the same scheme.
  for (const scheme of ['light', 'dark']) {
    test(`the dialog with the directory in ${scheme} matches its reference picture`, async () => {
      await demoRoomsOnly();
      const { page, context, st } = await roomsPage({ scheme });
      const { rooms, info } = directory(4);
      st.answers['/api/rooms/services'] = [{ jid: SERVICE, name: 'Chatrooms' }, { jid: 'rooms.acme.example', name: 'More rooms' }];
      st.answers['/api/rooms/list'] = [...rooms, { jid: OPS, name: 'ops' }];
      st.answers['/api/rooms/info'] = (b) => info({ jids: b.jids.filter((j) => j !== OPS) }).concat(b.jids.includes(OPS)
        ? [{ jid: OPS, name: 'ops', known: true, occupants: 5, description: 'Ops room — on-call: Bob' }] : []);
      await data(page, (d, s) => { d.settings.theme = s; }, scheme);
      await page.locator('[data-contacts] [data-join-room]').click();
      const dlg = dialog(page, 'join');
      await dlg.locator('[data-browse-rooms]').click();
      await until(page, (d) => Object.keys(d.rb.infos).length === 5);
      await dlg.locator(`[data-dir-room][data-jid="room-000@${SERVICE}"]`).click();
      await page.mouse.move(1270, 790);
      await settle(page);
      const picture = await dlg.screenshot();
      await matchesReference(page, picture, `join-directory-${scheme}`);

      await data(page, (d) => { d.closeModal(); d.openSettings('alerts'); });
      const card = page.locator('[data-settings-rooms]');
      await card.scrollIntoViewIfNeeded();
      await settle(page);
      await card.screenshot({ path: join(shots, `settings-alerts-rooms-${scheme}.png`) });
      await data(page, (d, j) => { d.closeModal(); d.select('work', j); d.openRoomTool('topic'); }, OPS);
      await dialog(page, 'room-tool').waitFor({ state: 'visible' });
      await settle(page);
      await page.screenshot({ path: join(shots, `room-topic-${scheme}.png`) });
      await context.close();
    });
  }
});

describe('invitations', () => {
  test('one box per account and room; Join joins without saving and with its password, Dismiss only removes it', async () => {
    const { page, context, seen } = await roomsPage();
    const vault = `vault@${SERVICE}`;
    await data(page, (d, r) => {
      d.handle('invite', { account: 'work', room: r, from: 'bob@acme.example', reason: 'the <b>plans</b>', password: 'open sesame' });
      d.handle('invite', { account: 'work', room: r, from: 'bob@acme.example', reason: 'again', password: '' });
      d.handle('invite', { account: 'home', room: 'kitchen@rooms.home.example', from: 'mom@home.example', reason: '', password: '' });
    }, vault);
    const boxes = page.locator('[data-contacts] [data-invite-join]');
    assert.equal(await boxes.count(), 2);
    // (the reason's x-show applies on the framework's next tick, after the boxes are made)
    await page.evaluate(() => new Promise((r) => window.Alpine.nextTick(r)));
    const texts = await page.locator('[data-contacts] [data-invite-join]').evaluateAll((els) => els.map((e) => e.closest('.rounded-lg').firstElementChild.innerText.replace(/\s+/g, ' ').trim()));
    assert.deepEqual(texts, ['bob@acme.example invited you to vault: the <b>plans</b>', 'mom@home.example invited you to kitchen']);
    const before = await savedRooms();

    await boxes.first().click();
    await until(page, (d, j) => d.active && d.active.jid === j, vault);
    assert.equal(await boxes.count(), 1);
    assert.deepEqual(seen.calls.filter((c) => c.path === '/api/rooms/join').map((c) => c.body),
      [{ account: 'work', jid: vault, nick: '', password: 'open sesame', save: false }]);
    assert.deepEqual(await savedRooms(), before, 'an accepted invitation saves no room');

    await page.locator('[data-contacts] [data-invite-dismiss]').click();
    assert.equal(await boxes.count(), 0);
    assert.equal(seen.calls.filter((c) => c.path === '/api/rooms/join').length, 1);
    assert.deepEqual(seen.problems, []);
    await context.close();
  });
});

describe('alert levels and forgetting', () => {
  test('Settings → Alerts lists every room by name; a level applies at once without Save and survives a reload; a refusal puts it back', async () => {
    await demoRoomsOnly();
    const { page, context, seen, st } = await roomsPage();
    await data(page, (d) => d.openSettings('alerts'));
    const card = page.locator('[data-settings-rooms]');
    const rows = () => card.locator('[data-room-alert]').evaluateAll((els) => els.map((e) => [e.dataset.key, e.querySelector('span').textContent.replace(/\s+/g, ' ').trim(), e.querySelector('select').value]));
    assert.deepEqual(await rows(), [[`work|${OPS}`, 'ops Work', 'mentions'], [`work|${RANDOM}`, 'random Work', 'none']]);
    assert.deepEqual(await card.locator('select').first().locator('option').allInnerTexts(), ['Alert on mentions', 'Alert on everything', 'Muted']);

    await card.locator(`[data-key="work|${RANDOM}"] select`).selectOption('all');
    assert.equal(await data(page, (d, j) => d.acct('work').rooms.find((r) => r.jid === j).notify, RANDOM), 'all', 'the page at once');
    assert.deepEqual(callsTo(st, '/api/rooms/notify'), [{ account: 'work', jid: RANDOM, notify: 'all' }]);
    assert.equal(seen.calls.some((c) => c.path === '/api/settings' && c.method === 'PUT'), false, 'no Save');
    await card.locator(`[data-key="work|${OPS}"] select`).selectOption('none');
    await until(page, (d, j) => d.conv('work', j).notify === 'none', OPS);
    await eventually(async () => JSON.stringify((await savedRooms()).work.map((r) => r[2])) === '["none","all"]');

    // refused: the level goes back, with the engine's text
    st.failNext['/api/rooms/notify'] = 'invalid level';
    await card.locator(`[data-key="work|${OPS}"] select`).selectOption('all');
    await until(page, (d) => d.toasts.some((t) => t.text === 'invalid level'));
    assert.equal(await data(page, (d, j) => d.conv('work', j).notify, OPS), 'none');
    assert.equal(await card.locator(`[data-key="work|${OPS}"] select`).inputValue(), 'none');

    await page.reload({ waitUntil: 'load' });
    await waitSettled(page);
    await data(page, (d) => d.openSettings('alerts'));
    assert.deepEqual(await rows(), [[`work|${OPS}`, 'ops Work', 'none'], [`work|${RANDOM}`, 'random Work', 'all']]);

    // no rooms at all
    await data(page, (d) => {
      for (const a of d.accounts) a.rooms = [];
      for (const id in d.rt) for (const j in d.rt[id].convs) if (d.rt[id].convs[j].kind === 'muc') delete d.rt[id].convs[j];
    });
    await card.locator('[data-no-rooms]').waitFor();
    assert.equal(await card.locator('[data-no-rooms]').innerText(), "You haven't joined any rooms yet.");
    await page.screenshot({ path: join(shots, 'settings-alerts-no-rooms.png') });
    assert.deepEqual(seen.problems, []);
    await context.close();
  });

  test('"Forget room" drops a saved room that is not joined, in the page and the engine', async () => {
    await demoRoomsOnly();
    const { page, context, seen } = await roomsPage();
    const row = page.locator(`[data-ckey="work|${RANDOM}"]`);
    await row.click({ button: 'right' });
    await page.locator('[data-ctx-menu] [role="menuitem"]', { hasText: 'Forget room' }).click();
    await row.waitFor({ state: 'detached' });
    assert.deepEqual(seen.calls.filter((c) => c.path === '/api/rooms/forget').map((c) => c.body), [{ account: 'work', jid: RANDOM }]);
    assert.deepEqual((await savedRooms()).work.map((r) => r[0]), [OPS]);
    await page.reload({ waitUntil: 'load' });
    await waitSettled(page);
    await page.locator(`[data-ckey="work|${OPS}"]`).waitFor();
    assert.equal(await row.count(), 0);
    assert.deepEqual(seen.problems, []);
    await context.close();
  });
});

describe('the room tools', () => {
  test('each tool opens from the header, starts from the room, sends, and keeps text and refusal', async () => {
    const { page, context, seen, st } = await roomsPage();
    await data(page, (d, j) => d.select('work', j), OPS);
    await page.locator('[data-room-tools]').click();
    assert.deepEqual(await page.locator('[data-room-menu] [role="menuitem"]').allInnerTexts(), ['Change topic…', 'Invite someone…', 'Change my nickname…']);
    await page.keyboard.press('Escape');
    await page.locator('[data-room-menu]').waitFor({ state: 'hidden' });

    const tools = [
      { label: 'Change topic…', tool: 'topic', title: 'Change topic', go: 'Save', start: 'Ops room — on-call: Bob. Runbook: https://wiki.acme.example/runbooks/ops',
        edit: async (dlg) => { await dlg.locator('[data-room-field]').fill('Q3 plans'); }, route: '/api/rooms/topic',
        body: { account: 'work', jid: OPS, text: 'Q3 plans' }, ok: 'Topic sent', limit: 1000 },
      { label: 'Invite someone…', tool: 'invite', title: 'Invite to this room', go: 'Send invitation', start: '',
        edit: async (dlg) => {
          assert.equal(await dlg.locator('[data-room-go]').isDisabled(), true, 'no person, no invitation');
          await dlg.locator('[data-invite-who]').fill('CAR');
          assert.deepEqual(await dlg.locator('[data-invite-choice]').allInnerTexts(), ['Carol Diaz\ncarol@acme.example']);
          await dlg.locator('[data-invite-choice]').click();
          await until(page, () => document.activeElement.hasAttribute('data-invite-reason'));
          assert.equal(await dlg.locator('[data-invite-choice]').count(), 0);
          await dlg.locator('[data-invite-reason]').fill('come along');
        },
        route: '/api/rooms/invite', body: { account: 'work', jid: OPS, text: 'come along', who: 'carol@acme.example' }, ok: 'Invitation sent', limit: 200 },
      { label: 'Change my nickname…', tool: 'nick', title: 'Change nickname', go: 'Change', start: 'jordan',
        edit: async (dlg) => {
          await dlg.locator('[data-room-field]').fill('  ');
          assert.equal(await dlg.locator('[data-room-go]').isDisabled(), true, 'blank');
          await dlg.locator('[data-room-field]').fill('jo');
        },
        route: '/api/rooms/nick', body: { account: 'work', jid: OPS, text: 'jo' }, ok: 'Nickname changed', limit: 100 },
    ];
    for (const t of tools) {
      // the engine's refusal first (the demo's account is offline), then the stood-in success
      st.real.add(t.route);
      await page.locator('[data-room-tools]').click();
      await page.locator('[data-room-menu] [role="menuitem"]', { hasText: t.label }).click();
      const dlg = page.locator(`[data-dialog="room-tool"][data-tool="${t.tool}"]`);
      await dlg.waitFor({ state: 'visible' });
      assert.deepEqual([await dlg.locator('h2').innerText(), await dlg.locator('[data-room-go]').innerText()], [t.title, t.go]);
      assert.equal(await page.locator('[data-room-menu]').isVisible(), false, 'the menu closes');
      const field = t.tool === 'invite' ? dlg.locator('[data-invite-reason]') : dlg.locator('[data-room-field]');
      assert.equal(await field.inputValue(), t.start, t.label);
      assert.equal(await field.getAttribute('maxlength'), String(t.limit), t.label);
      await t.edit(dlg);
      // Enter sends, from the topic too
      await field.press('Enter');
      await dlg.locator('[data-room-error]').waitFor();
      assert.equal(await dlg.locator('[data-room-error]').innerText(), 'account is not connected', t.label);
      assert.deepEqual(callsTo(st, t.route).at(-1), t.body, t.label);
      assert.ok(await dlg.isVisible(), t.label);
      st.real.delete(t.route);
      await dlg.locator('[data-room-go]').click();
      await dlg.waitFor({ state: 'hidden' });
      assert.deepEqual(callsTo(st, t.route).at(-1), t.body, t.label);
      assert.ok((await toastText(page)).includes(t.ok), t.label);
    }
    // a list that matches more than six contacts offers six
    await page.locator('[data-room-tools]').click();
    await page.locator('[data-room-menu] [role="menuitem"]', { hasText: 'Invite someone…' }).click();
    await data(page, (d) => { d.rt.work.contacts = Array.from({ length: 9 }, (_, i) => ({ jid: `p${i}@acme.example`, name: `Person ${i}`, show: 'available' })); });
    await dialog(page, 'room-tool').locator('[data-invite-who]').fill('person');
    assert.equal(await dialog(page, 'room-tool').locator('[data-invite-choice]').count(), 6);
    await page.screenshot({ path: join(shots, 'room-invite.png') });
    assert.deepEqual(seen.problems, []);
    await context.close();
  });
});
