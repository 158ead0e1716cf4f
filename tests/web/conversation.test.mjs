// The conversation view against the real engine: every formatting case of a sample chat, hostile
// message bodies that must stay inert, and the message box (sending, drafts, edits, replies).
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, test } from 'node:test';

import { waitReady, withoutTicket } from './lib/browser.mjs';
import { snapshot } from './lib/fixture.mjs';
import { browserSuite, data } from './lib/suite.mjs';

// pictures for a person to look at; overwritten by every run
const shots = process.env.VELKIN_SHOTS || join(tmpdir(), 'velkin-shots');
mkdirSync(shots, { recursive: true });

// The demo's digest opens a dialog at start; these tests are about the chat underneath.
const web = browserSuite({ args: ['-demo'], env: { DEMO_NODIGEST: '1' } });

const at = (n) => new Date(Date.UTC(2026, 11, 21, 12, 0, 0) - n * 60000).toISOString();
const msg = (uid, body, ago, extra = {}) => ({ uid, id: 'id-' + uid, from: 'Alice Chen', fromJid: 'alice@work.example/pc', body, ts: at(ago), out: false, ...extra });

const sample = [
  msg('f1', '# this is a comment', 90),
  msg('f2', '## Release notes\n\n- **fast** start\n- smaller build\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n![logo](https://evil.example/x.png) [docs](https://docs.example/guide)', 80, { md: true }),
  msg('f3', 'Here it is:\n```python\ndef hello():\n    return 42\n```', 70),
  msg('f4', '{"name":"velkin","tags":["chat","xmpp"],"ok":true}', 60),
  msg('f5', 'host,port,state\nalpha,5222,up\nbeta,5269,down', 50),
  msg('f6', '--- a/x.txt\n+++ b/x.txt\n@@ -1,2 +1,2 @@\n-old line\n+new line\n same', 40),
  msg('f7', 'Ship it 🚀', 30, { reactions: { '👍': ['demo@work.example', 'bob@work.example'], '🎉': ['carol@work.example'] } }),
  msg('f8', 'Sounds good, thanks for the update.', 20, { out: true, from: 'Me', edited: true }),
  msg('f9', 'Agreed, after standup.', 15, { replyTo: 'id-f8', replyFrom: 'Me', replyText: 'Sounds good, thanks for the update.' }),
  msg('f10', '', 12, { deleted: true }),
  msg('f11', 'https://pics.example/holiday/beach.jpg', 10),
  msg('f12', 'See <https://x.example/a?b=1&c="2"> please', 5),
];

async function chatPage(msgs, { settings = {}, prepare } = {}) {
  const { page, context, seen } = await web.open('/');
  await waitReady(page);
  if (prepare) await prepare(page);
  const snap = snapshot();
  snap.state[0].convs[0].msgs = msgs;
  Object.assign(snap.settings, settings);
  await page.evaluate((s) => {
    const d = window.Alpine.$data(document.body);
    d.handle('snapshot', s);
    d.select('work', 'alice@work.example');
  }, snap);
  await page.locator('[data-rows] .mrow').first().waitFor();
  return { page, context, seen };
}

const row = (page, uid) => page.locator(`.mrow[data-uid="${uid}"]`);

describe('formatting', () => {
  test('the sample chat renders every case', async () => {
    const { page, context, seen } = await chatPage(sample);
    // a lone comment line from a sender not on the Markdown list stays text
    assert.equal(await row(page, 'f1').locator('[data-body] h1').count(), 0);
    assert.equal((await row(page, 'f1').locator('[data-body]').innerText()).trim(), '# this is a comment');

    const md = row(page, 'f2').locator('.md');
    assert.equal(await md.locator('h2').innerText(), 'Release notes');
    assert.equal(await md.locator('li').count(), 2);
    assert.equal(await md.locator('table td').count(), 2);
    assert.equal(await md.locator('img').count(), 0, 'Markdown pictures are dropped');
    assert.equal(await md.locator('a').getAttribute('rel'), 'noopener noreferrer');

    const label = (uid) => row(page, uid).locator('.cb-label').allInnerTexts();
    assert.deepEqual(await label('f3'), ['python']);
    assert.ok(await row(page, 'f3').locator('.hljs-keyword').count() > 0, 'python is coloured');
    assert.match(await row(page, 'f3').innerText(), /Here it is:/);
    assert.deepEqual(await label('f4'), ['json · auto-detected']);
    assert.match(await row(page, 'f4').locator('pre').innerText(), /^\{\n {2}"name": "velkin",/);
    assert.deepEqual(await label('f5'), ['csv · 2 rows · auto-detected']);
    assert.equal(await row(page, 'f5').locator('td').count(), 6);
    assert.deepEqual(await label('f6'), ['diff · auto-detected']);
    assert.ok(await row(page, 'f6').locator('.hljs-addition').count() > 0, 'the diff is coloured');

    const reactions = await row(page, 'f7').locator('[data-reactions] button').allInnerTexts();
    assert.deepEqual(reactions.map((t) => t.replace(/\s+/g, ' ').trim()), ['👍 2', '🎉 1']);
    assert.equal(await row(page, 'f7').locator('[data-reactions] button').first().getAttribute('title'), 'demo, bob');
    assert.equal(await row(page, 'f8').locator('[data-edited]').isVisible(), true);
    assert.equal(await row(page, 'f7').locator('[data-edited]').isVisible(), false);
    assert.equal((await row(page, 'f9').locator('[data-quote]').innerText()).trim(), 'Me: Sounds good, thanks for the update.');
    assert.equal(await row(page, 'f10').locator('[data-deleted]').innerText(), 'This message was deleted');
    assert.equal(await row(page, 'f10').locator('[data-reactions]').isVisible(), false);
    // an outside picture waits for a click: reading a chat fetches nothing from elsewhere
    const pic = row(page, 'f11').locator('.pic-card');
    assert.match(await pic.innerText(), /beach\.jpg[\s\S]*Show image from pics\.example/);
    assert.equal(await pic.locator('img').count(), 0);
    // links are found in the raw text: the bracket and the quote stay outside the address
    assert.equal(await row(page, 'f12').locator('a').getAttribute('href'), 'https://x.example/a?b=1&c=');
    assert.equal(context.outside.filter((u) => !u.startsWith('https://pics.example')).length, 0, context.outside.join(' '));
    await page.screenshot({ path: join(shots, 'conversation-light.png') });
    await page.evaluate(() => { const log = document.querySelector('.chat-log'); log.dispatchEvent(new WheelEvent('wheel')); log.scrollTop = 0; });
    await page.waitForTimeout(100);
    await page.screenshot({ path: join(shots, 'conversation-top.png') });
    await page.evaluate(() => document.documentElement.classList.add('dark'));
    await page.screenshot({ path: join(shots, 'conversation-dark.png') });
    assert.deepEqual(seen.problems, []);
    await context.close();
  });

  test('xmpp: addresses in Markdown stay xmpp: links', async () => {
    const { page, context } = await chatPage([
      msg('x1', '**Join** xmpp:team@conference.example.org?join, or write to xmpp:bob@example.org.', 3, { md: true }),
      msg('x2', '[Bob](xmpp:bob@example.org) and <xmpp:carol@example.org> and `xmpp:code@example.org`', 2, { md: true }),
      msg('x3', 'mail me at ann@example.org', 1, { md: true }),
    ]);
    const links = async (uid) => row(page, uid).locator('.md a').evaluateAll((as) => as.map((a) => [a.getAttribute('href'), a.textContent]));
    assert.deepEqual(await links('x1'), [
      ['xmpp:team@conference.example.org?join', 'xmpp:team@conference.example.org?join'],
      ['xmpp:bob@example.org', 'xmpp:bob@example.org'],
    ]);
    assert.deepEqual(await links('x2'), [['xmpp:bob@example.org', 'Bob'], ['xmpp:carol@example.org', 'xmpp:carol@example.org']]);
    assert.equal(await row(page, 'x2').locator('.md code').innerText(), 'xmpp:code@example.org');
    // a plain e-mail address is still a mail link
    assert.deepEqual(await links('x3'), [['mailto:ann@example.org', 'ann@example.org']]);
    await context.close();
  });

  test('rows group by sender within five minutes and break at a new day', async () => {
    const base = Date.UTC(2026, 11, 20, 23, 50, 0);
    const t = (s) => new Date(base + s * 1000).toISOString();
    const { page, context } = await chatPage([
      { ...msg('g1', 'one', 0), ts: t(0) },
      { ...msg('g2', 'two', 0), ts: t(299) },
      { ...msg('g3', 'three', 0), ts: t(599) },
      { ...msg('g4', 'four', 0), ts: t(700) },
      { ...msg('g5', 'mine', 0), ts: t(710), out: true, from: 'Me' },
    ]);
    const heads = await page.evaluate(() => [...document.querySelectorAll('.mrow')].map((r) => r.querySelector('[data-head]').offsetParent !== null));
    // g2 follows g1 within 4:59; g3 comes 5:00 after g2; g4 is past midnight; g5 is another sender
    assert.deepEqual(heads, [true, false, true, true, true]);
    assert.equal(await page.locator('[data-day]:visible').count(), 2);
    await context.close();
  });
});

describe('hostile message bodies stay inert', () => {
  const attacks = [
    ['script tag', '<script>window.__pwned = "script"</script>hi'],
    ['event attribute', '<img src=x onerror="window.__pwned=\'onerror\'"><b onmouseover="window.__pwned=1">b</b>'],
    ['javascript link', '[click](javascript:window.__pwned=1) <a href="JaVaScRiPt:window.__pwned=1">x</a>'],
    ['data link', '<a href="data:text/html,<script>parent.__pwned=1</script>">d</a>'],
    ['style overlay', 'look <span style="position:fixed;inset:0;z-index:9999;background:red" class="fixed inset-0 bg-red-600" id="app">cover</span> here'],
    ['page click markers', '<span data-showimg="https://evil.example/t.png" data-copy data-copyurl="x">marker</span>'],
    ['Alpine directives', '<div x-data="{}" x-init="window.__pwned=\'x-init\'" @click="window.__pwned=1" :class="window.__pwned=2" x-html="1">alp</div>'],
    ['svg and iframe', '<svg onload="window.__pwned=1"><script>window.__pwned=2</script></svg><iframe src="javascript:parent.__pwned=3"></iframe>'],
    ['form', '<form action="https://evil.example"><input name="p"><button>go</button></form>'],
  ];
  const msgs = [];
  attacks.forEach(([, body], i) => {
    msgs.push(msg('p' + i, body, 100 - i));
    msgs.push(msg('m' + i, body, 50 - i, { md: true }));
  });

  test('none runs and none of their markup survives', async () => {
    const { page, context } = await chatPage(msgs);
    await page.locator('.mrow[data-uid="m0"]').waitFor();
    // give event handlers and the framework's mutation watcher every chance to fire
    for (const el of await page.locator('.msg-html *').all()) await el.dispatchEvent('click').catch(() => {});
    await page.waitForTimeout(200);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    const leftovers = await page.evaluate(() => {
      const bad = [];
      for (const el of document.querySelectorAll('.msg-html *')) {
        const uid = el.closest('.mrow').dataset.uid;
        if (['SCRIPT', 'IMG', 'SVG', 'IFRAME', 'FORM', 'INPUT', 'BUTTON', 'STYLE'].includes(el.tagName.toUpperCase()) && !el.closest('.cb-h, .linkline, .pic-card')) bad.push(uid + ' tag ' + el.tagName);
        for (const a of el.attributes) {
          const n = a.name;
          // the page's own boxes carry classes; inside a Markdown body only code boxes may
          const inMd = !!(el.parentElement && el.parentElement.closest('.md'));
          const pageOwn = (n === 'class' && !inMd) || (n === 'data-copy' && el.closest('.cb-h'));
          if (/^(on|x-|@|:|style$|id$|data-)/.test(n) && !pageOwn) bad.push(uid + ' attr ' + n);
          if (n === 'class' && inMd && !el.closest('.cb')) bad.push(uid + ' class ' + a.value);
          if (n === 'href' && !/^(https?:|mailto:|xmpp:)/i.test(a.value)) bad.push(uid + ' href ' + a.value);
        }
      }
      return bad;
    });
    assert.deepEqual(leftovers, []);
    // the plain rows show the markup as text
    assert.match(await row(page, 'p0').innerText(), /<script>window.__pwned = "script"<\/script>hi/);
    // and so do the Markdown rows: no element the sender wrote comes to exist
    assert.equal(await row(page, 'm4').locator('.md span').count(), 0);
    assert.match(await row(page, 'm4').innerText(), /<span style="position:fixed/);
    await context.close();
  });
});

describe('the message box', () => {
  test('sending goes to the engine; a refusal brings the draft back; drafts stay per chat', async () => {
    const { page, context, seen } = await chatPage(sample);
    const box = page.locator('[data-composer] textarea');
    await box.fill('hello :fire:');
    await box.press('Enter');
    const toast = page.locator('[data-toast][data-kind="error"]').first();
    await toast.waitFor();
    // the demo's accounts are off, so the engine refuses
    assert.match(await toast.innerText(), /account is not connected/);
    const sent = seen.calls.find((c) => c.path === '/api/send');
    assert.deepEqual(sent.body, { account: 'work', jid: 'alice@work.example', kind: 'chat', body: 'hello 🔥', md: false });
    assert.equal(await box.inputValue(), 'hello 🔥', 'a closed short code turns into its emoji as typed');

    await page.evaluate(() => window.Alpine.$data(document.body).select('work', 'ops@conference.work.example'));
    await page.waitForFunction(() => document.querySelector('[data-composer] textarea').value === '');
    await box.fill('room draft');
    await page.evaluate(() => window.Alpine.$data(document.body).select('work', 'alice@work.example'));
    await page.waitForFunction(() => document.querySelector('[data-composer] textarea').value === 'hello 🔥');
    await page.evaluate(() => window.Alpine.$data(document.body).select('work', 'ops@conference.work.example'));
    await page.waitForFunction(() => document.querySelector('[data-composer] textarea').value === 'room draft');

    // /md sends Markdown as written
    await box.fill('/md **bold** :)');
    await box.press('Enter');
    await page.waitForFunction(() => document.querySelector('[data-composer] textarea').value === '/md **bold** :)');
    const mdSent = seen.calls.filter((c) => c.path === '/api/send').pop();
    assert.equal(mdSent.body.body, '**bold** :)');
    assert.equal(mdSent.body.md, true);
    await context.close();
  });

  test('Up edits the last own message in place; a reply goes through the message action', async () => {
    const { page, context, seen } = await chatPage(sample);
    const box = page.locator('[data-composer] textarea');
    await box.focus();
    await box.press('ArrowUp');
    const editor = page.locator('[data-inline-edit] textarea');
    await editor.waitFor();
    assert.equal(await editor.inputValue(), 'Sounds good, thanks for the update.');
    // the same text sends nothing; blanks are refused
    await editor.press('Enter');
    await editor.waitFor({ state: 'detached' });
    assert.equal(seen.calls.filter((c) => c.path === '/api/msg/action').length, 0);
    await box.press('ArrowUp');
    await editor.fill('   ');
    await editor.press('Enter');
    await page.locator('[data-toast]', { hasText: "An edited message can't be empty" }).waitFor();
    await editor.fill('Sounds great');
    // the empty edit's toast is an error toast too: wait for the engine's refusal itself
    const answered = page.waitForResponse((r) => r.url().endsWith('/api/msg/action'));
    await editor.press('Enter');
    await answered;
    await page.locator('[data-toast][data-kind="error"]').filter({ hasNotText: "can't be empty" }).first().waitFor();
    const edit = seen.calls.find((c) => c.path === '/api/msg/action');
    assert.deepEqual(edit.body, { account: 'work', jid: 'alice@work.example', action: 'edit', uid: 'f8', body: 'Sounds great' });
    // the refused edit reopens with the new text
    await page.waitForFunction(() => document.querySelector('[data-inline-edit] textarea')?.value === 'Sounds great');
    await editor.press('Escape');

    await row(page, 'f7').hover();
    await row(page, 'f7').locator('[data-toolbar] [title="Reply"]').click();
    await page.locator('[data-compose-banner]').waitFor({ state: 'visible' });
    assert.equal(await page.locator('[data-compose-banner]').innerText(), 'Replying to Alice Chen: Ship it 🚀');
    await box.fill('on it');
    await box.press('Enter');
    await page.waitForFunction(() => document.querySelector('[data-composer] textarea').value === 'on it');
    const reply = seen.calls.filter((c) => c.path === '/api/msg/action').pop();
    assert.deepEqual(reply.body, { account: 'work', jid: 'alice@work.example', action: 'reply', uid: 'f7', body: 'on it' });
    // the refused reply keeps its banner: the draft is back at once, but x-show brings the
    // banner back on the next animation frame, so it is waited for rather than looked at once
    assert.deepEqual(await data(page, (d) => [d.compose && d.compose.type, d.compose && d.compose.uid]), ['reply', 'f7']);
    await page.locator('[data-compose-banner]').waitFor({ state: 'visible' });
    await box.press('Escape');
    await page.locator('[data-compose-banner]').waitFor({ state: 'hidden' });
    await context.close();
  });

  test('a reply refused after the user moved on leaves what they did since alone', async () => {
    const { page, context } = await chatPage(sample);
    const box = page.locator('[data-composer] textarea');
    // each answer of the engine is held until the user has moved on, then refused
    const gates = [];
    await page.route('**/api/msg/action', async (route) => {
      const gate = gates.shift();
      gate.reached();
      await gate.held;
      await route.fulfill({ status: 409, json: { error: 'the account is offline' } });
    });
    const cases = [
      { name: 'more was typed', meanwhile: () => box.fill('second thought'), want: { draft: 'second thought', compose: null } },
      { name: 'another reply was started', meanwhile: () => data(page, (d) => d.startReply(d.cur().msgs.find((m) => m.uid === 'f1'))),
        want: { draft: '', compose: ['reply', 'f1'] } },
    ];
    for (const c of cases) {
      const gate = {};
      gate.held = new Promise((resolve) => { gate.answer = resolve; });
      const reached = new Promise((resolve) => { gate.reached = resolve; });
      gates.push(gate);
      await data(page, (d) => d.startReply(d.cur().msgs.find((m) => m.uid === 'f7')));
      await box.fill('on it');
      await box.press('Enter');
      await reached;
      await c.meanwhile();
      gate.answer();
      await page.locator('[data-toast][data-kind="error"]', { hasText: 'the account is offline' }).waitFor();
      const got = await data(page, (d) => ({ draft: d.draftText(), compose: d.compose && [d.compose.type, d.compose.uid] }));
      assert.deepEqual(got, c.want, c.name);
      await data(page, (d) => { d.compose = null; d.setDraft(''); d.toasts = []; });
    }
    await context.close();
  });
});

describe('the transcript window and message actions', () => {
  test('scrolling up widens the window without moving the text; the room asks for earlier history', async () => {
    const many = Array.from({ length: 150 }, (_, i) => msg('w' + i, 'line ' + i, 300 - i * 1.5));
    const { page, context, seen } = await chatPage(many);
    assert.equal(await page.locator('.mrow').count(), 60);
    assert.equal(await page.locator('.mrow').first().getAttribute('data-uid'), 'w90');
    const before = await page.evaluate(() => {
      const log = document.querySelector('.chat-log');
      log.dispatchEvent(new WheelEvent('wheel'));
      log.scrollTop = 100;
      const el = document.querySelector('.mrow[data-uid="w95"]');
      return el.getBoundingClientRect().top;
    });
    await page.waitForFunction(() => document.querySelectorAll('.mrow').length === 150);
    await page.waitForTimeout(50);
    const afterTop = await page.evaluate(() => document.querySelector('.mrow[data-uid="w95"]').getBoundingClientRect().top);
    assert.ok(Math.abs(afterTop - before) < 2, `the row being read stays put (${before} → ${afterTop})`);
    // a one-to-one chat without an archive or saved history offers no earlier messages
    assert.equal(await page.locator('[data-load-earlier]').isVisible(), false);

    await page.evaluate(() => window.Alpine.$data(document.body).select('work', 'ops@conference.work.example'));
    await page.locator('[data-load-earlier]').click();
    await page.locator('[data-toast]').first().waitFor();
    assert.deepEqual(seen.calls.find((c) => c.path === '/api/history/earlier').body, { account: 'work', jid: 'ops@conference.work.example' });
    await context.close();
  });

  test('reacting and deleting go through the message action', async () => {
    const { page, context, seen } = await chatPage(sample);
    await row(page, 'f7').locator('[data-reactions] button').first().click();
    await row(page, 'f8').hover();
    await row(page, 'f8').locator('[data-toolbar] [title="React"]').click();
    await row(page, 'f8').locator('[data-react-picker] button', { hasText: '🔥' }).click();
    page.once('dialog', (d) => d.accept());
    await row(page, 'f8').hover();
    await row(page, 'f8').locator('[data-toolbar] [title="Delete"]').click();
    await page.waitForFunction(() => true);
    await page.waitForTimeout(300);
    const actions = seen.calls.filter((c) => c.path === '/api/msg/action').map((c) => [c.body.action, c.body.uid, c.body.emoji || '']);
    assert.deepEqual(actions, [['react', 'f7', '👍'], ['react', 'f8', '🔥'], ['retract', 'f8', '']]);
    // received messages have no Edit or Delete
    await row(page, 'f7').hover();
    assert.equal(await row(page, 'f7').locator('[data-toolbar] [title="Edit"]').isVisible(), false);
    assert.equal(await row(page, 'f7').locator('[data-toolbar] [title="Delete"]').isVisible(), false);
    await context.close();
  });
});

describe('link cards', () => {
  const now = (mins) => new Date(Date.now() - mins * 60000).toISOString();
  const previews = {
    'https://news.example/story': { url: 'https://news.example/story', title: 'Velkin ships', description: 'A long description. '.repeat(10), site: 'News', facts: ['5 min read'] },
    'https://only.example/x': { url: 'https://only.example/x', title: 'Only the link', site: 'Only' },
    'https://evil.example/p': { url: 'https://evil.example/p', title: '<img src=x onerror="window.__pwned=1">', description: '<b x-init="window.__pwned=2">d</b>', image: 'javascript:window.__pwned=3' },
  };

  test('recent links get the engine\'s card; old, skipped and picture links get none', async () => {
    const { page, context, seen } = await chatPage([
      { ...msg('l3', 'old https://old.example/a', 0), ts: now(4 * 24 * 60) },
      { ...msg('l1', 'Read this https://news.example/story.', 0), ts: now(5) },
      { ...msg('l2', ' https://only.example/x ', 0), ts: now(4) },
      { ...msg('l4', 'https://evil.example/p', 0), ts: now(3) },
      { ...msg('l5', 'https://a.skip.example/z and', 0), ts: now(2) },
      { ...msg('l6', 'https://skip.example/z and', 0), ts: now(1) },
    ], {
      settings: { links: { enabled: true, size: 'small', skip: ['*.skip.example'] } },
      prepare: (page) => page.route('**/api/link/preview', async (route) => {
        const { url } = route.request().postDataJSON();
        if (previews[url]) return route.fulfill({ json: previews[url] });
        return route.fulfill({ status: 400, json: { error: 'no preview' } });
      }),
    });
    await row(page, 'l1').locator('[data-link-card]').waitFor();
    await row(page, 'l4').locator('[data-link-card]').waitFor();
    const card = row(page, 'l1').locator('[data-link-card]');
    assert.equal(await card.locator('[data-link-title]').innerText(), 'Velkin ships');
    assert.equal(await card.locator('a').getAttribute('href'), 'https://news.example/story');
    assert.equal(await card.getAttribute('data-size'), 'small');
    await card.locator('[title="Bigger preview"]').click();
    assert.equal(await card.getAttribute('data-size'), 'medium');
    // a message that is only the link shows only the card; closing the card brings the link back
    assert.equal(await row(page, 'l2').locator('[data-body]').count(), 0);
    await row(page, 'l2').locator('[title="Hide this preview"]').click();
    assert.match(await row(page, 'l2').locator('[data-body]').innerText(), /only\.example/);
    // a preview's fields are text, and a script address is no picture
    assert.equal(await row(page, 'l4').locator('[data-link-title]').innerText(), '<img src=x onerror="window.__pwned=1">');
    assert.equal(await row(page, 'l4').locator('[data-link-card] img').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await page.waitForTimeout(400);
    const asked = seen.calls.filter((c) => c.path === '/api/link/preview').map((c) => c.body.url).sort();
    assert.deepEqual(asked, ['https://evil.example/p', 'https://news.example/story', 'https://only.example/x', 'https://skip.example/z']);
    assert.equal(await row(page, 'l6').locator('[data-link-card]').count(), 0, 'a failed preview gives no card');
    await page.screenshot({ path: join(shots, 'link-cards.png') });
    await context.close();
  });

  test('a card without a picture shows the logo on white, else its icon, else the first letter', async () => {
    const tiles = {
      'https://brand.example/a': { url: 'https://brand.example/a', title: 'Branded', site: 'Brand', logo: '/api/brand-logo/brand.png', color: '#123456' },
      'https://icon.example/b': { url: 'https://icon.example/b', title: 'With icon', site: 'Maps', icon: 'map-pin', color: '#fafafa' },
      'https://letter.example/c': { url: 'https://letter.example/c', title: 'Plain', site: 'zeta' },
      'https://pic.example/d': { url: 'https://pic.example/d', title: 'Pictured', site: 'Pic', image: '/api/media/f/preview/x/thumb.jpg', logo: '/api/brand-logo/pic.png' },
      'https://far.example/e': { url: 'https://far.example/e', title: 'Far logo', site: 'Far', logo: 'https://tracker.example/logo.png' },
    };
    const { page, context } = await chatPage([
      { ...msg('t1', 'see https://brand.example/a', 0), ts: now(5) },
      { ...msg('t2', 'see https://icon.example/b', 0), ts: now(4) },
      { ...msg('t3', 'see https://letter.example/c', 0), ts: now(3) },
      { ...msg('t4', 'see https://pic.example/d', 0), ts: now(2) },
      { ...msg('t5', 'see https://far.example/e', 0), ts: now(1) },
    ], {
      settings: { links: { enabled: true, size: 'small' } },
      prepare: (page) => page.route('**/api/link/preview', (route) => route.fulfill({ json: tiles[route.request().postDataJSON().url] })),
    });
    for (const uid of ['t1', 't2', 't3', 't4', 't5']) await row(page, uid).locator('[data-link-card]').waitFor();
    const tile = (uid) => row(page, uid).locator('[data-link-tile]');
    assert.equal(withoutTicket(await tile('t1').locator('[data-link-logo]').getAttribute('src')), '/api/brand-logo/brand.png');
    assert.equal(await tile('t1').evaluate((el) => getComputedStyle(el).backgroundColor), 'rgb(255, 255, 255)');
    assert.equal(await tile('t2').locator('svg').count(), 1);
    // a near-white colour is darkened on the light theme, and the text turns dark on it
    const light = await tile('t2').evaluate((el) => [getComputedStyle(el).backgroundColor, getComputedStyle(el).color]);
    assert.notEqual(light[0], 'rgb(250, 250, 250)');
    assert.equal(light[1], 'rgb(24, 24, 27)');
    assert.equal(await tile('t3').innerText(), 'Z');
    // with a picture there is no tile; the small logo stands before the site
    assert.equal(await tile('t4').count(), 0);
    assert.equal(await row(page, 't4').locator('[data-link-logo]').count(), 1);
    // a logo from anywhere but the engine is not shown
    assert.equal(await row(page, 't5').locator('[data-link-logo]').count(), 0);
    assert.equal(await tile('t5').innerText(), 'F');

    const colours = await page.evaluate(() => {
      const d = window.Alpine.$data(document.body);
      const out = {};
      d.dark = false;
      out.lightWhite = d.linkTile({ color: '#ffffff', site: 'x' });
      out.named = d.linkTile({ color: 'rebeccapurple', site: 'x' });
      d.dark = true;
      out.darkBlack = d.linkTile({ color: 'black', site: 'x' });
      out.bad = d.linkTile({ color: 'not a colour', site: 'abc' });
      d.dark = false;
      return out;
    });
    assert.equal(colours.lightWhite.background, 'rgb(217, 217, 217)');  // one step of 15 % towards black
    assert.equal(colours.lightWhite.color, '#18181b');
    assert.equal(colours.named.background, 'rgb(102, 51, 153)');
    assert.notEqual(colours.darkBlack.background, 'rgb(0, 0, 0)');
    assert.match(colours.bad.background, /^rgb\(/);
    await page.screenshot({ path: join(shots, 'link-tiles.png') });
    await context.close();
  });
});

describe('commands in the message box', () => {
  test('the / menu, a command that runs at once, help, usage and short codes', async () => {
    const { page, context, seen } = await chatPage(sample);
    const box = page.locator('[data-composer] textarea');
    await box.pressSequentially('/');
    const menu = page.locator('[data-cmd-menu]');
    await menu.waitFor();
    assert.equal(await menu.locator('button').count(), 7);
    await box.pressSequentially('md');
    assert.deepEqual((await menu.locator('button > span:first-child').allInnerTexts()), ['/md', '/mdhelp']);
    await box.press('ArrowDown');
    await box.press('Enter');
    // mdhelp takes no argument: it runs at once and leaves a local card
    const card = page.locator('[data-ai-card]').last();
    await card.waitFor();
    assert.match(await card.innerText(), /Markdown[\s\S]*\*\*bold\*\*/);
    assert.equal(await box.inputValue(), '');

    await box.fill('/help nope');
    await box.press('Enter');
    await page.locator('[data-ai-card]', { hasText: 'There\'s no command called "nope". Type / to see them.' }).waitFor();
    assert.match(await page.locator('[data-ai-card]').last().innerText(), /\/summarize \[12 hours\]/);

    // picking a command that takes an argument only fills it in; sending it bare shows its usage
    await box.fill('/ask');
    await box.press('Enter');
    assert.equal(await box.inputValue(), '/ask ');
    await box.press('Enter');
    await page.locator('[data-toast]', { hasText: 'Usage: /ask [12 hours] what did we decide about the deploy?' }).waitFor();

    await box.fill('');
    await box.pressSequentially('so hot :fire: ');
    assert.equal(await box.inputValue(), 'so hot 🔥 ');
    assert.equal(seen.calls.filter((c) => c.path === '/api/send').length, 0, 'no command was sent');
    await page.locator('[data-ai-card] [title="Dismiss"]').first().click();
    assert.equal(await page.locator('[data-ai-card]').count(), 1);
    await page.screenshot({ path: join(shots, 'commands.png') });
    await context.close();
  });
});
