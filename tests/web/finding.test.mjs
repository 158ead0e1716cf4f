// Finding things and getting text out, against the real demo engine: the quick switcher, the
// message search and going to a hit, the activity log, the transcript export links, the
// settings import and copying a stretch of chat as dated lines.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { withoutTicket } from './lib/browser.mjs';
import { browserSuite, data, waitSettled } from './lib/suite.mjs';

// The demo's digest opens a dialog at start, which would cover these.
const web = browserSuite({ args: ['-demo'], env: { DEMO_NODIGEST: '1' } });

async function open() {
  const opened = await web.open('/');
  await waitSettled(opened.page);
  return opened;
}
const names = (page) => page.locator('[data-dialog="switcher"] [data-switcher-row] [data-name]').allInnerTexts();

describe('the quick switcher', () => {
  test('matches every word in any order, lists an open chat once, moves round and opens', async () => {
    const { page, seen } = await open();
    await data(page, (d) => d.select('work', 'alice@acme.example'));
    await page.keyboard.press('Control+k');
    const box = page.locator('[data-switcher-q]');
    await box.waitFor();
    await page.waitForFunction(() => document.activeElement?.hasAttribute('data-switcher-q'));

    await box.fill('chen ali');
    assert.deepEqual(await names(page), ['Alice Chen']);
    const row = page.locator('[data-switcher-row]').first();
    assert.equal(await row.getAttribute('data-kind'), 'tab', 'the open chat, not the contact as well');
    assert.equal(await row.locator('[data-kind-label]').innerText(), 'open');

    await box.fill('zzqq');
    await page.locator('[data-switcher-empty]', { hasText: 'Nothing matches.' }).waitFor();

    await box.fill('');
    const all = await names(page);
    assert.ok(all.length > 2 && all.length <= 12, `${all.length} rows`);
    await box.press('ArrowUp');
    assert.equal(await data(page, (d) => d.switcher.idx), all.length - 1, 'up from the first row is the last');
    await box.press('ArrowDown');
    assert.equal(await data(page, (d) => d.switcher.idx), 0);

    // a contact without an open chat is opened through the engine
    const contact = await data(page, (d) => d.switcherItems().find((it) => it.kind === 'contact'));
    assert.ok(contact, 'the demo has contacts without a chat');
    await box.fill(contact.jid);
    await box.press('Enter');
    await page.waitForFunction((jid) => window.Alpine.$data(document.body).active?.jid === jid, contact.jid);
    assert.ok(!await data(page, (d) => d.modal), 'the switcher closed');
    assert.ok(seen.calls.some((c) => c.path === '/api/chat/open' && c.body.jid === contact.jid));
    assert.deepEqual(seen.problems, []);
  });
});

describe('message search', () => {
  test('short queries, highlighted results, scope, and going to a hit', async () => {
    const { page, seen } = await open();
    await page.keyboard.press('Control+Shift+F');
    const box = page.locator('[data-search-q]');
    await box.waitFor();
    await box.fill('d');
    await box.press('Enter');
    await page.locator('[data-search-hint]', { hasText: 'Type at least two letters.' }).waitFor();
    assert.equal(await page.locator('[data-hit]').count(), 0);

    // the page opens on a chat, so the search starts in it; everywhere is one click
    assert.equal(await data(page, (d) => d.search.scope), 'chat');
    await page.locator('[data-dialog="search"] [data-scope="all"]').click();
    await box.fill('green deploy');
    await page.locator('[data-hit]').first().waitFor();
    const hit = page.locator('[data-hit]', { hasText: 'Shipping at 3' }).first();
    assert.deepEqual(await hit.locator('mark').allInnerTexts(), ['Deploy', 'green'].sort((a, b) =>
      'Deploy is green'.indexOf(a) - 'Deploy is green'.indexOf(b)));
    const searches = seen.calls.filter((c) => c.path === '/api/search');
    assert.deepEqual(searches.at(-1).body, { q: 'green deploy' });

    await box.fill('qqzzxx nothing');
    await box.press('Enter');
    await page.locator('[data-search-none]', { hasText: 'No messages found.' }).waitFor();

    // a hit opens its chat and lights the message up
    await box.fill('green deploy');
    await box.press('Enter');
    await page.locator('[data-hit]', { hasText: 'Shipping at 3' }).first().click();
    await page.waitForFunction(() => window.Alpine.$data(document.body).active?.jid === 'alice@acme.example');
    await page.locator('.mrow', { hasText: 'Deploy is green' }).waitFor();
    assert.ok(await data(page, (d) => !!d.flashUid), 'the message is highlighted');
    await page.waitForFunction(() => !window.Alpine.$data(document.body).flashUid, null, { timeout: 5000 });

    // "This chat" sends the open conversation along
    await page.keyboard.press('Control+Shift+F');
    assert.equal(await data(page, (d) => d.search.scope), 'chat', 'a new search starts in the open chat again');
    await box.fill('deploy');
    await box.press('Enter');
    await page.waitForFunction(() => window.Alpine.$data(document.body).search.ran === 'deploy');
    assert.deepEqual(seen.calls.filter((c) => c.path === '/api/search').at(-1).body,
      { q: 'deploy', account: 'work', jid: 'alice@acme.example' });
    assert.deepEqual(seen.problems, []);
  });

  test('snippets and highlights', async () => {
    const { page } = await open();
    const cases = await data(page, (d) => {
      const long = 'a'.repeat(270) + ' needle and more text after it';
      return {
        long: d.snip(long, 'needle'),
        short: d.snip('  just   a\nshort line ', 'short'),
        absent: d.snip('x'.repeat(250), 'nothing').length,
        escaped: d.hl('<b>1 < 2</b> a.b A.B', 'a.b <'),
        entity: d.hl('fish & chips "quoted" <lt>', 'amp quot lt'),
      };
    });
    assert.ok(cases.long.startsWith('…') && cases.long.includes('needle'), cases.long);
    assert.equal(cases.short, ' just a short line ');
    assert.equal(cases.absent, 201, 'from the start, 200 characters and "…"');
    assert.equal(cases.entity, 'fish &amp; chips &quot;<mark class="hl-mark">quot</mark>ed&quot; &lt;<mark class="hl-mark">lt</mark>&gt;',
      'the words are found in the text, never inside an entity');
    assert.equal(cases.escaped,
      '<mark class="hl-mark">&lt;</mark>b&gt;1 <mark class="hl-mark">&lt;</mark> 2<mark class="hl-mark">&lt;</mark>/b&gt; <mark class="hl-mark">a.b</mark> <mark class="hl-mark">A.B</mark>');
  });
});

describe('the activity log', () => {
  test('tabs with counts, the filter, and clearing the system log', async () => {
    const { page, seen } = await open();
    await data(page, (d) => d.toast('A note of the page', 'ok'));
    await data(page, (d) => d.openNlogModal());
    const dialog = page.locator('[data-dialog="nlog"]');
    await dialog.locator('[data-nlog-row]').first().waitFor();
    const count = (tab) => dialog.locator(`[data-nlog-tab="${tab}"]`).innerText();
    assert.match(await count('system'), /^System \d+$/);
    assert.match(await count('contacts'), /^Contacts \d+$/);
    assert.ok(await dialog.locator('[data-nlog-row]', { hasText: 'A note of the page' }).count(), 'the page\'s own notes are in System');

    await dialog.locator('[data-nlog-tab="contacts"]').click();
    await page.waitForFunction(() => document.activeElement?.hasAttribute('data-nlog-q'));
    await dialog.locator('[data-nlog-q]').fill('bob');
    const rows = await dialog.locator('[data-nlog-row]').allInnerTexts();
    assert.ok(rows.length > 0 && rows.every((r) => /bob/i.test(r)), rows.join(' | '));
    await dialog.locator('[data-nlog-q]').fill('no such thing at all');
    await dialog.locator('[data-nlog-empty]', { hasText: 'Nothing matches that filter.' }).waitFor();
    await dialog.locator('[data-nlog-q]').press('Escape');
    assert.equal(await data(page, (d) => [d.nlogQ, d.modal]).then((x) => x.join('|')), '|nlog', 'Escape clears the filter first');

    await dialog.locator('[data-nlog-tab="system"]').click();
    await dialog.locator('[data-nlog-clear]', { hasText: 'Clear system log' }).click();
    await dialog.locator('[data-nlog-empty]', { hasText: 'Nothing yet. Alerts, connection changes and app messages are recorded here.' }).waitFor();
    assert.deepEqual(seen.calls.filter((c) => c.path === '/api/eventlog/clear').map((c) => c.body), [{ kind: 'system' }]);
    assert.equal(await page.evaluate(() => localStorage.getItem('nlog')), null, 'the notes kept in the browser are gone too');
    assert.ok(await dialog.locator('[data-nlog-tab="contacts"]').innerText().then((t) => /\d/.test(t)), 'the contact log stays');
    assert.deepEqual(seen.problems, []);
  });
});

describe('getting text out', () => {
  test('the transcript links and the settings import', async () => {
    const { page } = await open();
    await data(page, (d) => d.select('work', 'alice@acme.example'));
    await page.locator('[data-export-menu]').click();
    const hrefs = await page.locator('a[data-export]').evaluateAll((as) => as.map((a) => a.getAttribute('href')));
    assert.deepEqual(hrefs.map(withoutTicket), ['md', 'txt', 'json'].map((f) => `/api/export/chat?account=work&jid=alice%40acme.example&format=${f}`));
    // each is a download with its own name
    for (const f of ['md', 'txt', 'json']) {
      const [file] = await Promise.all([page.waitForEvent('download'), page.locator(`a[data-export="${f}"]`).click()]);
      assert.ok(file.suggestedFilename().endsWith('.' + f), file.suggestedFilename());
      assert.equal(await file.failure(), null);
      await page.locator('[data-export-menu]').click();
    }
    await page.locator('[data-export="history"]').click();
    await page.waitForFunction(() => window.Alpine.$data(document.body).hk?.jid === 'alice@acme.example');
    await data(page, (d) => d.closeModal());

    await data(page, (d) => d.openSettings('data'));
    const file_ = page.locator('[data-import-file]');
    await file_.setInputFiles({ name: 'broken.json', mimeType: 'application/json', buffer: Buffer.from('{not json') });
    await page.locator('[data-toast]', { hasText: 'That file is not valid JSON' }).waitFor();
    const exported = await page.evaluate(() => fetch('/api/export/settings').then((r) => r.text()));
    await file_.setInputFiles({ name: 'settings.json', mimeType: 'application/json', buffer: Buffer.from(exported) });
    await page.locator('[data-toast]', { hasText: /^Imported: \d+ rules, \d+ feeds, \d+ favorites, \d+ aliases, \d+ pins$/ }).waitFor();

    // a shared rule that runs a program arrives switched off, and the page says so
    const file = JSON.parse(exported);
    file.settings.rules = [...(file.settings.rules || []), { id: 'shared1', name: 'Page me', enabled: true, pattern: 'outage',
      scope: 'all', actions: { notify: false, command: '/bin/echo', args: ['{text}'] } }];
    await file_.setInputFiles({ name: 'shared.json', mimeType: 'application/json', buffer: Buffer.from(JSON.stringify(file)) });
    await page.locator('[data-toast]', { hasText: '1 imported rule(s) run a program or call a webhook and were switched off: review them in Settings → Watch rules' }).waitFor();
    const rules = await page.evaluate(() => fetch('/api/export/settings').then((r) => r.json()).then((f) => f.settings.rules));
    assert.equal(rules.find((r) => r.id === 'shared1')?.enabled, false);
  });

  test('copying rows gives dated lines; inside one message just its text', async () => {
    const { page } = await open();
    await data(page, (d) => d.select('work', 'alice@acme.example'));
    await page.locator('.mrow').nth(2).waitFor();
    const copied = await page.evaluate(() => {
      // three rows in a row that each have text (a picture alone has none and is left out)
      const all = Array.from(document.querySelectorAll('[data-uid].mrow'));
      const hasText = (r) => !!r.querySelector('.msg-html')?.textContent.trim();
      const at = all.findIndex((r, i) => i + 2 < all.length && [0, 1, 2].every((k) => hasText(all[i + k])));
      const rows = all.slice(at, at + 3);
      const copy = (range) => {
        const sel = window.getSelection();
        sel.removeAllRanges();
        sel.addRange(range);
        const dt = new DataTransfer();
        const ev = new ClipboardEvent('copy', { clipboardData: dt, bubbles: true, cancelable: true });
        document.dispatchEvent(ev);
        return { text: dt.getData('text/plain'), stopped: ev.defaultPrevented };
      };
      const across = document.createRange();
      across.setStartBefore(rows[0]);
      across.setEndAfter(rows[2]);
      const inside = document.createRange();
      const text = rows[2].querySelector('.msg-html');
      inside.selectNodeContents(text);
      return { across: copy(across), inside: copy(inside), want: text.textContent };
    });
    assert.equal(copied.across.stopped, true);
    const lines = copied.across.text.split('\n').filter((l) => !l.startsWith('    '));
    assert.equal(lines.length, 3, copied.across.text);
    for (const l of lines) assert.match(l, /^\[\d{4}-\d\d-\d\d \d\d:\d\d\] <[^>]+> \S/);
    assert.equal(copied.inside.text, copied.want.trim());
  });
});
