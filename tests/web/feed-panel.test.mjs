// The Automated panel above a room's log against the real demo engine: which lines it collects,
// their likeness kinds and counts, the groups' limit of twelve kinds in both orders, the badges,
// showing folded lines in the chat, and clearing through the engine.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, test } from 'node:test';

import { browserSuite, data, waitSettled } from './lib/suite.mjs';

const web = browserSuite({ args: ['-demo'], env: { DEMO_NODIGEST: '1' } });
const shots = process.env.VELKIN_SHOTS || join(tmpdir(), 'velkin-shots');
mkdirSync(shots, { recursive: true });
const OPS = 'ops@conference.acme.example';
const WORDS = ['alpha', 'bravo', 'charlie', 'delta', 'echo', 'foxtrot', 'golf', 'hotel', 'india', 'juliett',
  'kilo', 'lima', 'mike', 'november', 'oscar'];

async function openOps() {
  const opened = await web.open('/');
  await waitSettled(opened.page);
  await data(opened.page, (d) => d.select('work', 'ops@conference.acme.example'));
  await opened.page.locator('[data-feed-panel]').waitFor();
  return opened;
}

// A feed of the page's own settings for "fixturebot", and its lines in the room: fifteen kinds,
// the first of them again with other numbers and spacing, the last kind surfaced as new.
async function addFixtureLines(page) {
  await data(page, (d, words) => {
    d.settings = { ...d.settings, feeds: [...d.settings.feeds, { id: 'fx', name: 'Fixture', enabled: true, room: 'OPS@', sender: 'fixture', pattern: '', regex: false, hide: true, hideAll: false, matches: [] }] };
    const c = d.conv('work', 'ops@conference.acme.example');
    const base = Date.now() - 3600000;
    const line = (i, body, extra = {}) => ({ uid: 'fx' + i, from: 'fixturebot', body, ts: new Date(base + i * 60000).toISOString(), out: false, ...extra });
    const lines = [];
    words.forEach((w, i) => lines.push(line(i + 1, `${w}: disk ${90 + i}% on host ${i}`)));
    lines.push(line(20, `${words[0]}: disk 97% on host 12`));
    lines.at(-2).surface = true;
    lines.at(-2).color = 'red';
    lines.at(-2).bold = true;
    c.msgs = [...c.msgs, ...lines];
  }, WORDS);
}
const group = (page) => page.locator('[data-feed-group][data-name="Fixture"]');
const kindBodies = (page) => group(page).locator('[data-feed-kind] [data-feed-body]').allInnerTexts();

describe('the Automated panel', () => {
  test('likeness keys: numbers, hexadecimal values and identifiers are one kind', async () => {
    const { page } = await openOps();
    const keys = await data(page, (d) => [
      'CPU 91% on web-3', 'cpu  97%\ton web-12', 'crash at 0xDEADbeef in worker', 'job 123e4567-e89b-12d3-a456-426614174000 done',
      'job 0f0e0d0c-aaaa-bbbb-cccc-1234 done',
    ].map((t) => d.normKey(t)));
    assert.deepEqual(keys, ['cpu #% on web-#', 'cpu #% on web-#', 'crash at # in worker', 'job # done', 'job #f#e#d#c-aaaa-bbbb-cccc-# done']);
  });

  test('fifteen kinds show twelve and the rest, in either order, with counts and what surfaced', async () => {
    const { page, seen } = await openOps();
    await addFixtureLines(page);
    const panel = page.locator('[data-feed-panel]');
    // closed: the newest line beside the button, and how many came since it was last opened
    assert.equal(await panel.locator('[data-feed-latest]').innerText(), `fixturebot: ${WORDS[0]}: disk 97% on host 12`);
    const before = await data(page, (d) => d.feedList().length);
    assert.equal(await panel.locator('[data-feed-new]').innerText(), String(before));
    assert.equal(await data(page, (d) => d.feedBottom), false, 'newest on top by default');

    await panel.locator('[data-feed-toggle]').click();
    await group(page).waitFor();
    assert.equal(await panel.locator('[data-feed-new]').isVisible(), false, 'opening counts them seen');
    assert.equal(await panel.locator('[data-feed-latest]').innerText(), '');
    assert.equal(await group(page).locator('[data-feed-counts]').innerText(), '16 total · 15 kinds');
    let bodies = await kindBodies(page);
    assert.equal(bodies.length, 12);
    assert.deepEqual(bodies.slice(0, 2), [`${WORDS[0]}: disk 97% on host 12`, `${WORDS[14]}: disk 104% on host 14`], 'the kind seen last first');
    const more = group(page).locator('[data-feed-more]:visible');
    assert.equal(await more.innerText(), '… and 3 older kinds');
    // the two lines that differ only in numbers are one kind with its count
    const first = group(page).locator('[data-feed-kind]').first();
    assert.equal(await first.locator('[data-feed-count]').innerText(), '×2');
    // the surfaced line keeps its place in the chat and says so in the panel
    const surfaced = group(page).locator('[data-feed-kind]', { hasText: `${WORDS[14]}:` });
    assert.equal(await surfaced.locator('[data-feed-in-chat]').isVisible(), true);
    assert.match(await surfaced.locator('[data-feed-body]').getAttribute('class'), /tc-red.*font-semibold/);
    assert.equal(await group(page).locator('[data-feed-in-chat]:visible').count(), 1);
    const inChat = (uid) => data(page, (d, u) => d.considered(d.cur(), d.akey()).some((m) => m.uid === u), uid);
    assert.equal(await inChat('fx15'), true);
    assert.equal(await inChat('fx14'), false, 'a line that says nothing new is folded away');
    await page.screenshot({ path: join(shots, 'feed-panel-newest-on-top.png') });

    // newest at the bottom: the same twelve reversed, the rest counted above them
    const order = panel.locator('[data-feed-order]');
    assert.equal(await order.innerText(), 'Newest on top');
    await order.click();
    assert.equal(await order.innerText(), 'Newest at bottom');
    assert.equal(await order.getAttribute('title'), 'Newest entries are at the bottom. Click to put them on top');
    assert.equal(await more.innerText(), '… 3 older kinds above');
    assert.deepEqual(await kindBodies(page), bodies.slice().reverse());
    assert.equal(await data(page, () => window.localStorage.getItem('feedBottom')), '1');
    const list = panel.locator('[data-feed-list]');
    await page.waitForFunction(() => {
      const el = document.querySelector('[data-feed-list]');
      return el && el.scrollHeight > el.clientHeight && el.scrollTop + el.clientHeight >= el.scrollHeight - 1;
    });
    await page.screenshot({ path: join(shots, 'feed-panel-newest-at-bottom.png') });
    assert.ok(await list.isVisible());

    // "Show in chat" puts the folded lines back into the log
    await panel.locator('[data-feed-show-auto]').check();
    assert.equal(await inChat('fx14'), true);
    await panel.locator('[data-feed-show-auto]').uncheck();
    assert.equal(await inChat('fx14'), false);
    assert.deepEqual(seen.problems, []);
  });

  // The panel's bindings read one copy of the list, made again whenever what it is made of
  // changes: the conversation, its lines, a line's text and the feeds.
  test('the panel follows the open conversation, an edited line and the feeds', async () => {
    const { page, seen } = await openOps();
    const panel = page.locator('[data-feed-panel]');
    await addFixtureLines(page);
    const latest = panel.locator('[data-feed-latest]');
    await page.waitForFunction(() => /disk 97%/.test(document.querySelector('[data-feed-latest]')?.innerText || ''));
    await data(page, (d) => d.select('work', 'alice@acme.example'));
    await panel.waitFor({ state: 'detached' });
    await data(page, (d) => d.select('work', 'ops@conference.acme.example'));
    await page.waitForFunction(() => /disk 97%/.test(document.querySelector('[data-feed-latest]')?.innerText || ''));
    // the newest line's text changes in place: the panel shows the new text
    await data(page, (d) => { d.conv('work', 'ops@conference.acme.example').msgs.find((m) => m.uid === 'fx20').body = 'alpha: disk 12% on host 1'; });
    await page.waitForFunction(() => /disk 12%/.test(document.querySelector('[data-feed-latest]')?.innerText || ''));
    // without the fixture's feed only the demo's lines are left
    const demo = await data(page, (d) => { d.settings = { ...d.settings, feeds: d.settings.feeds.filter((f) => f.id !== 'fx') }; return d.feedList().length; });
    await page.waitForFunction(() => !/fixturebot/.test(document.querySelector('[data-feed-latest]')?.innerText || ''));
    assert.equal(await data(page, (d) => d.shownFeedList().length), demo);
    assert.ok(!(await latest.innerText()).includes('fixturebot'));
    assert.deepEqual(seen.problems, []);
  });

  // The feeds read only what they need of a line (who sent it, then its text): a line whose
  // text changes in place into or out of a pattern feed still joins or leaves the panel and
  // the log, and one from a sender a feed names is taken as soon as it comes.
  test('a line edited into or out of a feed joins or leaves the panel and the log', async () => {
    const { page, seen } = await openOps();
    const panel = page.locator('[data-feed-panel]');
    await data(page, (d) => {
      d.settings = { ...d.settings, feeds: [...d.settings.feeds,
        { id: 'pt', name: 'Pattern', enabled: true, room: '', sender: '', pattern: 'disk full', regex: false, hide: true, hideAll: false, matches: [] },
        { id: 'sn', name: 'Sender', enabled: true, room: '', sender: 'cronbot', pattern: '', regex: false, hide: true, hideAll: false, matches: [] }] };
      const c = d.conv('work', 'ops@conference.acme.example');
      c.msgs = [...c.msgs, { uid: 'pt1', from: 'carol', body: 'all fine here', ts: new Date().toISOString(), out: false }];
    });
    const row = page.locator('.mrow[data-uid="pt1"]');
    await row.waitFor();
    const inPanel = (text) => page.waitForFunction((t) => (document.querySelector('[data-feed-panel]')?.innerText || '').includes(t), text);
    const notInPanel = (text) => page.waitForFunction((t) => !(document.querySelector('[data-feed-panel]')?.innerText || '').includes(t), text);
    const edit = (body) => data(page, (d, b) => { d.conv('work', 'ops@conference.acme.example').msgs.find((m) => m.uid === 'pt1').body = b; }, body);
    await edit('disk full on db1');
    await inPanel('disk full on db1');
    await row.waitFor({ state: 'detached' });
    await edit('disk fine on db1');
    await notInPanel('disk');
    await row.waitFor();
    assert.equal(await row.locator('[data-body]').innerText(), 'disk fine on db1');
    await data(page, (d) => {
      const c = d.conv('work', 'ops@conference.acme.example');
      c.msgs = [...c.msgs, { uid: 'sn1', from: 'cronbot', body: 'nightly backup done', ts: new Date().toISOString(), out: false }];
    });
    await inPanel('nightly backup done');
    assert.equal(await page.locator('.mrow[data-uid="sn1"]').count(), 0);
    assert.ok(await panel.isVisible());
    assert.deepEqual(seen.problems, []);
  });

  test('a feed with a pattern that does not compile collects nothing; a room matches in any case', async () => {
    const { page } = await openOps();
    const got = await data(page, (d) => {
      const c = d.conv('work', 'ops@conference.acme.example');
      const m = { uid: 'p1', from: 'somebot', body: 'build 12 failed', ts: new Date().toISOString() };
      const feeds = (f) => { d.settings = { ...d.settings, feeds: [f] }; return d.autoFeed(m, c)?.id || ''; };
      const feed = { id: 'x', name: 'X', enabled: true, room: '', sender: '', pattern: '', regex: false, hide: true, hideAll: false, matches: [] };
      return [
        feeds({ ...feed, pattern: '(unclosed', regex: true }),
        feeds({ ...feed, pattern: 'build \\d+ failed', regex: true }),
        feeds({ ...feed, pattern: 'build \\d+', regex: false }),
        feeds({ ...feed, room: 'Ops' }),
        feeds({ ...feed, room: 'ops', sender: 'other' }),
        feeds({ ...feed, room: 'ops', enabled: false }),
        feeds({ ...feed }),
      ];
    });
    assert.deepEqual(got, ['', 'x', '', 'x', '', '', '']);
  });

  test('clearing asks the engine, which marks its lines cleared; with none left it says so', async () => {
    const { page, seen } = await openOps();
    const panel = page.locator('[data-feed-panel]');
    const pager = await data(page, (d) => d.feedList().length);
    await addFixtureLines(page);
    const [answer] = await Promise.all([page.waitForResponse('**/api/feed/clear'), panel.locator('[data-feed-clear]').click()]);
    const { cleared } = await answer.json();
    assert.ok(cleared > 1, `${cleared} of the ${pager} lines of the demo's feed`);
    await page.locator('[data-toast]', { hasText: `Cleared ${cleared} automated messages` }).waitFor();
    assert.deepEqual(seen.calls.filter((c) => c.path === '/api/feed/clear').map((c) => c.body), [{ account: 'work', jid: OPS }]);
    // the engine's lines leave the panel; the page's own fixture lines stay
    await page.waitForFunction((left) => window.Alpine.$data(document.body).feedList().filter((m) => m.from !== 'fixturebot').length === left, pager - cleared);
    assert.equal(await data(page, (d) => d.feedList().filter((m) => m.from === 'fixturebot').length), 16);
    await panel.locator('[data-feed-clear]').click();
    await page.locator('[data-toast]', { hasText: 'Nothing to clear' }).waitFor();
    assert.deepEqual(seen.problems, []);
  });
});
