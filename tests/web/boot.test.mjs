// The start of a page against the real engine: the launch screen, its end, the first chat
// selected and marked read, the window title, and a clean console.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { waitReady } from './lib/browser.mjs';
import { snapshot, useSnapshot } from './lib/fixture.mjs';
import { browserSuite, data } from './lib/suite.mjs';

const web = browserSuite({ args: ['-demo'] });

describe('launch screen', () => {
  test('shows, ends no earlier than 700 ms, then the demo opens its first chat read, with a clean console', async () => {
    const { page, context, seen } = await web.open('/', { waitUntil: 'load' });
    // before the framework starts only the launch screen is visible
    assert.equal(await page.locator('#boot').isVisible(), true);
    assert.match(await page.locator('#boot').innerText(), /Velkin/);
    await waitReady(page);
    // both demo accounts are disabled, so the screen waits for none of them
    assert.equal(await data(page, (d) => d.splashReady()), true);
    assert.ok(['Ready', '✓ Loaded'].includes(await data(page, (d) => d.splashLine())));
    await page.waitForFunction(() => !window.Alpine.$data(document.body).splash, null, { timeout: 6000 });
    const timing = await data(page, (d) => Date.now() - d.splashAt);
    assert.ok(timing >= 700 + 450, `the screen stayed ${timing} ms`);
    await page.waitForTimeout(200);
    assert.equal(seen.calls.filter((c) => c.path === '/api/ui/ready').length, 1);
    await page.locator('#boot').waitFor({ state: 'hidden', timeout: 2000 });
    assert.equal(await page.locator('body').evaluate((b) => b.classList.contains('splashing')), false);

    // rooms come first among the tabs: the ops room is open and read, Alice's 2 remain
    assert.deepEqual(await data(page, (d) => d.active), { acct: 'work', jid: 'ops@conference.acme.example' });
    await page.waitForFunction(() => document.title === '(2) Velkin');
    const read = seen.calls.filter((c) => c.path === '/api/read');
    assert.deepEqual(read.map((c) => c.body), [{ account: 'work', jid: 'ops@conference.acme.example' }]);
    assert.equal(await page.locator('[data-conv-name]').innerText(), 'ops');
    assert.deepEqual(await data(page, (d) => [d.conv('work', 'ops@conference.acme.example').unread, d.allUnread()]), [0, 2]);

    assert.deepEqual(seen.problems, []);
    assert.deepEqual(context.outside, []);
    await context.close();
  });

  test('the line under the bar follows the accounts', async () => {
    const { page, context } = await web.open('/');
    await waitReady(page);
    const cases = [
      { name: 'no enabled account', enabled: false, states: { work: 'connecting', home: 'connecting' }, line: 'Ready', ready: true },
      { name: 'two pending', enabled: true, states: { work: 'connecting', home: 'connecting' }, line: 'Connecting (0 of 2)…', ready: false },
      { name: 'one online', enabled: true, states: { work: 'online', home: 'connecting' }, line: 'Connecting (1 of 2)…', ready: false },
      { name: 'needs credentials counts as settled', enabled: true, states: { work: 'online', home: 'needs_credentials' }, line: 'Connected', ready: true },
      { name: 'an error counts as settled', enabled: true, states: { work: 'error', home: 'online' }, line: 'Connected', ready: true },
    ];
    for (const c of cases) {
      await page.evaluate((s) => window.Alpine.$data(document.body).handle('snapshot', s), snapshot({ enabled: c.enabled, states: c.states }));
      const got = await data(page, (d) => ({ line: d.splashDone ? 'done' : d.splashLine(), ready: d.splashReady() }));
      assert.deepEqual({ name: c.name, ...got }, { name: c.name, line: got.line === 'done' ? 'done' : c.line, ready: c.ready });
      const line = await data(page, (d) => { const keep = d.splashDone; d.splashDone = false; const l = d.splashLine(); d.splashDone = keep; return l; });
      assert.equal(line, c.line, c.name);
    }
    await context.close();
  });

  test('an account that never comes online closes the screen at 5 s and is named in a toast', async () => {
    const snap = snapshot({ enabled: true, states: { work: 'online', home: 'connecting' } });
    const { page, context } = await web.open('/', { waitUntil: 'load', prepare: (p) => useSnapshot(p, snap) });
    await waitReady(page);
    assert.equal(await data(page, (d) => d.splash), true, 'the screen waits for the pending account');
    await page.waitForFunction(() => !window.Alpine.$data(document.body).splash, null, { timeout: 8000 });
    const toasts = await data(page, (d) => d.toasts.map((t) => t.text));
    assert.ok(toasts.includes('Still connecting to Home…'), JSON.stringify(toasts));
    await context.close();
  });
});

describe('window title', () => {
  test('the title reads 99+ above 99 and the contacts window is titled Contacts without a badge', async () => {
    const { page, context } = await web.open('/');
    await waitReady(page);
    const titles = await data(page, (d) => [120, 0, 7].map((n) => { d.setBadge(n); return document.title; }));
    assert.deepEqual(titles, ['(99+) Velkin', 'Velkin', '(7) Velkin']);
    await context.close();

    const dock = await web.open('/?dock=1');
    await waitReady(dock.page);
    assert.equal(await dock.page.evaluate(() => document.documentElement.classList.contains('dock')), true);
    assert.equal(await data(dock.page, (d) => { d.setBadge(3); return [document.title, d.splash]; }).then((x) => x.join()), '(3) Contacts,false');
    await dock.page.waitForTimeout(300);
    assert.equal(dock.seen.calls.filter((c) => c.path === '/api/ui/ready').length, 0, 'the contacts window does not report readiness');
    await dock.context.close();
  });
});

describe('api and toasts', () => {
  test('an account\'s error names the account by its label or address, never its id', async () => {
    const { page, context } = await web.open('/');
    await waitReady(page);
    const shown = await data(page, (d) => {
      const error = 'no password saved for this account';
      const texts = [];
      const report = (id) => {
        d.toasts = [];
        d.handle('account', { id, state: 'error', error, cert: null });
        texts.push(d.toasts.map((t) => t.text).join());
      };
      // known to the page with a label; with only its address; only by its runtime; not at all
      d.accounts = [...d.accounts, { id: 'dcb29a76e1f04c2a', label: 'Work chat', jid: 'ann@work.example' },
        { id: '0e5c1d9a7b3f4e21', label: '', jid: 'ann@home.example' }];
      for (const id of ['dcb29a76e1f04c2a', '0e5c1d9a7b3f4e21', '7a1b2c3d4e5f6071', '99aa88bb77cc66dd']) {
        d.rt[id] = { ...(d.rt[id] || {}), state: 'offline', fullJid: id === '7a1b2c3d4e5f6071' ? 'ann@new.example/velkin' : '', contacts: [], convs: {} };
        report(id);
      }
      return texts;
    });
    assert.deepEqual(shown, [
      'Work chat: no password saved for this account',
      'ann@home.example: no password saved for this account',
      'ann@new.example: no password saved for this account',
      'no password saved for this account',
    ]);
    await context.close();
  });

  test('errors carry the engine text, missing routes say so, and toasts are deduplicated and capped', async () => {
    const { page, context } = await web.open('/');
    await waitReady(page);
    const result = await data(page, async (d) => {
      const out = {};
      try { await d.api('POST', '/api/ui/open', { cmd: 'rm -rf' }); } catch (e) { out.engine = e.message; }
      try { await d.api('POST', '/api/no-such-route', {}); } catch (e) { out.missing = e.message; }
      out.features = [];
      // (paths no engine serves, under the prefixes of three features: the page names the
      // feature whether or not some of its routes exist)
      for (const path of ['/api/reminder/no-such-part?x=1', '/api/link/no-such-part', '/api/llm/no-such-part']) {
        try { await d.api('POST', path, {}); } catch (e) { out.features.push(e.message); }
      }
      d.toasts = [];
      for (let i = 0; i < 4; i++) d.toast('same', 'error');
      out.same = d.toasts.length;
      for (const t of ['a', 'b', 'c', 'd']) d.toast(t);
      out.five = d.toasts.map((t) => t.text);
      out.noted = d.nlog.slice(0, 2).map((n) => n.text);
      return out;
    });
    assert.ok(result.engine, 'the engine answered with an error');
    // a route this engine lacks is named in words, never by its path
    assert.equal(result.missing, 'That isn\'t available in this version of Velkin yet');
    assert.deepEqual(result.features, [
      'Reminders aren\'t available in this version of Velkin yet',
      'Link previews aren\'t available in this version of Velkin yet',
      'The AI assistant isn\'t available in this version of Velkin yet',
    ]);
    assert.equal(result.same, 1);
    assert.deepEqual(result.five, ['a', 'b', 'c', 'd']);
    assert.deepEqual(result.noted, ['d', 'c']);
    await context.close();
  });
});
