// The phone page's extension points against the demo engine: registering, replacing and
// ordering items, late items, throwing parts kept apart, hooks, and the built-in items' rules.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { browserSuite, data, waitSettled } from './lib/suite.mjs';

const web = browserSuite({ args: ['-demo'], env: { DEMO_NODIGEST: '1' } });

async function phone() {
  const opened = await web.open('/m', { contextOptions: { viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true } });
  await waitSettled(opened.page);
  return opened;
}
const ids = (page, slot, ctx) => page.evaluate(([s, c]) => window.VelkinMobile.items(s, window.Alpine.$data(document.body), c).map((it) => it.id), [slot, ctx]);

describe('the registry', () => {
  test('replacement by id, stable order, late items, throwing parts', async () => {
    const { page } = await phone();
    const got = await page.evaluate(() => {
      const M = window.VelkinMobile;
      const app = window.Alpine.$data(document.body);
      const out = {};
      try { M.register('x-test', { label: 'no id' }); } catch (err) { out.noId = err.message; }
      M.register('x-test', { id: 'a', order: 20 });
      M.register('x-test', { id: 'b', order: 10 });
      M.register('x-test', { id: 'c', order: 20 });
      M.register('x-test', { id: 'a', order: 20, label: 'again' });
      out.order = M.items('x-test', app).map((it) => it.id);
      out.replaced = M.items('x-test', app).filter((it) => it.id === 'a').map((it) => it.label);
      M.register('x-test', { id: 'boom', when: () => { throw new Error('bad when'); } });
      out.afterThrow = M.items('x-test', app).map((it) => it.id);
      const heard = [];
      M.on('x-hook', () => { throw new Error('first listener fails'); });
      M.on('x-hook', (a, v) => heard.push(v));
      app.hook('x-hook', 7);
      out.heard = heard;
      out.slots = M.slots.includes('x-test') && M.slots.includes('settingsRow');
      M.unregister('x-test', 'b');
      out.unregistered = M.items('x-test', app).map((it) => it.id);
      return out;
    });
    assert.equal(got.noId, 'a x-test item needs an id');
    assert.deepEqual(got.order, ['b', 'c', 'a'], 'a replaced item goes after the others of its order');
    assert.deepEqual(got.replaced, ['again']);
    assert.deepEqual(got.afterThrow, ['b', 'c', 'a'], 'a throwing condition hides its item');
    assert.deepEqual(got.heard, [7], 'the other listeners still run');
    assert.equal(got.slots, true);
    assert.deepEqual(got.unregistered, ['c', 'a']);

    // an item registered after the start is drawn at once; an action that throws says so
    const version = await data(page, (d) => d.slotVersion);
    await page.evaluate(() => window.VelkinMobile.register('settingsRow', { id: 'late', label: 'Late row', order: 95,
      run: () => { throw new Error('nope'); } }));
    assert.equal(await data(page, (d) => d.slotVersion), version + 1);
    assert.ok((await data(page, (d) => d.slot('settingsRow').map((it) => it.id))).includes('late'));
    await data(page, (d) => d.runItem(d.slot('settingsRow').find((it) => it.id === 'late')));
    assert.ok(await data(page, (d) => d.toasts.some((t) => t.text === 'That did not work: nope')));
  });
});

describe('the built-in items', () => {
  test('conditions, labels and badges', async () => {
    const { page } = await phone();
    assert.deepEqual(await ids(page, 'tab'), ['contacts', 'rooms', 'saved', 'alerts']);
    await data(page, (d) => { d.side = 'contacts'; });
    assert.deepEqual(await ids(page, 'listAction'), ['jump', 'search', 'add-contact', 'settings']);
    await data(page, (d) => { d.side = 'rooms'; });
    assert.deepEqual(await ids(page, 'listAction'), ['jump', 'search', 'join-room', 'settings']);

    const badges = await data(page, (d) => {
      const tab = (id) => d.slot('tab').find((it) => it.id === id);
      for (const id in d.rt) for (const jid in d.rt[id].convs) if (d.rt[id].convs[jid].kind === 'muc') d.rt[id].convs[jid].mentions = 2;
      const now = Date.now();
      d.settings.reminders = [{ id: 'r1', due: new Date(now - 60000).toISOString() }, { id: 'r2', due: new Date(now + 3600000).toISOString() }];
      let rooms = 0;
      for (const id in d.rt) for (const jid in d.rt[id].convs) rooms += d.rt[id].convs[jid].kind === 'muc' ? 1 : 0;
      return { rooms: d.itemBadge(tab('rooms')), want: rooms * 2, saved: d.itemBadge(tab('saved')), contacts: d.itemBadge(tab('contacts')) };
    });
    assert.equal(badges.rooms, badges.want, 'the sum of mentions over all rooms');
    assert.equal(badges.saved, 1, 'due reminders only');
    assert.equal(badges.contacts, 0);

    // a message's sheet: own and others' messages, and the star's label
    const sheet = await data(page, (d) => {
      d.select('work', 'alice@acme.example');
      const c = d.cur();
      const mine = c.msgs.find((m) => m.out && !m.system && m.body);
      const theirs = c.msgs.find((m) => !m.out && !m.system && m.body);
      const labels = (m) => d.slot('messageAction', m).map((it) => d.itemLabel(it, m));
      return { mine: labels({ ...mine, id: 'stanza-1' }), noId: labels({ ...mine, id: '', mid: '' }), theirs: labels(theirs) };
    });
    assert.ok(sheet.mine.includes('Delete') && sheet.mine.includes('Edit'), sheet.mine.join(', '));
    assert.ok(!sheet.noId.includes('Edit'), 'no edit without the id it went out with');
    assert.ok(!sheet.theirs.includes('Delete') && !sheet.theirs.includes('Edit'), sheet.theirs.join(', '));
    assert.ok(sheet.theirs.includes('Star') || sheet.theirs.includes('Remove star'));

    // the update row stays out in server mode
    assert.ok((await ids(page, 'settingsRow')).includes('update'));
    await data(page, (d) => { d.session.serverMode = true; });
    assert.ok(!(await ids(page, 'settingsRow')).includes('update'));
    assert.deepEqual(await data(page, (d) => d.spellEngine()), 'browser', 'the phone leaves spelling to its keyboard');
  });
});
