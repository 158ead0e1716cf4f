// The conversation view over the demo's own chats: the sample chat as the engine seeds it, the
// room's occupant list and where a click on someone leads, folded runs of automated lines, the
// marks on rows, forgetting a message, pins, and the window that keeps the reader's place.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { waitReady } from './lib/browser.mjs';
import { browserSuite } from './lib/suite.mjs';

const web = browserSuite({ args: ['-demo'], env: { DEMO_NODIGEST: '1' } });

const ALICE = 'alice@acme.example';
const OPS = 'ops@conference.acme.example';

async function open(jid, { prepare } = {}) {
  const { page, context, seen } = await web.open('/');
  const dialogs = [];
  page.on('dialog', (d) => { dialogs.push(d.message()); d.accept(); });
  await waitReady(page);
  if (prepare) await prepare(page);
  await page.evaluate((j) => window.Alpine.$data(document.body).select('work', j), jid);
  await page.locator('[data-rows] .mrow').first().waitFor();
  return { page, context, seen, dialogs };
}

// Replaces the open conversation's messages, as a snapshot from the engine would.
const setMsgs = (page, jid, msgs) => page.evaluate(([j, m]) => {
  const d = window.Alpine.$data(document.body);
  d.rt.work.convs[j].msgs = m;
}, [jid, msgs]);

const rowWith = (page, text) => page.locator('.mrow', { hasText: text });
const base = Date.UTC(2026, 11, 20, 10, 0, 0);
const at = (s) => new Date(base + s * 1000).toISOString();
const line = (uid, s, extra = {}) => ({ uid, id: uid, from: 'Alice Chen', fromJid: ALICE + '/pc', body: 'line ' + uid, ts: at(s), out: false, ...extra });

describe('the demo chat', () => {
  test('renders every formatting case the engine seeds, and nothing it carries runs', async () => {
    const { page, context, seen, dialogs } = await open(ALICE);
    const comment = rowWith(page, '# this is a comment, not a heading');
    assert.equal(await comment.locator('h1').count(), 0, 'a lone comment line stays text');

    const md = rowWith(page, 'Release notes').locator('.md');
    assert.equal(await md.locator('h2').innerText(), 'Release notes');
    assert.equal(await md.locator('li').count(), 3);
    assert.equal(await md.locator('img, script').count(), 0, 'no picture and no script from Markdown');
    assert.equal(await md.locator('a').getAttribute('href'), 'https://docs.acme.example/releases/2.4');

    const labels = await page.locator('.cb-label').allInnerTexts();
    for (const want of ['go', 'python', 'json · auto-detected', 'python · auto-detected', 'csv · 2 rows',
      'csv · 2 rows · auto-detected', 'javascript · auto-detected', 'diff · auto-detected', 'text']) {
      assert.ok(labels.includes(want), `a code box labelled "${want}" (have ${labels.join(', ')})`);
    }
    assert.match(await rowWith(page, '"roles"').locator('pre').innerText(), /^\{\n {2}"user": "jordan",/);

    const green = rowWith(page, 'Deploy is green. Shipping at 3.');
    const reactions = (await green.locator('[data-reactions] button').allInnerTexts()).map((t) => t.replace(/\s+/g, ' ').trim()).sort();
    assert.deepEqual(reactions, ['🎉 1', '👍 2']);
    assert.equal(await rowWith(page, 'Sounds good, thanks for the update.').first().locator('[data-edited]').isVisible(), true);
    const reply = rowWith(page, "Yes, I'll do it after standup.");
    assert.equal((await reply.locator('[data-quote]').innerText()).trim(), 'Me: Sounds good, thanks for the update.');
    assert.equal(await page.locator('[data-deleted]:visible').innerText(), 'This message was deleted');

    // the demo's saved message and its reminder, which has fired
    assert.equal(await green.locator('[data-star-mark]').getAttribute('title'), 'Starred');
    assert.match(await green.getAttribute('class'), /\bstarred-row\b/);
    assert.match(await rowWith(page, 'Just kicked it off').getAttribute('class'), /\bmout\b/);
    assert.match(await comment.getAttribute('class'), /\bmin\b/);
    assert.equal(await reply.locator('[data-reminder-mark]').getAttribute('title'), 'Reminder is waiting');
    // the marks follow the saved lists the engine sends again, with the records of other chats
    // beside this one's
    const stars = await page.evaluate(() => JSON.parse(JSON.stringify(window.Alpine.$data(document.body).settings.stars)));
    await page.evaluate(() => { const d = window.Alpine.$data(document.body); d.settings = { ...d.settings, stars: [] }; });
    await green.locator('[data-star-mark]').waitFor({ state: 'detached' });
    assert.doesNotMatch(await green.getAttribute('class'), /\bstarred-row\b/);
    await page.evaluate((s) => {
      const d = window.Alpine.$data(document.body);
      const elsewhere = s.map((r) => ({ ...r, jid: 'nobody@acme.example' }));
      d.settings = { ...d.settings, stars: [...elsewhere, ...s] };
    }, stars);
    await green.locator('[data-star-mark]').waitFor();
    assert.match(await green.getAttribute('class'), /\bstarred-row\b/);
    await reply.hover();
    assert.equal(await reply.locator('[data-marks]').isVisible(), false, 'the marks give way to the toolbar');
    assert.equal(await reply.locator('[data-toolbar] [title="Remind me about this"]').isVisible(), true);

    // pictures the demo sends, where the demo has them stored: each shows as a picture card
    const pictures = await page.evaluate((j) => window.Alpine.$data(document.body).rt.work.convs[j].msgs
      .filter((m) => /^https?:\/\/\S+\.(png|jpe?g)$|\/f\/(local|[0-9a-f]{16})\//.test(m.body)).map((m) => m.uid), ALICE);
    for (const uid of pictures) assert.equal(await page.locator(`.mrow[data-uid="${uid}"] .pic-card`).count(), 1, uid);

    assert.equal(await page.locator('[data-subtitle]').innerText(), 'Available — Reviewing PRs');
    // time stamps: today only the time, yesterday named, another year with its year
    const stamps = await page.evaluate(() => {
      const d = window.Alpine.$data(document.body);
      const now = new Date();
      const at = (days, hour) => new Date(now.getFullYear(), now.getMonth(), now.getDate() - days, hour, 5).toISOString();
      return [d.stamp(at(0, 0)), d.stamp(at(1, 9)), d.stamp(new Date(2019, 2, 4, 14, 30).toISOString())];
    });
    assert.deepEqual(stamps, ['12:05 AM', 'Yesterday 9:05 AM', 'Mon, Mar 4, 2019 2:30 PM']);
    assert.deepEqual(dialogs, [], 'no alert from a message');
    assert.deepEqual(seen.problems, []);
    assert.deepEqual(context.outside, []);
    await context.close();
  });
});

describe('the room', () => {
  test('lists moderators and participants; a click opens the person behind the nickname', async () => {
    const { page, context, seen } = await open(OPS);
    assert.deepEqual(await page.locator('[data-group="Moderators"] [data-nick]').evaluateAll((els) => els.map((e) => e.dataset.nick)), ['alice']);
    assert.deepEqual(await page.locator('[data-group="Participants"] [data-nick]').evaluateAll((els) => els.map((e) => e.dataset.nick)), ['bob', 'carol', 'jordan', 'pagerbot']);
    assert.match(await page.locator('[data-group="Moderators"] [data-group-head]').textContent(), /^Moderators — 1$/);
    assert.match(await page.locator('[data-group="Participants"] [data-group-head]').textContent(), /^Participants — 4$/);
    assert.equal(await page.locator('[data-nick="jordan"]').getAttribute('title'), 'You');
    assert.equal(await page.locator('[data-subtitle]').innerText(), 'Ops room — on-call: Bob. Runbook: https://wiki.acme.example/runbooks/ops');

    // one's own nick leads nowhere
    await page.locator('[data-nick="jordan"]').click();
    await page.waitForTimeout(200);
    assert.equal(seen.calls.filter((c) => c.path === '/api/chat/open').length, 0);
    assert.equal(await page.evaluate(() => window.Alpine.$data(document.body).active.jid), OPS);

    // bob is a contact by the local part of his address
    await page.locator('[data-nick="bob"]').click();
    await page.waitForFunction(() => window.Alpine.$data(document.body).active.jid === 'bob@acme.example');
    assert.deepEqual(seen.calls.find((c) => c.path === '/api/chat/open').body, { account: 'work', jid: 'bob@acme.example' });

    // someone no account knows: by the address the room reveals, else through the room
    for (const [o, toast, jid] of [
      [{ nick: 'zed', role: 'participant', jid: 'Zed@Else.example/laptop' }, "zed isn't in your contacts — chatting by address", 'zed@else.example'],
      [{ nick: 'ghost', role: 'participant', jid: '' }, "ghost isn't in your contacts — opening a private message through the room", OPS + '/ghost'],
    ]) {
      await page.evaluate(([j, occ]) => {
        const d = window.Alpine.$data(document.body);
        d.select('work', j);
        return d.openOccupant(occ);
      }, [OPS, o]);
      await page.locator('[data-toast]', { hasText: toast }).waitFor();
      assert.deepEqual(seen.calls.filter((c) => c.path === '/api/chat/open').pop().body, { account: 'work', jid });
    }
    assert.deepEqual(seen.problems, []);
    await context.close();
  });
});

describe('bubbles', () => {
  // Each drawn message body of the room: its sender, whether it is a bubble, its background as
  // the browser resolves it, and the background the sender's own tint resolves to.
  const bodies = (page) => page.evaluate(() => {
    const d = window.Alpine.$data(document.body);
    const probe = document.body.appendChild(document.createElement('div'));
    const resolve = (c) => { probe.style.backgroundColor = ''; probe.style.backgroundColor = c; return getComputedStyle(probe).backgroundColor; };
    const byUid = Object.fromEntries((d.cur().msgs || []).map((m) => [m.uid, m]));
    const out = [...document.querySelectorAll('[data-rows] .mrow[data-uid]')].map((row) => {
      const m = byUid[row.dataset.uid];
      const body = row.querySelector('[data-body]');
      if (!m || !body || m.color) return null;
      return { from: m.out ? '' : m.from, bubble: body.classList.contains('bubble'), bg: getComputedStyle(body).backgroundColor,
        tint: m.out ? '' : resolve(`hsl(${d.hue(m.from)}, 70%, 90%)`), accent: resolve('var(--color-indigo-600)') };
    }).filter(Boolean);
    probe.remove();
    return out;
  });
  const style = (page, s) => page.evaluate((x) => {
    const d = window.Alpine.$data(document.body);
    d.settings = { ...d.settings, ...x };
  }, s);

  test('with a colour per person each sender\'s bubbles take their own tint; without, one neutral; own bubbles the accent', async () => {
    const { page, context, seen } = await open(OPS);
    await style(page, { roomChatStyle: 'bubbles', roomChatColors: true });
    await page.locator('[data-rows] .mrow .bubble').first().waitFor();
    let got = await bodies(page);
    const theirs = got.filter((b) => b.from);
    const senders = [...new Set(theirs.map((b) => b.from))];
    assert.ok(senders.length >= 3, senders.join());
    assert.ok(got.every((b) => b.bubble), 'every body is a bubble');
    for (const b of theirs) assert.equal(b.bg, b.tint, `${b.from}'s bubble takes the sender's tint`);
    assert.ok(new Set(theirs.map((b) => b.bg)).size > 1, 'senders are told apart');
    for (const b of got.filter((x) => !x.from)) assert.equal(b.bg, b.accent, 'an own bubble is the accent');

    await style(page, { roomChatColors: false });
    await page.waitForFunction(() => !document.querySelector('[data-rows] .mrow [data-body][style*="background"]'));
    got = await bodies(page);
    assert.equal(new Set(got.filter((b) => b.from).map((b) => b.bg)).size, 1, 'one neutral for everyone else');

    await style(page, { roomChatStyle: '' });
    await page.waitForFunction(() => !document.querySelector('[data-rows] .mrow .bubble'));
    assert.deepEqual(seen.problems, []);
    await context.close();
  });
});

describe('automated lines', () => {
  const auto = (uid, s, device, extra = {}) => line(uid, s, { from: 'probe', fromJid: OPS + '/probe', device, body: device + ' up ' + uid, ...extra });

  test('four or more in a row fold into one summary row that opens and closes', async () => {
    const { page, context } = await open(OPS);
    await setMsgs(page, OPS, [
      line('h1', 0, { from: 'carol', fromJid: OPS + '/carol', body: 'before' }),
      auto('a1', 10, 'sw1'), auto('a2', 20, 'sw2'), auto('a3', 30, 'sw1', { color: 'red' }),
      line('h2', 40, { from: 'carol', fromJid: OPS + '/carol', body: 'between' }),
      auto('b1', 50, 'sw1'), auto('b2', 60, 'sw2'), auto('b3', 70, 'sw3'), auto('b4', 80, 'sw1', { body: 'sw1 down', color: 'red' }),
    ]);
    await page.locator('[data-burst]').waitFor();
    // three stay as they are; four become one row
    assert.equal(await page.locator('[data-burst]').count(), 1);
    assert.deepEqual(await page.locator('.mrow').evaluateAll((els) => els.map((e) => e.dataset.uid)), ['h1', 'a1', 'a2', 'a3', 'h2']);
    const burst = page.locator('[data-burst]');
    assert.match(await burst.locator('[data-burst-count]').innerText(), /^4 automated lines · 10:00 AM–10:01 AM$/);
    const chips = await burst.locator('[data-chip]').evaluateAll((els) => els.map((e) => [e.textContent, e.title, e.className.match(/tc-\w+/)[0]]));
    // one chip per device, at its first place, with the text and colour of its latest line
    assert.deepEqual(chips, [['sw1', 'sw1 down', 'tc-red'], ['sw2', 'sw2 up b2', 'tc-gray'], ['sw3', 'sw3 up b3', 'tc-gray']]);

    await burst.click();
    await page.locator('.mrow[data-uid="b4"]').waitFor();
    assert.equal(await page.locator('[data-burst]').getAttribute('data-open'), 'true');
    assert.deepEqual((await page.locator('.mrow').evaluateAll((els) => els.map((e) => e.dataset.uid))).slice(-4), ['b1', 'b2', 'b3', 'b4']);
    // an open run's rows each carry their own header (x-show brings a hidden one back on the
    // next frame)
    await page.locator('.mrow[data-uid="b2"] [data-head]').waitFor({ state: 'visible' });
    await page.locator('[data-burst]').click();
    await page.locator('.mrow[data-uid="b4"]').waitFor({ state: 'detached' });
    await context.close();
  });

  test('a folded run counts as one unit of the window; folding off counts every line; runs fold per day', async () => {
    const { page, context } = await open(OPS);
    const talk = Array.from({ length: 10 }, (_, i) => line('t' + i, i, { from: 'carol', fromJid: OPS + '/carol', body: 'talk ' + i }));
    const bots = Array.from({ length: 60 }, (_, i) => auto('x' + i, 100 + i, 'sw' + (i % 15)));
    await setMsgs(page, OPS, [...talk, ...bots]);
    await page.locator('[data-burst]').waitFor();
    assert.equal(await page.locator('.mrow[data-uid="t0"]').count(), 1, 'the conversation before sixty bot lines stays in the window');
    assert.match(await page.locator('[data-burst]').innerText(), /\+3 more/);
    assert.equal(await page.locator('[data-burst] [data-chip]').count(), 12);

    await page.evaluate(() => { const d = window.Alpine.$data(document.body); d.settings = { ...d.settings, collapseBursts: false }; });
    await page.locator('[data-burst]').waitFor({ state: 'detached' });
    assert.equal(await page.locator('.mrow').count(), 60, 'each automated line is a unit of its own');
    assert.equal(await page.locator('.mrow[data-uid="t0"]').count(), 0);

    await page.evaluate(() => { const d = window.Alpine.$data(document.body); d.settings = { ...d.settings, collapseBursts: true }; });
    const midnight = Date.UTC(2026, 11, 20, 23, 58, 0);
    const t = (s) => new Date(midnight + s * 1000).toISOString();
    await setMsgs(page, OPS, [
      line('c0', 0, { from: 'carol', fromJid: OPS + '/carol', body: 'night', ts: t(-60) }),
      ...[0, 20, 40, 60, 80].map((s, i) => ({ ...auto('n' + i, 0, 'sw1'), ts: t(s) })),
      ...[130, 150, 170].map((s, i) => ({ ...auto('m' + i, 0, 'sw1'), ts: t(s) })),
    ]);
    await page.locator('.mrow[data-uid="m2"]').waitFor();
    // five lines before midnight fold; the three after it do not
    assert.equal(await page.locator('[data-burst]').count(), 1);
    assert.match(await page.locator('[data-burst]').innerText(), /5 automated lines/);
    assert.deepEqual(await page.locator('.mrow').evaluateAll((els) => els.map((e) => e.dataset.uid)), ['c0', 'm0', 'm1', 'm2']);
    await context.close();
  });

  test('a feed that hides folds its repeats out of the chat until "show in chat"', async () => {
    const { page, context } = await open(OPS);
    // the demo's Pager feed hides pagerbot's repeats and keeps what was new
    const uids = await page.locator('.mrow').evaluateAll((els) => els.map((e) => e.innerText));
    assert.equal(uids.filter((t) => /checkout latency > [34]s/.test(t)).length, 0);
    assert.equal(uids.filter((t) => /checkout latency > 2s/.test(t)).length, 1);
    await page.evaluate((j) => { const d = window.Alpine.$data(document.body); d.showAuto = { ...d.showAuto, ['work|' + j]: true }; }, OPS);
    // shown again, pagerbot's four lines in a row make a run of their own
    const burst = page.locator('[data-burst]');
    await burst.waitFor();
    assert.match(await burst.innerText(), /pagerbot\s+4 automated lines/);
    await burst.click();
    await rowWith(page, 'checkout latency > 4s').waitFor();
    await context.close();
  });
});

describe('link cards', () => {
  test('bot messages and feed lines ask for no card; a person\'s line does', async () => {
    const { page, context, seen } = await open(OPS, {
      prepare: (p) => p.route('**/api/link/preview', (route) => route.fulfill({ status: 400, json: { error: 'no preview' } })),
    });
    const recent = (s) => new Date(Date.now() - s * 1000).toISOString();
    await page.evaluate(() => {
      const d = window.Alpine.$data(document.body);
      d.settings = { ...d.settings, links: { enabled: true, size: 'small', skip: [] }, bots: ['ops@conference.acme.example/ci'] };
    });
    await setMsgs(page, OPS, [
      line('k1', 0, { from: 'ci', fromJid: OPS + '/ci', body: 'build https://ci.acme.example/1', ts: recent(50) }),
      line('k2', 0, { from: 'pagerbot', fromJid: OPS + '/pagerbot', body: 'sev1 https://pager.acme.example/2', ts: recent(40), surface: true }),
      line('k3', 0, { from: 'carol', fromJid: OPS + '/carol', body: 'look https://wiki.acme.example/3', ts: recent(30) }),
    ]);
    await page.locator('.mrow[data-uid="k3"]').waitFor();
    await page.waitForTimeout(500);
    assert.equal(await page.locator('.mrow[data-uid="k1"]').evaluate((e) => e.classList.contains('bot-row')), true);
    assert.deepEqual(seen.calls.filter((c) => c.path === '/api/link/preview').map((c) => c.body.url), ['https://wiki.acme.example/3']);
    await context.close();
  });
});

describe('message actions', () => {
  test('forgetting takes a message out of saved history, and off the screen when asked', async () => {
    let answer = { status: 200, json: { ok: true } };
    const { page, context, seen, dialogs } = await open(ALICE, {
      prepare: (p) => p.route('**/api/msg/forget', (route) => route.fulfill(answer)),
    });
    const row = rowWith(page, 'Morning! Did you see the new build?');
    const uid = await row.getAttribute('data-uid');
    await row.hover();
    await row.locator('[data-toolbar] [title="Remove from saved history"]').click();
    await row.locator('[data-nosave]').waitFor();
    assert.equal(dialogs.pop(), 'Remove this message from saved history? It stays readable here until you restart, and is never saved again.');
    assert.match(await row.locator('[data-nosave]').innerText(), /Not saved in history/);
    await page.locator('[data-toast]', { hasText: 'Removed from history' }).waitFor();
    // a message no longer kept offers no second removal
    await row.hover();
    assert.equal(await row.locator('[data-toolbar] [title="Remove from saved history"]').isVisible(), false);

    // the engine refuses: the message stays as it was
    answer = { status: 400, json: { error: 'that message is no longer available' } };
    await row.locator('[data-nosave] button', { hasText: 'Remove from screen' }).click();
    await page.locator('[data-toast][data-kind="error"]', { hasText: 'that message is no longer available' }).waitFor();
    assert.equal(await page.locator(`.mrow[data-uid="${uid}"]`).count(), 1);

    answer = { status: 200, json: { ok: true } };
    await row.locator('[data-nosave] button', { hasText: 'Remove from screen' }).click();
    await page.locator(`.mrow[data-uid="${uid}"]`).waitFor({ state: 'detached' });
    assert.equal(dialogs.pop(), 'Remove this message from saved history and from the screen?');
    const bodies = seen.calls.filter((c) => c.path === '/api/msg/forget').map((c) => c.body);
    assert.deepEqual(bodies, [
      { account: 'work', jid: ALICE, uid, hide: false },
      { account: 'work', jid: ALICE, uid, hide: true },
      { account: 'work', jid: ALICE, uid, hide: true },
    ]);
    await context.close();
  });

  test('star and reminder go to the engine with the message they name', async () => {
    const { page, context, seen } = await open(ALICE, {
      prepare: (p) => Promise.all([
        p.route('**/api/star', (route) => route.fulfill({ json: { starred: true } })),
        p.route('**/api/reminder', (route) => route.fulfill({ json: { ok: true } })),
      ]),
    });
    const row = rowWith(page, 'Also, can you review my PR');
    const uid = await row.getAttribute('data-uid');
    await row.hover();
    await row.locator('[data-toolbar] [title="Star this message"]').click();
    await page.locator('[data-toast]', { hasText: 'Starred. Find it in the Saved tab.' }).waitFor();
    await row.hover();
    await row.locator('[data-toolbar] [title="Remind me about this"]').click();
    await row.locator('[data-remind-menu] button', { hasText: 'In 1 hour' }).click();
    await page.locator('[data-toast]', { hasText: 'Reminder set for ' }).waitFor();
    assert.deepEqual(seen.calls.find((c) => c.path === '/api/star').body, { account: 'work', jid: ALICE, uid });
    const reminder = seen.calls.find((c) => c.path === '/api/reminder').body;
    assert.equal(reminder.uid, uid);
    const ahead = Date.parse(reminder.due) - Date.now();
    assert.ok(ahead > 55 * 60000 && ahead <= 3600000, `due in about an hour (${ahead} ms)`);
    await context.close();
  });
});

describe('pins', () => {
  test('the engine keeps the order the page sets; moving at an end does nothing', async () => {
    const { page, context, seen } = await open(ALICE);
    const pins = () => page.evaluate(() => window.Alpine.$data(document.body).pins());
    const demo = await pins();
    assert.deepEqual(demo, ['work|carol@acme.example', 'work|erin@acme.example', 'work|ops@conference.acme.example']);
    const pinsBefore = seen.calls.filter((c) => c.path === '/api/pins').length;
    await page.evaluate(() => window.Alpine.$data(document.body).movePin('work|carol@acme.example', -1));
    assert.equal(seen.calls.filter((c) => c.path === '/api/pins').length, pinsBefore, 'the first pin cannot move up');

    await page.evaluate(() => window.Alpine.$data(document.body).togglePin('work', 'bob@acme.example'));
    assert.equal(await page.evaluate(() => window.Alpine.$data(document.body).isPinned('work', 'bob@acme.example')), true);
    await page.evaluate(() => window.Alpine.$data(document.body).movePin('work|bob@acme.example', -1));
    await page.evaluate(() => window.Alpine.$data(document.body).togglePin('work', 'carol@acme.example'));
    await page.waitForTimeout(200);
    // moving makes the whole order explicit: Alice, a favourite by rule, becomes a pin where she
    // stood, and the room pin, not a contact, follows the contacts
    const want = ['work|bob@acme.example', 'work|erin@acme.example', 'work|alice@acme.example', 'work|ops@conference.acme.example'];
    assert.deepEqual(await pins(), want);
    assert.deepEqual(seen.failed, []);
    await context.close();

    // the order survives a new page: it came back from the engine
    const again = await open(ALICE);
    assert.deepEqual(await again.page.evaluate(() => window.Alpine.$data(document.body).pins()), want);
    await again.context.close();
  });
});

describe('the transcript window', () => {
  test('a chat left half-way comes back at the same place; one left at the bottom comes back there at 60', async () => {
    const { page, context } = await open(ALICE);
    const many = Array.from({ length: 150 }, (_, i) => line('w' + i, i * 30));
    await setMsgs(page, ALICE, many);
    await page.waitForFunction(() => document.querySelectorAll('.mrow').length === 60);
    const scrolled = await page.evaluate(() => {
      const log = document.querySelector('.chat-log');
      log.dispatchEvent(new WheelEvent('wheel'));
      log.scrollTop = 1200;
      return log.scrollTop;
    });
    await page.waitForTimeout(100);
    await page.evaluate((j) => window.Alpine.$data(document.body).select('work', j), OPS);
    await page.locator('[data-participants]').waitFor();
    await page.evaluate((j) => window.Alpine.$data(document.body).select('work', j), ALICE);
    await page.waitForTimeout(300);
    assert.equal(await page.evaluate(() => document.querySelector('.chat-log').scrollTop), scrolled);

    // at the bottom after growing: leaving shrinks the window back to 60
    await page.evaluate(() => { const d = window.Alpine.$data(document.body); d.winOf(d.akey()).n = 160; document.querySelector('.chat-log')._toBottom(); });
    await page.waitForFunction(() => document.querySelectorAll('.mrow').length === 150);
    await page.evaluate(() => document.querySelector('.chat-log')._toBottom());
    await page.waitForTimeout(100);
    await page.evaluate((j) => window.Alpine.$data(document.body).select('work', j), OPS);
    await page.evaluate((j) => window.Alpine.$data(document.body).select('work', j), ALICE);
    await page.waitForFunction(() => document.querySelectorAll('.mrow').length === 60);
    const atBottom = await page.evaluate(() => { const l = document.querySelector('.chat-log'); return l.scrollHeight - l.scrollTop - l.clientHeight; });
    assert.ok(atBottom < 40, `back at the bottom (${atBottom} px above it)`);

    // staying at the bottom shrinks a widened window after 20 s (the wait cut short here)
    // (the wait is cut short only once the window has grown: the growth's own scroll at the
    // bottom would otherwise shrink it again before it is seen)
    await page.evaluate(() => {
      const d = window.Alpine.$data(document.body);
      d.winOf(d.akey()).n = 160;
    });
    await page.waitForFunction(() => document.querySelectorAll('.mrow').length === 150);
    await page.evaluate(() => {
      const later = window.setTimeout;
      window.setTimeout = (f, ms, ...a) => later(f, ms === 20000 ? 10 : ms, ...a);
      const l = document.querySelector('.chat-log');
      l._toBottom();
      l.dispatchEvent(new Event('scroll'));
    });
    await page.waitForFunction(() => document.querySelectorAll('.mrow').length === 60);
    await context.close();
  });

  test('scrolling up with everything drawn asks for earlier messages once; "none" is remembered', async () => {
    const { page, context, seen } = await open(OPS, {
      prepare: (p) => p.route('**/api/history/earlier', (route) => route.fulfill({ json: { added: 0, more: false } })),
    });
    const scrollUp = () => page.evaluate(() => {
      const log = document.querySelector('.chat-log');
      log.dispatchEvent(new WheelEvent('wheel'));
      log.scrollTop = 1;
      log.scrollTop = 0;
      log.dispatchEvent(new Event('scroll'));
    });
    // the room is short: make it scroll
    await setMsgs(page, OPS, Array.from({ length: 40 }, (_, i) => line('r' + i, i * 30, { from: 'carol', fromJid: OPS + '/carol' })));
    await page.waitForFunction(() => document.querySelectorAll('.mrow').length === 40);
    await scrollUp();
    await page.waitForFunction(() => window.Alpine.$data(document.body).noEarlier['work|ops@conference.acme.example'] === true);
    await page.waitForTimeout(200);
    await scrollUp();
    await page.waitForTimeout(300);
    const asked = seen.calls.filter((c) => c.path === '/api/history/earlier');
    assert.equal(asked.length, 1);
    assert.deepEqual(asked[0].body, { account: 'work', jid: OPS });
    // a quiet load says nothing about it
    assert.equal(await page.locator('[data-toast]', { hasText: 'No earlier messages found' }).count(), 0);
    await context.close();
  });
});

// The snapshot and "account-sync" carry each chat's newest 100 messages; the page takes the rest
// of what the engine holds (POST /api/conv/messages) when the chat is shown.
describe('a chat the account view carries in part', () => {
  const held = Array.from({ length: 300 }, (_, i) => line('h' + i, i * 30));
  // An account view as the engine sends it, Alice's chat carrying only its newest 100.
  const partView = (page) => page.evaluate(([j, newest]) => {
    const d = window.Alpine.$data(document.body);
    const v = JSON.parse(JSON.stringify(d.rt.work));
    v.convs = Object.values(v.convs).map((c) => (c.jid === j ? { ...c, msgs: newest, msgCount: 300, moreMsgs: true } : c));
    d.setRuntime(v);
  }, [ALICE, held.slice(-100)]);
  // Answers Alice's messages with all 300 once `release` is called.
  function heldAnswer() {
    let release;
    const gate = new Promise((r) => { release = r; });
    const prepare = (p) => p.route('**/api/conv/messages', async (route) => {
      if (route.request().postDataJSON().jid !== ALICE) return route.continue();
      await gate;
      return route.fulfill({ json: { msgs: held } });
    });
    return { prepare, release };
  }
  const drawn = (page) => page.evaluate(() => [...document.querySelectorAll('.mrow')].map((r) => r.innerText.match(/line h\d+/)?.[0]).filter(Boolean));
  const rowTop = (page, text) => page.evaluate((t) => {
    const row = [...document.querySelectorAll('.mrow')].find((r) => r.innerText.includes(t + '\n') || r.innerText.endsWith(t));
    const log = document.querySelector('.chat-log');
    return row ? Math.round(row.getBoundingClientRect().top - log.getBoundingClientRect().top) : null;
  }, text);

  test('opening it draws the same newest rows, then holds every message without moving the reading place', async () => {
    const answer = heldAnswer();
    const { page, context, seen } = await open(OPS, { prepare: answer.prepare });
    await setMsgs(page, ALICE, []);
    await partView(page);
    const asked = () => seen.calls.filter((c) => c.path === '/api/conv/messages' && c.body && c.body.jid === ALICE).length;
    assert.equal(asked(), 0, 'a chat not shown is not asked for');

    await page.evaluate((j) => window.Alpine.$data(document.body).select('work', j), ALICE);
    await page.waitForFunction(() => document.querySelectorAll('.mrow').length === 60);
    const first = await drawn(page);
    assert.deepEqual(first, held.slice(-60).map((m) => m.body));
    await page.waitForFunction(() => document.querySelector('.chat-log').scrollHeight > document.querySelector('.chat-log').clientHeight);
    // the reader scrolls up part of the way before the rest arrives
    const place = await page.evaluate(() => {
      const log = document.querySelector('.chat-log');
      log.dispatchEvent(new WheelEvent('wheel'));
      log.scrollTop = Math.round(log.scrollHeight / 2);
      return log.scrollTop;
    });
    await page.waitForTimeout(100);
    const before = await rowTop(page, 'line h270');
    answer.release();
    await page.waitForFunction((j) => window.Alpine.$data(document.body).rt.work.convs[j].msgs.length === 300, ALICE);
    await page.waitForTimeout(200);
    assert.equal(asked(), 1);
    assert.equal(await page.evaluate((j) => window.Alpine.$data(document.body).rt.work.convs[j].moreMsgs, ALICE), false);
    assert.deepEqual(await drawn(page), first, 'the drawn rows are the same');
    assert.equal(await page.evaluate(() => document.querySelector('.chat-log').scrollTop), place);
    assert.equal(await rowTop(page, 'line h270'), before);
    await context.close();
  });

  test('scrolling back takes in the earlier messages the engine holds before asking for older history', async () => {
    const answer = heldAnswer();
    const { page, context, seen } = await open(OPS, { prepare: answer.prepare });
    await setMsgs(page, ALICE, []);
    await partView(page);
    await page.evaluate((j) => window.Alpine.$data(document.body).select('work', j), ALICE);
    await page.waitForFunction(() => document.querySelectorAll('.mrow').length === 60);
    // scrolled to the top while the rest is still on its way: the window grows once it is here
    await page.evaluate(() => {
      const log = document.querySelector('.chat-log');
      log.dispatchEvent(new WheelEvent('wheel'));
      log.scrollTop = 1;
      log.scrollTop = 0;
      log.dispatchEvent(new Event('scroll'));
    });
    const before = await rowTop(page, 'line h240');
    answer.release();
    await page.waitForFunction(() => document.querySelectorAll('.mrow').length === 160);
    await page.waitForTimeout(300);
    assert.deepEqual(await drawn(page), held.slice(-160).map((m) => m.body));
    assert.equal(await rowTop(page, 'line h240'), before, 'the row read last stays where it was');
    assert.equal(seen.calls.filter((c) => c.path === '/api/history/earlier').length, 0, 'no older history asked for');
    await context.close();
  });

  test('an account view after the chat was shown keeps what the page holds and asks again', async () => {
    const answer = heldAnswer();
    answer.release();
    const { page, context, seen } = await open(OPS, { prepare: answer.prepare });
    await setMsgs(page, ALICE, []);
    await partView(page);
    await page.evaluate((j) => window.Alpine.$data(document.body).select('work', j), ALICE);
    await page.waitForFunction((j) => window.Alpine.$data(document.body).rt.work.convs[j].msgs.length === 300, ALICE);
    await partView(page);
    assert.equal(await page.evaluate((j) => window.Alpine.$data(document.body).rt.work.convs[j].msgs.length, ALICE), 300,
      'the earlier messages stay above the newest 100');
    await page.waitForFunction(() => document.querySelectorAll('.mrow').length === 60);
    assert.deepEqual(await drawn(page), held.slice(-60).map((m) => m.body));
    await page.waitForFunction((j) => window.Alpine.$data(document.body).rt.work.convs[j].moreMsgs === false, ALICE);
    assert.equal(seen.calls.filter((c) => c.path === '/api/conv/messages' && c.body && c.body.jid === ALICE).length, 2);
    await context.close();
  });
});

describe('rows kept as they are drawn', () => {
  // Marks every drawn row element, so that a test can tell which ones were drawn again.
  const markRows = (page) => page.evaluate(() => {
    for (const row of document.querySelectorAll('.mrow')) row.__kept = row.getAttribute('data-uid');
  });
  // The rows by uid: whether each is still the element marked, and its text.
  const rowState = (page) => page.evaluate(() => Object.fromEntries([...document.querySelectorAll('.mrow')].map((row) =>
    [row.getAttribute('data-uid'), { kept: row.__kept === row.getAttribute('data-uid'), text: row.innerText }])));
  const own = (uid, s, extra = {}) => line(uid, s, { from: 'Me', fromJid: 'demo@acme.example', out: true, body: 'mine ' + uid, ...extra });

  // "Copy" under the newest incoming message and the receipt under the newest own one follow
  // the newest of each, in rows that stay drawn; earlier messages taken in above move neither.
  test('the copy and receipt lines stay with the newest incoming and own messages', async () => {
    const { page, context } = await open(ALICE);
    const lines = () => page.evaluate(() => ({
      copy: [...document.querySelectorAll('.mrow [data-copy-last]')].map((el) => el.closest('.mrow').getAttribute('data-uid')),
      receipt: [...document.querySelectorAll('.mrow [data-receipt]')].map((el) => [el.closest('.mrow').getAttribute('data-uid'), el.textContent]),
    }));
    const msgs = [line('q1', 0), own('q2', 400, { status: 'delivered' }), line('q3', 800), own('q4', 1200, { status: 'seen' }), line('q5', 1600, { deleted: true })];
    await setMsgs(page, ALICE, msgs);
    await page.waitForFunction(() => document.querySelectorAll('.mrow').length === 5);
    assert.deepEqual(await lines(), { copy: ['q3'], receipt: [['q4', '✓✓ Seen']] }, 'a deleted message gets no Copy');
    await markRows(page);
    // the engine's list again, two newer messages at its end (the page keeps the messages it holds)
    const fresh = (list) => page.evaluate(([j, m]) => window.Alpine.$data(document.body).handle('conv-msgs', { account: 'work', jid: j, msgs: m }), [ALICE, list]);
    const more = msgs.concat([line('q6', 2000), own('q7', 2400, { status: 'delivered' })]);
    await fresh(more);
    await page.waitForFunction(() => document.querySelectorAll('.mrow').length === 7);
    assert.deepEqual(await lines(), { copy: ['q6'], receipt: [['q7', '✓ Delivered']] });
    const kept = await rowState(page);
    assert.ok(['q1', 'q2', 'q3', 'q4', 'q5'].every((u) => kept[u].kept), 'the rows that lost their line are the same elements');
    await fresh([line('q0', -400), own('q00', -300, { status: 'seen' })].concat(more));
    await page.waitForFunction(() => document.querySelectorAll('.mrow').length === 9);
    assert.deepEqual(await lines(), { copy: ['q6'], receipt: [['q7', '✓ Delivered']] }, 'earlier messages move neither line');
    await context.close();
  });

  test('a change to one message shows in its row and leaves every other row as it was', async () => {
    const { page, context } = await open(ALICE);
    const msgs = [line('p1', 0), line('p2', 400), line('p3', 800, { reactions: { '👍': ['bob@acme.example'] } }), own('p4', 1200, { status: 'delivered' })];
    await setMsgs(page, ALICE, msgs);
    await page.waitForFunction(() => document.querySelectorAll('.mrow').length === 4);
    const patches = [
      { what: 'an edit', patch: { uid: 'p2', body: 'line p2 fixed', edited: true }, shows: (t) => t.includes('line p2 fixed') && t.includes('(edited)') },
      { what: 'a reaction', patch: { uid: 'p1', body: 'line p1', reactions: { '🎉': ['bob@acme.example', 'carol@acme.example'] } }, shows: (t) => /🎉\s*2/.test(t) },
      { what: 'a reaction taken back', patch: { uid: 'p3', body: 'line p3', reactions: {} }, shows: (t) => !t.includes('👍') },
      { what: 'a receipt', patch: { uid: 'p4', body: 'mine p4', status: 'seen' }, shows: (t) => t.includes('✓✓ Seen') },
      { what: 'a deletion', patch: { uid: 'p2', body: '', deleted: true }, shows: (t) => t.includes('This message was deleted') && !t.includes('line p2') },
    ];
    for (const { what, patch, shows } of patches) {
      await markRows(page);
      const before = await rowState(page);
      await page.evaluate(([j, p]) => window.Alpine.$data(document.body).handle('msg-update', { account: 'work', jid: j, patch: p }), [ALICE, patch]);
      await page.waitForFunction(([uid, text]) => document.querySelector(`.mrow[data-uid="${uid}"]`).innerText !== text, [patch.uid, before[patch.uid].text]);
      const after = await rowState(page);
      assert.ok(shows(after[patch.uid].text), `${what} shows (${after[patch.uid].text})`);
      for (const [uid, row] of Object.entries(after)) {
        assert.ok(row.kept, `${what}: the row of ${uid} is the same element`);
        if (uid !== patch.uid) assert.equal(row.text, before[uid].text, `${what}: the row of ${uid} is unchanged`);
      }
    }
    await context.close();
  });

  test('a fresh list of the same messages keeps their rows; what changed in one shows, earlier ones come in above', async () => {
    const { page, context } = await open(ALICE);
    const many = Array.from({ length: 120 }, (_, i) => line('q' + i, 100000 + i * 30, i === 110 ? { edited: true } : {}));
    await setMsgs(page, ALICE, many);
    await page.waitForFunction(() => document.querySelectorAll('.mrow').length === 60);
    await page.evaluate(() => { const d = window.Alpine.$data(document.body); d.winOf(d.akey()).n = 5000; });
    await page.waitForFunction(() => document.querySelectorAll('.mrow').length === 120);
    // the reader is near the top, reading q10
    await page.evaluate(() => {
      const log = document.querySelector('.chat-log');
      log.dispatchEvent(new WheelEvent('wheel'));
      log.scrollTop = 200;
    });
    await page.waitForTimeout(100);
    const top = (uid) => page.evaluate((u) => Math.round(document.querySelector(`.mrow[data-uid="${u}"]`).getBoundingClientRect().top), uid);
    const read = await top('q10');
    await markRows(page);
    const before = await rowState(page);
    // as the engine sends it: new objects, 30 earlier messages first, q100 with a new text and
    // q110 no longer marked as edited
    const fresh = Array.from({ length: 30 }, (_, i) => line('e' + i, i * 30)).concat(many.map((m) =>
      m.uid === 'q100' ? { ...m, body: 'line q100 again' } : m.uid === 'q110' ? { ...m, edited: undefined } : { ...m }));
    for (const m of fresh) if (m.edited === undefined) delete m.edited;
    await page.evaluate(([j, msgs]) => {
      const d = window.Alpine.$data(document.body);
      const log = d.$refs.log;
      const h = log.scrollHeight;
      const at = log.scrollTop;
      d.handle('conv-msgs', { account: 'work', jid: j, msgs });
      d.$nextTick(() => { log.scrollTop = at + (log.scrollHeight - h); });
    }, [ALICE, fresh]);
    await page.waitForFunction(() => document.querySelectorAll('.mrow').length === 150);
    await page.waitForTimeout(100);
    const after = await rowState(page);
    assert.equal(after.q100.text.includes('line q100 again'), true);
    assert.equal(after.q110.text.includes('(edited)'), false, 'a mark the fresh copy lacks is gone');
    for (const [uid, row] of Object.entries(before)) {
      assert.ok(after[uid].kept, `the row of ${uid} is the same element`);
      if (uid !== 'q100' && uid !== 'q110') assert.equal(after[uid].text, row.text, `the row of ${uid} is unchanged`);
    }
    assert.equal(Object.values(after).filter((r) => !r.kept).length, 30, 'only the earlier messages are drawn new');
    assert.equal(await top('q10'), read, 'the row being read stays where it was');
    await context.close();
  });

  // The row at the top of the window is drawn as the first of its day and of its sender's
  // block; once the window takes in the messages before it, it is drawn as what it then is.
  test('day lines and sender blocks follow the window as it widens', async () => {
    const day2 = 86400;
    const cases = [
      { what: 'the same sender a minute earlier', before: line('b0', 59 * 60), head: false, dayLine: false },
      { what: 'another sender a minute earlier', before: line('b0', 59 * 60, { from: 'Bob', fromJid: 'bob@acme.example/pc' }), head: true, dayLine: false },
      { what: 'the same sender six minutes earlier', before: line('b0', 54 * 60), head: true, dayLine: false },
      { what: 'the same sender the day before', before: line('b0', 60 * 60 - day2), head: true, dayLine: true },
    ];
    const { page, context } = await open(ALICE);
    for (const { what, before, head, dayLine } of cases) {
      // 60 lines a second apart from the top row t0 on; the window holds them all, not `before`
      const msgs = [before].concat(Array.from({ length: 60 }, (_, i) => line('t' + i, 60 * 60 + i)));
      await page.evaluate(() => { const d = window.Alpine.$data(document.body); d.winOf(d.akey()).n = 60; });
      await setMsgs(page, ALICE, msgs);
      await page.waitForFunction(() => document.querySelectorAll('.mrow').length === 60);
      const look = () => page.evaluate(() => {
        const row = document.querySelector('.mrow[data-uid="t0"]');
        const day = row.parentElement.querySelector(':scope > [data-day]');
        const head = row.querySelector('[data-head]');
        return { head: head.style.display !== 'none', dayLine: !!day, cont: row.classList.contains('mcont') };
      });
      assert.deepEqual(await look(), { head: true, dayLine: true, cont: false }, `${what}: t0 first in the window`);
      await page.evaluate(() => { const d = window.Alpine.$data(document.body); d.winOf(d.akey()).n = 160; });
      await page.waitForFunction(() => document.querySelectorAll('.mrow').length === 61);
      assert.deepEqual(await look(), { head, dayLine, cont: !head }, `${what}: t0 after the window took in the line before it`);
      assert.ok(await page.evaluate(() => !!document.querySelector('.mrow[data-uid="b0"]').parentElement.querySelector(':scope > [data-day]')),
        `${what}: the new first row starts with its day`);
    }
    await context.close();
  });
});
