// Chat selection, the last chat restored after a reload, reading and focus reports, and the
// deep links of the address fragment.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { waitReady } from './lib/browser.mjs';
import { snapshot, useSnapshot } from './lib/fixture.mjs';
import { browserSuite, data } from './lib/suite.mjs';

const web = browserSuite({ args: ['-demo'] });

async function open(path, snap = snapshot(), context = null) {
  const opened = await web.open(path, { context, waitUntil: 'load', prepare: (p) => useSnapshot(p, snap) });
  await waitReady(opened.page);
  await opened.page.waitForTimeout(100);
  return opened;
}

describe('selecting', () => {
  test('marks read only when there is something unread, reports focus, clears the fragment', async () => {
    const { page, context, seen } = await open('/');
    seen.calls.length = 0;
    await data(page, (d) => d.select('work', 'alice@work.example'));
    await data(page, (d) => d.select('work', 'alice@work.example'));
    await page.waitForTimeout(100);
    const reads = seen.calls.filter((c) => c.path === '/api/read');
    assert.deepEqual(reads.map((c) => c.body), [{ account: 'work', jid: 'alice@work.example' }], 'the second selection had nothing to mark');
    const focus = seen.calls.filter((c) => c.path === '/api/focus').at(-1);
    assert.match(focus.body.page, /^[0-9a-f]{16}$/, 'the focus report names the page its event stream came from');
    assert.deepEqual(focus.body, { focused: focus.body.focused, account: 'work', jid: 'alice@work.example', page: focus.body.page });
    assert.equal(await data(page, (d) => d.conv('work', 'alice@work.example').unread), 0);
    assert.equal(await page.locator('[data-conv-name]').innerText(), 'Alice Chen');
    assert.equal(await page.evaluate(() => localStorage.getItem('lastActive')), 'work|alice@work.example');
    await context.close();
  });

  test('a reload reopens the last chat, or the first tab when it was closed', async () => {
    const context = await web.context();
    let { page } = await open('/', snapshot(), context);
    await data(page, (d) => d.select('work', 'alice@work.example'));
    await page.close();
    ({ page } = await open('/', snapshot(), context));
    assert.deepEqual(await data(page, (d) => d.active), { acct: 'work', jid: 'alice@work.example' });
    await page.close();
    const closed = snapshot();
    closed.state[0].convs = closed.state[0].convs.filter((c) => c.jid !== 'alice@work.example');
    ({ page } = await open('/', closed, context));
    assert.deepEqual(await data(page, (d) => d.active), { acct: 'work', jid: 'ops@conference.work.example' });
    await context.close();
  });

  test('in the contacts window a click asks the main window and changes nothing here', async () => {
    const { page, context, seen } = await open('/?dock=1');
    assert.equal(await data(page, (d) => d.active), null, 'the contacts window restores no chat');
    await page.locator('[data-ckey="work|bob@work.example"]').click();
    await page.waitForTimeout(100);
    assert.deepEqual(seen.calls.filter((c) => c.path === '/api/ui/open').map((c) => c.body), [{ account: 'work', jid: 'bob@work.example', cmd: '', arg: '' }]);
    assert.equal(await data(page, (d) => d.active), null);
    assert.equal(await page.locator('main').isVisible(), false, 'the contacts window shows no conversation area');
    // the dialog openers are forwarded too
    await page.keyboard.press('Control+,');
    await page.waitForTimeout(100);
    assert.deepEqual(seen.calls.filter((c) => c.path === '/api/ui/open').at(-1).body, { account: '', jid: '', cmd: 'openSettings', arg: '' });
    assert.equal(await data(page, (d) => d.modal), null);
    await context.close();
  });

  test('opening a chat that is not open asks the engine and reports its error', async () => {
    // the engine knows the demo's accounts, so the page is shown one it has never heard of
    const gone = snapshot();
    gone.accounts[1].id = 'gone';
    gone.state[1].id = 'gone';
    const { page, context, seen } = await open('/', gone);
    await page.locator('[data-ckey="gone|mom@home.example"]').click();
    await page.waitForTimeout(200);
    assert.ok(seen.calls.some((c) => c.path === '/api/chat/open' && c.body.account === 'gone' && c.body.jid === 'mom@home.example'));
    const toasts = await data(page, (d) => d.toasts.filter((t) => t.kind === 'error').map((t) => t.text));
    assert.equal(toasts.length, 1, 'a failed open is an error toast');
    await context.close();
  });
});

describe('deep links', () => {
  test('the fragment table', async () => {
    const twoBars = snapshot();
    twoBars.state[0].convs.push({ jid: 'odd|name@work.example', kind: 'chat', name: 'Odd', msgs: [], occupants: [], unread: 0, mentions: 0 });
    const cases = [
      { hash: 'work|alice@work.example', want: { active: 'work|alice@work.example' } },
      { hash: 'work%7Calice%40work.example', want: { active: 'work|alice@work.example' }, name: 'percent-encoded' },
      { hash: 'work|odd|name@work.example', want: { active: 'work|odd|name@work.example' }, name: 'only the first bar separates' },
      { hash: 'work|nobody@work.example', want: { active: 'work|ops@conference.work.example' }, name: 'a chat that is not open does nothing' },
      { hash: '|alice@work.example', want: { active: 'work|ops@conference.work.example' }, name: 'a bar at the start does nothing' },
      { hash: '!about', want: { modal: 'about' } },
      { hash: '!settings/appearance', want: { modal: 'settings', settingsTab: 'appearance' } },
      { hash: '!log/contacts', want: { modal: 'nlog', nlogTab: 'contacts' } },
      { hash: '!log', want: { modal: 'nlog', nlogTab: 'system' } },
      { hash: '!tools', want: { toolsMenu: true } },
      { hash: '!switcher', want: { modal: 'switcher' } },
      { hash: '!search', want: { modal: 'search' } },
      { hash: '!uploads', want: { modal: 'uploads' } },
      { hash: '!saved', want: { mainView: 'saved' } },
      { hash: '!compact', want: { compact: true } },
      { hash: '!rail/work|alice@work.example', want: { rail: true, active: 'work|alice@work.example' } },
      { hash: '!railstatus', want: { rail: true, statusOpen: true } },
      { hash: '!rooms', want: { side: 'contacts' }, name: 'rooms on the desktop shows the contact list' },
      { hash: '!feed/work|ops@conference.work.example', want: { active: 'work|ops@conference.work.example', feed: true } },
    ];
    const context = await web.context();
    for (const c of cases) {
      const { page } = await open('/#' + c.hash, twoBars, context);
      const got = await data(page, (d) => ({
        active: d.akey() || null, modal: d.modal, settingsTab: d.settingsTab, nlogTab: d.nlogTab, toolsMenu: d.toolsMenu,
        mainView: d.mainView, compact: d.compact, rail: d.rail, statusOpen: d.statusOpen, side: d.side,
        feed: !!d.feedOpen['work|ops@conference.work.example'],
      }));
      const picked = Object.fromEntries(Object.keys(c.want).map((k) => [k, got[k]]));
      assert.deepEqual(picked, c.want, c.name || c.hash);
      await page.evaluate(() => { localStorage.clear(); });
      await page.close();
    }
    await context.close();
  });

  test('a fragment change while the page is open selects the chat and empties the fragment', async () => {
    const { page, context } = await open('/');
    await page.evaluate(() => { window.location.hash = 'work|alice@work.example'; });
    await page.waitForFunction(() => window.Alpine.$data(document.body).akey() === 'work|alice@work.example');
    assert.equal(await page.evaluate(() => window.location.hash), '');
    await context.close();
  });
});
