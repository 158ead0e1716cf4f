// The message box against the real engine: the emoji picker and the pop-up lists, nickname
// completion in a room, attachments (with the upload routes stood in where the test needs their
// answers), quick-builder cards and the AI commands.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, test } from 'node:test';

import { waitReady } from './lib/browser.mjs';
import { snapshot } from './lib/fixture.mjs';
import { browserSuite, data } from './lib/suite.mjs';

const shots = process.env.VELKIN_SHOTS || join(tmpdir(), 'velkin-shots');
mkdirSync(shots, { recursive: true });

const web = browserSuite({ args: ['-demo'], env: { DEMO_NODIGEST: '1' } });

const ALICE = 'alice@work.example';
const OPS = 'ops@conference.work.example';

// The page with the fixture's chats, one of them open; `prepare` runs before the snapshot is
// applied (routes, storage).
async function boxPage({ jid = ALICE, settings = {}, prepare, snap: edit } = {}) {
  const { page, context, seen } = await web.open('/');
  await waitReady(page);
  if (prepare) await prepare(page);
  const snap = snapshot();
  Object.assign(snap.settings, settings);
  if (edit) edit(snap);
  await page.evaluate(([s, j]) => {
    const d = window.Alpine.$data(document.body);
    d.handle('snapshot', s);
    d.select('work', j);
  }, [snap, jid]);
  const box = page.locator('[data-composer] textarea');
  await box.waitFor();
  return { page, context, seen, box };
}

describe('emoji', () => {
  test('the picker opens on a category, searches, inserts at the caret and remembers recent ones', async () => {
    const { page, context, box } = await boxPage({ prepare: (p) => p.evaluate(() => localStorage.removeItem('recentEmoji')) });
    const picker = page.locator('[data-emoji-picker]');
    await box.fill('abc');
    await box.evaluate((el) => el.setSelectionRange(1, 2));
    await page.locator('[data-emoji-button]').click();
    await picker.waitFor();
    // no recent emoji yet: no Recent button, and the first category is shown
    assert.equal(await picker.locator('[title="Recent"]').count(), 0);
    assert.equal(await picker.locator('[data-emoji-grid] button').first().getAttribute('title'), ':grinning:');
    assert.equal(await picker.locator('[data-emoji-grid] button').count(), 98);
    assert.equal(await picker.locator('input').evaluate((el) => el === document.activeElement), true);

    await page.screenshot({ path: join(shots, 'composer-picker.png') });
    await picker.locator('input').fill('fire');
    assert.deepEqual(await picker.locator('[data-emoji-grid] button').allInnerTexts(), ['🔥']);
    await picker.locator('input').fill('zzzqqq');
    await picker.getByText('Nothing found.').waitFor();
    await picker.locator('input').fill('fire');
    await picker.locator('[data-emoji-grid] button').first().click();
    await picker.waitFor({ state: 'hidden' });
    // the selection ("b") is replaced and the caret follows the emoji
    assert.equal(await box.inputValue(), 'a🔥c');
    assert.deepEqual(await box.evaluate((el) => [el.selectionStart, el.selectionEnd]), [3, 3]);
    assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('recentEmoji'))), ['🔥']);

    // next time it opens on Recent; a click outside closes it; Escape in the search closes it
    await page.locator('[data-emoji-button]').click();
    await picker.waitFor();
    assert.equal(await picker.locator('[title="Recent"]').count(), 1);
    assert.deepEqual(await picker.locator('[data-emoji-grid] button').allInnerTexts(), ['🔥']);
    await page.locator('[data-rows]').click({ position: { x: 5, y: 5 } });
    await picker.waitFor({ state: 'hidden' });
    await page.locator('[data-emoji-button]').click();
    // the picker puts the caret in its search field once drawn; Escape goes there after that
    await page.waitForFunction(() => document.activeElement && document.activeElement.matches('[data-emoji-picker] input'));
    await picker.locator('input').press('Escape');
    await picker.waitFor({ state: 'hidden' });
    await context.close();
  });

  test('the picker in react mode reacts to the message', async () => {
    const { page, context, seen } = await boxPage();
    await data(page, (d) => d.openPicker('react', 'a3'));
    await page.locator('[data-emoji-picker] input').fill('tada');
    await page.locator('[data-emoji-grid] button').first().click();
    await page.waitForTimeout(200);
    const call = seen.calls.find((c) => c.path === '/api/msg/action');
    assert.deepEqual(call.body, { account: 'work', jid: ALICE, action: 'react', uid: 'a3', emoji: '🎉' });
    await context.close();
  });

  test('":name" lists emoji, emoticons turn into emoji as typed, and code stays as typed', async () => {
    const { page, context, box } = await boxPage();
    const list = page.locator('[data-emoji-suggest]');
    await box.pressSequentially('ok :thu');
    await list.waitFor();
    const names = await list.locator('button').allInnerTexts();
    assert.ok(names.length >= 1 && names.length <= 7, names.join());
    assert.match(names[0], /👍/);
    await box.press('Enter');
    assert.equal(await box.inputValue(), 'ok 👍 ');
    await list.waitFor({ state: 'hidden' });

    // one character is no list; "x:ab" (no blank before the colon) is none either
    await box.fill('');
    await box.pressSequentially('a:fi');
    assert.equal(await list.isVisible(), false);
    // short codes are lower case: ":Fi" lists nothing
    await box.fill('');
    await box.pressSequentially(':Fi');
    assert.equal(await list.isVisible(), false);
    await box.fill('');
    await box.pressSequentially(':f');
    assert.equal(await list.isVisible(), false);
    await box.pressSequentially('ir');
    await list.waitFor();
    await box.press('Escape');
    await list.waitFor({ state: 'hidden' });
    assert.equal(await box.inputValue(), ':fir');

    const typed = [
      ['so :) ', 'so 🙂 '],
      ['<3 ', '❤️ '],
      ['mail me at a:)b ', 'mail me at a:)b '],
      ['hot (:fire: x', 'hot (🔥 x'],
      ['no :nosuchcode: ', 'no :nosuchcode: '],
    ];
    for (const [keys, want] of typed) {
      await box.fill('');
      await box.pressSequentially(keys);
      assert.equal(await box.inputValue(), want, keys);
    }
    // switched off, nothing is converted
    await data(page, (d) => { d.settings = { ...d.settings, emoji: false }; });
    await box.fill('');
    await box.pressSequentially('so :) :fire: ');
    assert.equal(await box.inputValue(), 'so :) :fire: ');
    await context.close();
  });
});

describe('names in a room', () => {
  const withNames = (snap) => {
    const ops = snap.state[0].convs[1];
    ops.occupants.find((o) => o.nick === 'alice').jid = 'alice@work.example/pc';
  };

  test('"@" lists participants, Tab completes nicknames, and the user is never offered', async () => {
    const { page, context, box } = await boxPage({ jid: OPS, snap: withNames });
    assert.equal(await box.getAttribute('placeholder'), 'Message ops  (Tab completes names) — type / for commands');
    const list = page.locator('[data-mention-list]');
    await box.pressSequentially('@a');
    await list.waitFor();
    // "a" is in alice (also her real name), carol and pagerbot; demo is the user
    const rows = await list.locator('button').allInnerTexts();
    assert.deepEqual(rows.map((r) => r.replace(/\s+/g, ' ').trim()), ['Alice Chen alice', 'carol', 'pagerbot']);
    await box.press('ArrowDown');
    await box.press('ArrowDown');
    await box.press('ArrowDown');
    await box.press('Tab');
    assert.equal(await box.inputValue(), 'alice: ', 'the highlight wrapped round to the first row');

    await box.pressSequentially('ask @ca');
    await list.waitFor();
    await list.locator('button').first().dispatchEvent('mousedown');
    assert.equal(await box.inputValue(), 'alice: ask carol ');
    assert.equal(await box.evaluate((el) => el === document.activeElement), true);

    const tabs = [
      ['bo', 'bob: '],
      ['hi BO', 'hi bob '],
      ['de', 'de'],
      ['zz', 'zz'],
    ];
    for (const [typed, want] of tabs) {
      await box.fill(typed);
      await box.press('Tab');
      assert.equal(await box.inputValue(), want, typed);
    }
    // in a one-to-one chat Tab completes nothing and "@" opens no list
    await data(page, (d) => d.select('work', 'alice@work.example'));
    await box.fill('@a');
    await box.press('Tab');
    assert.equal(await box.inputValue(), '@a');
    assert.equal(await list.isVisible(), false);
    assert.equal(await box.getAttribute('placeholder'), 'Message Alice Chen — type / for commands');
    await context.close();
  });
});

describe('attachments', () => {
  const item = (id, name) => ({ id, name, thumb: '', medium: '/f/local/' + id + '/medium.png', original: '', links: {}, w: 4, h: 4, size: 150 });

  // Stands in for the upload routes: pictures named "bad*" are refused, a send is refused
  // while `refuseSend` is set, and every body and query is recorded.
  async function standIns(page, state) {
    await page.route((u) => u.pathname === '/api/uploads', async (route) => {
      // The page's own list of stored pictures goes to the engine.
      if (route.request().method() !== 'POST') return route.continue();
      const u = new URL(route.request().url());
      const name = u.searchParams.get('name');
      state.uploads.push({ name, kind: u.searchParams.get('kind'), type: route.request().headers()['content-type'] });
      if (state.slow) await new Promise((r) => setTimeout(r, state.slow));
      if (name.startsWith('bad')) return route.fulfill({ status: 413, json: { error: 'that image is too big' } });
      return route.fulfill({ json: item(String(state.uploads.length).padStart(32, '0'), name) });
    });
    await page.route((u) => u.pathname === '/api/files/send', async (route) => {
      const u = new URL(route.request().url());
      state.files.push(Object.fromEntries(u.searchParams));
      return route.fulfill({ json: { ok: true } });
    });
    await page.route((u) => u.pathname === '/api/send', async (route) => {
      const body = route.request().postDataJSON();
      state.sends.push(body);
      if (state.slowSend) await new Promise((r) => setTimeout(r, state.slowSend));
      if (state.refuseSend) return route.fulfill({ status: 400, json: { error: 'account is not connected' } });
      return route.fulfill({ json: { ok: true } });
    });
  }
  const paste = (page, names) => page.locator('[data-composer] textarea').evaluate((el, list) => {
    const dt = new DataTransfer();
    for (const n of list) dt.items.add(new File([new Uint8Array([137, 80, 78, 71])], n, { type: 'image/png' }));
    el.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
  }, names);

  test('pasted pictures upload, wait in the strip and go out with the text; a refused send keeps them', async () => {
    const state = { uploads: [], files: [], sends: [], refuseSend: true };
    const { page, context, box } = await boxPage({ prepare: (p) => standIns(p, state) });
    await box.fill('here you go');
    await paste(page, ['a.png', 'b.png', 'c.png', 'd.png', 'e.png']);
    const strip = page.locator('[data-attachment]');
    await page.waitForFunction(() => document.querySelectorAll('[data-attachment]').length === 4);
    assert.deepEqual(state.uploads.map((u) => [u.name, u.kind, u.type]).sort(), [['a.png', null, 'image/png'], ['b.png', null, 'image/png'], ['c.png', null, 'image/png'], ['d.png', null, 'image/png']]);
    const note = page.getByText('Press Enter to send. Attachments are sent as links.', { exact: false });
    await note.waitFor();
    // the hosted sign-in's storage is a server-mode matter
    assert.equal(await note.innerText(), 'Press Enter to send. Attachments are sent as links.');
    assert.equal(await box.inputValue(), 'here you go', 'a paste of files leaves the text alone');
    await page.screenshot({ path: join(shots, 'composer-attachments.png') });

    await strip.nth(1).locator('[title="Remove"]').click();
    assert.equal(await strip.count(), 3);
    await box.press('Enter');
    await page.locator('[data-toast][data-kind="error"]', { hasText: 'account is not connected' }).first().waitFor();
    await page.waitForFunction(() => document.querySelectorAll('[data-attachment]').length === 3);
    // the text was sent after the pictures, refused too, and comes back
    await page.waitForFunction(() => document.querySelector('[data-composer] textarea').value === 'here you go');
    const first = state.sends.filter((s) => s.upload);
    assert.equal(first.length, 3);
    for (const s of first) {
      assert.equal(s.account, 'work');
      assert.equal(s.kind, 'chat');
      assert.match(s.client_message_id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    }

    // the second try sends the same intents, then the text on its own, once however often
    // Enter is pressed while the pictures go out
    state.refuseSend = false;
    state.slowSend = 150;
    await box.press('Enter');
    await box.press('Enter');
    // three pictures and the text, 150 ms each, one after the other; then a margin for a copy
    await page.locator('[data-send]:disabled').waitFor();
    await page.waitForTimeout(4 * 150 + 400);
    assert.equal(await page.locator('[data-attachment]').count(), 0);
    assert.equal(await box.inputValue(), '');
    const second = state.sends.slice(first.length + 1);
    assert.deepEqual(second.filter((s) => s.upload).map((s) => s.client_message_id), first.map((s) => s.client_message_id));
    assert.deepEqual(second.filter((s) => !s.upload), [{ account: 'work', jid: ALICE, kind: 'chat', body: 'here you go', md: false }]);
    await context.close();
  });

  test('a refused upload shows the error and keeps the draft; a file waits and goes to the file route', async () => {
    const state = { uploads: [], files: [], sends: [], slow: 400 };
    const { page, context, box } = await boxPage({ prepare: (p) => standIns(p, state) });
    await box.fill('draft stays');
    await paste(page, ['bad.png']);
    await page.getByText('Uploading…').waitFor();
    // sending while a picture uploads stops with a note and sends nothing
    await box.press('Enter');
    await page.locator('[data-toast]', { hasText: 'Still uploading the image…' }).waitFor();
    await page.locator('[data-toast][data-kind="error"]', { hasText: 'that image is too big' }).waitFor();
    assert.equal(await page.locator('[data-attachment]').count(), 0);
    assert.equal(await box.inputValue(), 'draft stays');
    assert.equal(state.sends.length, 0);

    await page.locator('[data-file-pick]').setInputFiles({ name: 'notes.pdf', mimeType: 'application/pdf', buffer: Buffer.from('%PDF-1.4 hello') });
    await page.locator('[data-attachment]', { hasText: 'notes.pdf' }).waitFor();
    assert.equal(state.uploads.length, 1, 'a file is not uploaded before sending');
    assert.equal(await page.locator('[data-file-pick]').inputValue(), '', 'the chooser is cleared for the next pick');
    await box.fill('');
    assert.equal(await page.locator('[data-send]').isEnabled(), true, 'an attachment alone can be sent');
    await box.press('Enter');
    await page.waitForFunction(() => document.querySelectorAll('[data-attachment]').length === 0);
    assert.deepEqual(state.files, [{ account: 'work', jid: ALICE, kind: 'chat', name: 'notes.pdf' }]);
    assert.equal(state.sends.length, 0, 'no text, no text message');
    assert.equal(await page.locator('[data-send]').isEnabled(), false);

    // a dropped picture takes the same road
    await page.locator('main').first().evaluate((el) => {
      const dt = new DataTransfer();
      dt.items.add(new File([new Uint8Array([1])], 'dropped.png', { type: 'image/png' }));
      el.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    });
    await page.locator('[data-attachment]', { hasText: 'dropped.png' }).waitFor();
    await context.close();
  });

  // The bytes are only the start of a picture's signature, so an engine that stores uploads
  // refuses them as well as one without the route.
  test('the engine\'s refusal of an upload is shown and the draft is kept', async () => {
    const { page, context, box } = await boxPage();
    await box.fill('keep me');
    await paste(page, ['x.png']);
    const toast = page.locator('[data-toast][data-kind="error"]').first();
    await toast.waitFor();
    assert.ok((await toast.innerText()).length > 0);
    assert.equal(await page.locator('[data-attachment]').count(), 0);
    assert.equal(await box.inputValue(), 'keep me');
    await context.close();
  });
});

describe('quick builders', () => {
  test('a ticket number shows the card; dismissing it hides it in this chat only', async () => {
    const { page, context, box } = await boxPage();
    const card = page.locator('[data-trigger-card]');
    await box.fill('see ticket 12345678 please');
    await card.waitFor();
    assert.match(await card.innerText(), /Ticket 12345678 detected/);
    // the default builder has no link: no Open and no Add link
    assert.equal(await card.getByText('Open').count(), 0);
    assert.equal(await card.getByText('Add link').count(), 0);
    await card.locator('[title="Dismiss"]').click();
    await card.waitFor({ state: 'detached' });
    await box.fill('the case 12345678 again');
    await page.waitForTimeout(100);
    assert.equal(await card.count(), 0);
    await data(page, (d, j) => d.select('work', j), OPS);
    await box.fill('case 12345678');
    await card.waitFor();
    await box.fill('/ticket 12345678');
    await card.waitFor({ state: 'detached' });
    await context.close();
  });

  test('the user\'s builders come first, fill their link, and bad patterns or script links are skipped', async () => {
    const settings = {
      triggers: [
        { id: 'broken', name: 'Broken', enabled: true, pattern: '(unclosed', url: 'https://x.example/{value}' },
        { id: 'off', name: 'Off', enabled: false, pattern: 'PR-(\\d+)', url: 'https://off.example/{value}' },
        { id: 'pr', name: 'Pull request', enabled: true, pattern: 'PR-(\\d+)', url: 'https://git.example/pulls/{value}?q={value}' },
        { id: 'js', name: 'Script', enabled: true, pattern: 'run (\\w+)', url: 'javascript:alert("{value}")' },
        { id: 'word', name: 'Host', enabled: true, pattern: 'srv[a-z&]+', url: 'https://cmdb.example/h/{value}' },
      ],
    };
    const { page, context, box } = await boxPage({ settings });
    const card = page.locator('[data-trigger-card]');
    await box.fill('look at pr-42 now');
    await card.waitFor();
    assert.match(await card.innerText(), /Pull request 42 detected/);
    await page.screenshot({ path: join(shots, 'composer-builder.png') });
    assert.equal(await card.locator('a', { hasText: 'Open' }).getAttribute('href'), 'https://git.example/pulls/42?q=42');
    await card.getByText('Add link').click();
    assert.equal(await box.inputValue(), 'look at pr-42 now https://git.example/pulls/42?q=42');
    await card.waitFor({ state: 'detached' });

    await box.fill('please run deploy');
    await card.waitFor();
    assert.match(await card.innerText(), /Script deploy detected/);
    assert.equal(await card.locator('a').count(), 0, 'a script template becomes no link');

    // no group: the whole match is the value, encoded into the link
    await box.fill('srvdb&co ');
    await card.waitFor();
    assert.equal(await card.locator('a').getAttribute('href'), 'https://cmdb.example/h/srvdb%26co');
    await context.close();
  });
});

describe('AI commands', () => {
  test('time windows and the words before them', async () => {
    const { page, context } = await boxPage();
    const cases = [
      ['', { minutes: 1440, feedOnly: false, rest: '' }],
      ['12 hours', { minutes: 720, feedOnly: false, rest: '' }],
      ['feed 2 days', { minutes: 2880, feedOnly: true, rest: '' }],
      ['BOTS the last 3h what broke?', { minutes: 180, feedOnly: true, rest: 'what broke?' }],
      ['0.01 hours', { minutes: 1, feedOnly: false, rest: '' }],
      ['in the past 90 mins deploy', { minutes: 90, feedOnly: false, rest: 'deploy' }],
      ['1.5 d', { minutes: 2160, feedOnly: false, rest: '' }],
      ['2 days feed', { minutes: 2880, feedOnly: false, rest: 'feed' }],
      ['the deploy', { minutes: 1440, feedOnly: false, rest: 'the deploy' }],
      ['3 dogs?', { minutes: 1440, feedOnly: false, rest: '3 dogs?' }],
      ['feedback please', { minutes: 1440, feedOnly: false, rest: 'feedback please' }],
    ];
    const got = await data(page, (d, list) => list.map(([t]) => d.parseWindow(t)), cases);
    cases.forEach(([text, want], i) => assert.deepEqual(got[i], want, text));
    const spans = await data(page, (d) => [1, 2, 60, 90, 120, 1440, 2880, 2160].map((m) => d.spanText(m)));
    assert.deepEqual(spans, ['1 minute', '2 minutes', '1 hour', '90 minutes', '2 hours', '1 day', '2 days', '36 hours']);
    await context.close();
  });

  test('summaries and answers become local cards with the route\'s answer or its error', async () => {
    const answers = [];
    const { page, context, seen, box } = await boxPage({
      prepare: (p) => p.route('**/api/llm/ask', async (route) => {
        const next = answers.shift();
        if (next.held) await next.held;
        return route.fulfill(next.status ? { status: next.status, json: { error: next.error } } : { json: next.json });
      }),
    });
    const cards = page.locator('[data-ai-card]');
    // the first answer is held until the test lets it go, however slow the machine
    let release;
    answers.push({ json: { count: 5, text: 'Bob shipped it.' }, held: new Promise((r) => { release = r; }) });
    await box.fill('/summarize 12 hours feed');
    await box.press('Enter');
    await cards.last().waitFor();
    // while it waits the card says what it does, and offers nothing to copy yet
    assert.equal(await cards.last().locator('[data-ai-waiting]').innerText(), 'Reading the transcript…');
    assert.equal(await cards.last().locator('[data-ai-copy]').count(), 0);
    // while one card waits, another request in this chat does nothing
    await box.fill('/ask what now?');
    await box.press('Enter');
    await page.waitForTimeout(300);
    release();
    await cards.last().getByText('Bob shipped it.').waitFor();
    assert.equal(await cards.count(), 1);
    assert.match(await cards.last().innerText(), /Summary · last 12 hours · 5 messages/);
    // a finished answer is copied as it reads
    await context.grantPermissions(['clipboard-read', 'clipboard-write']);
    await cards.last().locator('[data-ai-copy]').click();
    await page.waitForFunction(() => window.Alpine.$data(document.body).toasts.some((t) => t.text === 'Response copied'));
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'Bob shipped it.');
    const asked = seen.calls.filter((c) => c.path === '/api/llm/ask').map((c) => c.body);
    assert.deepEqual(asked, [{ account: 'work', jid: ALICE, minutes: 720, question: 'Focus on: feed', feedOnly: false }]);

    answers.push({ json: { count: 0, text: '' } });
    await box.fill('/summary feed 2 days');
    await box.press('Enter');
    await cards.nth(1).getByText('No messages in that time window.').waitFor();
    assert.match(await cards.nth(1).innerText(), /Automated summary · last 2 days/);

    answers.push({ status: 400, error: 'no AI service is set up (Settings → AI assistant)' });
    await box.fill('/ask 6 hours what did Bob decide?');
    await box.press('Enter');
    await cards.nth(2).getByText('no AI service is set up (Settings → AI assistant)').waitFor();
    // an error is no answer: red, headed so, and nothing to copy
    const failed = cards.nth(2);
    assert.equal(await failed.locator('[data-ai-label]').innerText(), 'Local AI unavailable');
    assert.doesNotMatch(await failed.innerText(), /Answer · last 6 hours/);
    assert.match(await failed.getAttribute('class'), /bg-red-50/);
    assert.equal(await failed.locator('[data-ai-copy]').count(), 0);
    assert.match(await cards.nth(0).getAttribute('class'), /bg-violet-50/);
    assert.equal(seen.calls.filter((c) => c.path === '/api/send').length, 0, 'nothing was sent to the chat');
    assert.equal(await box.inputValue(), '');
    await page.screenshot({ path: join(shots, 'ai-cards.png') });

    await cards.first().locator('[title="Dismiss"]').click();
    assert.equal(await cards.count(), 2);
    await context.close();
  });

  test('against the engine as it is, the card says what the engine answered', async () => {
    // the demo's own chat, whose messages the engine reads, and no AI service to read them
    const { page, context } = await web.open('/');
    await waitReady(page);
    await page.evaluate(() => window.Alpine.$data(document.body).select('work', 'alice@acme.example'));
    const box = page.locator('[data-composer] textarea');
    await box.waitFor();
    // the first Enter picks the command from the / menu, the second sends it
    await box.fill('/summarize');
    await box.press('Enter');
    assert.equal(await box.inputValue(), '/summarize ');
    await box.press('Enter');
    const card = page.locator('[data-ai-card]').last();
    await card.waitFor();
    await page.waitForFunction(() => !window.Alpine.$data(document.body).aiBusy());
    // the engine's refusal comes as the error card: red, headed so, nothing to copy
    assert.equal(await card.getAttribute('data-error'), '1');
    assert.equal(await card.locator('[data-ai-label]').innerText(), 'Local AI unavailable');
    assert.match(await card.innerText(), /no local LLM found/);
    assert.match(await card.getAttribute('class'), /bg-red-50/);
    assert.equal(await card.locator('[data-ai-copy]').count(), 0);
    assert.doesNotMatch(await card.innerText(), /Reading the transcript…|Thinking…/);
    await page.screenshot({ path: join(shots, 'ai-card-unavailable.png') });
    await context.close();
  });
});

describe('what is sent as typed', () => {
  test('/me and unknown slash words go to the chat; a reply in progress yields to a command', async () => {
    const { page, context, seen, box } = await boxPage();
    for (const text of ['/me waves', '/deploy now']) {
      await box.fill(text);
      await box.press('Enter');
      await page.waitForFunction((t) => document.querySelector('[data-composer] textarea').value === t, text);
    }
    const bodies = seen.calls.filter((c) => c.path === '/api/send').map((c) => c.body.body);
    assert.deepEqual(bodies, ['/me waves', '/deploy now']);

    await data(page, (d) => d.startReply(d.cur().msgs.find((m) => m.uid === 'a3')));
    await page.locator('[data-compose-banner]').waitFor({ state: 'visible' });
    await box.fill('/help ask');
    await box.press('Enter');
    await page.locator('[data-ai-card]', { hasText: 'Command: /ask' }).waitFor();
    assert.equal(seen.calls.filter((c) => c.path === '/api/msg/action').length, 0);
    assert.equal(await page.locator('[data-compose-banner]').isVisible(), true, 'the reply is still waiting');
    await context.close();
  });

  test('the help card links to Help & FAQ, which also opens when no chat is open', async () => {
    const { page, context, box } = await boxPage();
    await box.fill('/help');
    await box.press('Enter');
    assert.equal(await box.inputValue(), '/help ');
    await box.press('Enter');
    const card = page.locator('[data-ai-card]', { hasText: 'Commands' });
    await card.waitFor();
    assert.match(await card.innerText(), /Type \/ in the message box to pick one\. \/help summarize explains a single command\. Help & FAQ has shortcuts and everything else\./);
    await card.getByRole('link', { name: 'Help & FAQ' }).click();
    await page.waitForFunction(() => window.Alpine.$data(document.body).modal === 'help');
    await data(page, (d) => { d.modal = null; d.active = null; d.showCommandHelp('ask'); });
    assert.equal(await data(page, (d) => d.modal), 'help');
    await context.close();
  });

  test('Enter on a touch device is a new line', async () => {
    const { page, context, seen, box } = await boxPage();
    await data(page, (d) => { d.touch = true; });
    await box.fill('one');
    await box.press('Enter');
    await box.pressSequentially('two');
    assert.equal(await box.inputValue(), 'one\ntwo');
    assert.equal(seen.calls.filter((c) => c.path === '/api/send').length, 0);
    await context.close();
  });
});
