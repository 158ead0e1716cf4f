// Live events in the page: the stream going down and coming back with the real engine, a new
// engine build reloading the page, and what each event does to the page state.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { waitReady } from './lib/browser.mjs';
import { launchToken } from './lib/engine.mjs';
import { snapshot } from './lib/fixture.mjs';
import { browserSuite, data } from './lib/suite.mjs';

const web = browserSuite({ args: ['-demo'] });

async function fixturePage() {
  const { page, context, seen } = await web.open('/');
  await waitReady(page);
  await page.evaluate((s) => window.Alpine.$data(document.body).handle('snapshot', s), snapshot());
  return { page, context, seen };
}

describe('the stream', () => {
  test('a killed engine shows the offline banner; a restarted one brings the page back', async () => {
    const { page, context } = await web.open('/');
    await waitReady(page);
    await page.evaluate(() => { window.__sameDocument = true; });
    const banner = page.locator('[data-banner="offline"]');
    assert.equal(await banner.isVisible(), false);
    await web.engine.kill();
    await banner.waitFor({ state: 'visible', timeout: 5000 });
    assert.match(await banner.innerText(), /Lost connection to the Jabber service — reconnecting…/);
    await web.engine.start();
    await banner.waitFor({ state: 'hidden', timeout: 15000 });
    assert.equal(await page.evaluate(() => window.__sameDocument), true, 'the same build does not reload the page');
    await context.close();
  });

  test('an engine with another build reloads the page at the next stream opening', async () => {
    const { page, context } = await web.open('/');
    await waitReady(page);
    await page.waitForFunction(() => window.Alpine.$data(document.body).build !== '');
    await page.evaluate(() => { window.__sameDocument = true; });
    // the restarted engine answers with newer files
    await page.route('**/api/session', async (route) => {
      // (a request still on its way when the test closes the page ends here without an answer)
      try {
        // (the restarted -demo engine has a new token, which the helpers' route would have put
        // on the call; fetched here, it is put on by hand)
        const headers = { ...route.request().headers(), authorization: `Bearer ${launchToken(web.base)}` };
        const res = await route.fetch({ headers });
        const body = await res.json();
        await route.fulfill({ response: res, json: { ...body, build: 'ffffffffffff' } });
      } catch {
        // the page or its context is gone
      }
    });
    const reloaded = page.waitForEvent('load', { timeout: 20000 });
    await web.engine.kill();
    await web.engine.start();
    await reloaded;
    assert.equal(await page.evaluate(() => window.__sameDocument), undefined);
    await context.close();
  });
});

describe('events applied', () => {
  test('messages go in time order, keep at most 2000, and reopen a closed chat', async () => {
    const { page, context, seen } = await fixturePage();
    const got = await data(page, (d) => {
      const ts = (m) => new Date(Date.UTC(2026, 11, 21, 12, 0, 0) - m * 60000).toISOString();
      const out = {};
      // an archived message older than the newest shown goes in its place in time
      d.handle('message', { account: 'work', jid: 'alice@work.example', kind: 'chat', msg: { uid: 'late', from: 'Alice Chen', body: 'late', ts: ts(49) }, unread: 3 });
      out.order = d.conv('work', 'alice@work.example').msgs.map((m) => m.uid);
      out.unread = d.conv('work', 'alice@work.example').unread;
      // a 2001st message drops the oldest
      const c = d.conv('work', 'ops@conference.work.example');
      c.msgs = Array.from({ length: 2000 }, (_, i) => ({ uid: 'm' + i, body: String(i), ts: ts(3000 - i) }));
      d.handle('message', { account: 'work', jid: 'ops@conference.work.example', kind: 'muc', msg: { uid: 'new', body: 'new', ts: ts(0) } });
      out.capped = [c.msgs.length, c.msgs[0].uid, c.msgs[c.msgs.length - 1].uid];
      // a message for a chat that is not open makes it
      d.handle('message', { account: 'work', jid: 'bob@work.example', kind: 'chat', name: 'Bob Ortega', msg: { uid: 'b1', body: 'hi', ts: ts(0) }, unread: 1 });
      out.bob = [!!d.conv('work', 'bob@work.example'), d.order.includes('work|bob@work.example')];
      // an unknown account is ignored
      d.handle('message', { account: 'nobody', jid: 'x@y', msg: { uid: 'z' } });
      out.unknown = !!d.rt.nobody;
      return out;
    });
    assert.deepEqual(got.order, ['a1', 'late', 'a2', 'a3', 'a4', 'a5', 'a6']);
    assert.equal(got.unread, 3);
    assert.deepEqual(got.capped, [2000, 'm1', 'new']);
    assert.deepEqual(got.bob, [true, true]);
    assert.equal(got.unknown, false);
    await page.waitForTimeout(200);
    assert.ok(seen.calls.some((c) => c.path === '/api/conv/messages' && c.body.jid === 'bob@work.example'),
      'the new chat asked for its earlier messages');
    await context.close();
  });

  test('conversation sync keeps messages that arrived while it ran', async () => {
    const { page, context } = await fixturePage();
    await page.route('**/api/conv/messages', async (route) => {
      await new Promise((r) => setTimeout(r, 150));
      await route.fulfill({ json: { msgs: [
        { uid: 's1', body: 'before', ts: '2026-12-21T10:00:00Z' },
        { uid: 's2', body: 'also before', ts: '2026-12-21T10:01:00Z' },
      ] } });
    });
    const uids = await data(page, async (d) => {
      d.handle('conv', { account: 'work', conv: { jid: 'erin@work.example', kind: 'chat', name: 'Erin Walsh', msgs: null, occupants: null } });
      d.handle('message', { account: 'work', jid: 'erin@work.example', kind: 'chat', msg: { uid: 'live', body: 'during', ts: '2026-12-21T11:00:00Z' } });
      // until the held answer has been taken in, however long that takes
      const has = () => d.conv('work', 'erin@work.example').msgs.some((m) => m.uid === 's1');
      for (let i = 0; i < 400 && !has(); i++) await new Promise((r) => setTimeout(r, 50));
      return d.conv('work', 'erin@work.example').msgs.map((m) => m.uid);
    });
    assert.deepEqual(uids, ['s1', 's2', 'live']);
    await context.close();
  });

  test('the event table, one row per type', async () => {
    const { page, context } = await fixturePage();
    const rows = await data(page, (d) => {
      const out = {};
      const run = (name, type, payload, read) => {
        d.toasts = [];
        d.handle(type, payload);
        out[name] = read();
      };
      run('account error', 'account', { id: 'work', state: 'error', error: 'stream error' }, () => [d.rt.work.state, d.toasts.map((t) => t.text)]);
      run('account-server', 'account-server', { id: 'work', canManage: 1 }, () => [d.rt.work.canManage, d.rt.work.serverContacts]);
      run('contact replaced', 'contact', { account: 'work', contact: { jid: 'bob@work.example', name: 'Robert', show: 'available' } }, () => d.rt.work.contacts.filter((c) => c.jid === 'bob@work.example').map((c) => c.name));
      run('contact appended', 'contact', { account: 'work', contact: { jid: 'zed@work.example', name: 'Zed', show: 'offline' } }, () => d.rt.work.contacts.length);
      run('conv-closed', 'conv-closed', { account: 'work', jid: 'alice@work.example' }, () => [!!d.conv('work', 'alice@work.example'), d.order.includes('work|alice@work.example')]);
      run('room error', 'room', { jid: 'r@c.example', error: 'not allowed' }, () => d.toasts.map((t) => t.text));
      run('status', 'status', { status: { show: 'away', message: 'brb' }, chosen: { show: 'available', message: '' }, autoAway: true }, () => [d.status.show, d.autoAway]);
      run('settings filled', 'settings', { theme: 'dark', rules: null }, () => [d.settings.rules, d.settings.contactSort, d.settings.links.size, d.settings.links.sizeV2, d.settings.triggers === undefined]);
      run('inbox-add', 'inbox-add', { id: 'i2', rule: 'Prod incidents', from: 'pagerbot', convName: 'ops' }, () => [d.inbox[0].id, d.toasts.map((t) => t.text)]);
      run('inbox-done', 'inbox-done', { id: 'i2', done: true }, () => d.inbox[0].done);
      run('inbox-clear', 'inbox-clear', null, () => d.inbox.length);
      run('invite once', 'invite', { account: 'work', room: 'r@c.example', from: 'bob' }, () => { d.handle('invite', { account: 'work', room: 'r@c.example' }); return d.invites.length; });
      run('subscribe once', 'subscribe', { account: 'work', jid: 'new@x.example' }, () => { d.handle('subscribe', { account: 'work', jid: 'new@x.example' }); return d.subs.length; });
      run('reminder', 'reminder', { from: 'Alice Chen', body: 'x'.repeat(100) }, () => d.toasts[0].text.length);
      run('msg-update', 'msg-update', { account: 'work', jid: 'ops@conference.work.example', patch: { uid: 'o4', body: 'edited', edited: true } }, () => {
        const m = d.conv('work', 'ops@conference.work.example').msgs.find((x) => x.uid === 'o4');
        return [m.body, m.edited, m.reactions];
      });
      run('feed-cleared', 'feed-cleared', { account: 'work', jid: 'ops@conference.work.example', uids: ['o5'] }, () => d.conv('work', 'ops@conference.work.example').msgs.find((x) => x.uid === 'o5').cleared);
      run('feed-pruned', 'feed-pruned', { account: 'work', jid: 'ops@conference.work.example', uids: ['o5'] }, () => d.conv('work', 'ops@conference.work.example').msgs.some((x) => x.uid === 'o5'));
      run('dock', 'dock', { on: true }, () => d.settings.dockContacts);
      run('vertical', 'vertical', { on: true }, () => d.settings.verticalChats);
      run('history', 'history', { configured: true, enabled: true, unlocked: false }, () => d.hist.configured);
      run('blocked', 'blocked', { account: 'work', blocked: ['spam@x.example'] }, () => d.rt.work.blocked);
      // the demo's own digest may have opened a dialog before the table starts
      d.modal = null;
      run('ui-open with a command that is not allowed', 'ui-open', { account: '', jid: '', cmd: 'logout', arg: '' }, () => d.modal);
      run('ui-open with an allowed command', 'ui-open', { account: '', jid: '', cmd: 'openAbout', arg: '' }, () => d.modal);
      d.modal = null;
      run('ui-open of an open chat', 'ui-open', { account: 'work', jid: 'ops@conference.work.example', cmd: '', arg: '' }, () => d.akey());
      run('shell-only and unknown types are ignored', 'ui-ready', null, () => 'ignored');
      run('account-removed', 'account-removed', { id: 'home' }, () => [!!d.rt.home, d.accounts.map((a) => a.id)]);
      return out;
    });
    assert.deepEqual(rows, {
      'account error': ['error', ['Work: stream error']],
      'account-server': [true, []],
      'contact replaced': ['Robert'],
      'contact appended': 6,
      'conv-closed': [false, false],
      'room error': ['Room r@c.example: not allowed'],
      status: ['away', true],
      'settings filled': [[], 'first-last', 'small', true, true],
      'inbox-add': ['i2', ['⚑ Prod incidents: pagerbot']],
      'inbox-done': true,
      'inbox-clear': 0,
      'invite once': 1,
      'subscribe once': 1,
      reminder: '⏰ Alice Chen: '.length + 80,
      'msg-update': ['edited', true, []],
      'feed-cleared': true,
      'feed-pruned': false,
      dock: true,
      vertical: true,
      history: true,
      blocked: ['spam@x.example'],
      'ui-open with a command that is not allowed': null,
      'ui-open with an allowed command': 'about',
      'ui-open of an open chat': 'work|ops@conference.work.example',
      'shell-only and unknown types are ignored': 'ignored',
      'account-removed': [false, ['work']],
    });
    await context.close();
  });
});

describe('typing', () => {
  test('received signals show for 8 s and can be switched off', async () => {
    const { page, context } = await fixturePage();
    const got = await data(page, (d) => {
      const key = 'work|ops@conference.work.example';
      d.select('work', 'ops@conference.work.example');
      const out = [];
      d.handle('typing', { account: 'work', jid: 'ops@conference.work.example', who: 'bob', state: 'composing' });
      out.push(d.typingText());
      d.handle('typing', { account: 'work', jid: 'ops@conference.work.example', who: 'carol', state: 'composing' });
      out.push(d.typingText());
      d.handle('typing', { account: 'work', jid: 'ops@conference.work.example', who: 'alice', state: 'composing' });
      out.push(d.typingText());
      // a person who stops sending states expires
      d.typing[key].bob = Date.now() - 1;
      d.expireTyping(key);
      out.push(d.typingText());
      d.handle('typing', { account: 'work', jid: 'ops@conference.work.example', who: 'carol', state: 'paused' });
      out.push(d.typingText());
      d.settings.privacy.showTyping = false;
      d.handle('typing', { account: 'work', jid: 'ops@conference.work.example', who: 'erin', state: 'composing' });
      out.push(d.typers(key).includes('erin'));
      return out;
    });
    assert.deepEqual(got, ['bob is typing', 'bob and carol are typing', 'Several people are typing', 'carol and alice are typing', 'alice is typing', false]);
    await context.close();
  });

  test('sent signals: composing once per 4 s, none for a command, none when switched off', async () => {
    const { page, context, seen } = await fixturePage();
    await page.route('**/api/typing', (route) => route.fulfill({ json: { ok: true } }));
    await data(page, async (d) => {
      d.select('work', 'alice@work.example');
      d.drafts['work|alice@work.example'] = 'hel';
      d.onType();
      d.drafts['work|alice@work.example'] = 'hello';
      d.onType();
      d.drafts['work|alice@work.example'] = '';
      d.onType();
      d.drafts['work|ops@conference.work.example'] = '/me waves';
      d.select('work', 'ops@conference.work.example');
      d.onType();
      d.settings.privacy.sendTyping = false;
      d.drafts['work|ops@conference.work.example'] = 'words';
      d.onType();
      await new Promise((r) => setTimeout(r, 200));
    });
    const sent = seen.calls.filter((c) => c.path === '/api/typing').map((c) => `${c.body.jid} ${c.body.kind} ${c.body.state}`);
    assert.deepEqual(sent, ['alice@work.example chat composing', 'alice@work.example chat active']);
    await context.close();
  });
});
