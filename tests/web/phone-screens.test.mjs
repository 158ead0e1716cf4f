// The phone page against the demo engine on a touch screen of 390×844: the list and chat
// screens, the back gesture through the browser history, long presses and swipes sent as real
// touch events, the start-up restore, and reference screenshots of the main screens.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { matchesReference } from './lib/reference.mjs';
import { browserSuite, data, waitSettled } from './lib/suite.mjs';

const web = browserSuite({ args: ['-demo'], env: { DEMO_NODIGEST: '1' } });
const PHONE = { viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true };
const ALICE = 'work|alice@acme.example';

async function phone({ contextOptions = PHONE, prepare = null } = {}) {
  const opened = await web.open('/m', { contextOptions, prepare });
  await waitSettled(opened.page);
  assert.ok(await opened.page.evaluate(() => matchMedia('(pointer: coarse)').matches), 'a coarse pointer');
  return opened;
}

const nav = (page) => data(page, (d) => ({ ...d.navState(), screen: d.screen, modal: d.modal, sheet: d.sheet, length: history.length }));
// waits until the layout has no history moves of its own under way
const settled = (page) => page.waitForFunction(() => {
  const n = window.Alpine.$data(document.body).navState();
  return n.selfPops === 0 && n.queued === 0;
});
async function goBack(page) {
  await page.evaluate(() => history.back());
  await settled(page);
  await page.waitForTimeout(50);
  await settled(page);
}
async function openAlice(page) {
  await page.locator(`[data-ckey="${ALICE}"]`).first().tap();
  await page.waitForFunction(() => window.Alpine.$data(document.body).screen === 'chat');
  await settled(page);
}

// Touch events through DevTools, as a finger makes them.
async function finger(page) {
  const cdp = await page.context().newCDPSession(page);
  const at = (x, y) => [{ x, y, radiusX: 1, radiusY: 1, force: 1, id: 1 }];
  return {
    down: (x, y) => cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: at(x, y) }),
    move: (x, y) => cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: at(x, y) }),
    up: () => cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] }),
    // a horizontal drag in steps of 8 px from the middle of `box`, then the finger stays down
    async drag(box, dx) {
      const x = box.x + box.width / 2;
      const y = box.y + Math.min(box.height / 2, 20);
      await this.down(x, y);
      const steps = Math.ceil(Math.abs(dx) / 8);
      for (let i = 1; i <= steps; i++) await this.move(x + (dx * i) / steps, y);
    },
  };
}
// the box of a message row of the open chat picked by `pick(m)`, scrolled into view
async function rowOf(page, pick) {
  const uid = await data(page, (d, src) => {
    const m = d.cur().msgs.find(eval(`(${src})`));
    return m ? m.uid : '';
  }, pick.toString());
  assert.ok(uid, 'the demo chat has such a message');
  const row = page.locator(`[data-uid="${uid}"]`).first();
  await row.scrollIntoViewIfNeeded();
  return { uid, row, box: await row.boundingBox() };
}
const plain = (m) => !m.out && !m.system && !m.ai && !m.deleted && m.body && m.uid && m.body.length < 80;

// first in the file: the other tests read chats, which the engine then counts as read
describe('start-up restore', () => {
  test('remembers the chat and selects nothing: no read marker, no focus report, unread counts kept', async () => {
    const cases = [
      { name: 'the remembered chat', stored: ALICE, key: ALICE, unread: 2 },
      { name: 'nothing remembered: the first open chat', stored: null, key: 'work|ops@conference.acme.example', unread: 3 },
    ];
    for (const c of cases) {
      const { page, seen, context } = await phone({ prepare: (p) => p.addInitScript((k) => { if (k) localStorage.setItem('lastActive', k); }, c.stored) });
      await page.waitForTimeout(300);
      const [acct, jid] = c.key.split('|');
      const n = await data(page, (d, [a, j]) => ({ active: d.active, screen: d.screen, unread: d.conv(a, j).unread }), [acct, jid]);
      assert.deepEqual(n, { active: null, screen: 'list', unread: c.unread }, c.name);
      assert.deepEqual(seen.calls.filter((x) => x.path === '/api/read'), [], c.name + ': no read marker');
      assert.ok(!seen.calls.some((x) => x.path === '/api/focus' && x.body && x.body.jid), c.name + ': no focus report for a chat');
      assert.equal(await page.evaluate(() => localStorage.getItem('lastActive')), c.stored, c.name + ': the remembered chat stays');
      await context.close();
    }
  });
});

describe('journey: phone', () => {
  test('tabs, a chat and back, the message sheet, a reply swipe, Settings, the desktop layout', { timeout: 120000 }, async () => {
    const { page, problems } = await phone();
    const badges = await page.evaluate(() => Object.fromEntries([...document.querySelectorAll('[data-tab]')]
      .map((t) => [t.getAttribute('data-tab'), t.querySelector('[data-tab-badge]').offsetParent ? t.querySelector('[data-tab-badge]').textContent : ''])));
    assert.equal(badges.saved, '1');
    assert.equal(badges.alerts, '1');

    await openAlice(page);
    assert.ok(await page.locator('[data-screen="chat"] [data-conv-name]').isVisible());
    assert.equal(await page.locator('[data-screen="list"]').isVisible(), false, 'one screen at a time');
    await goBack(page);
    assert.equal((await nav(page)).screen, 'list', 'one back returns to the list');
    assert.equal(await data(page, (d) => d.active), null);

    // a long press opens the message's sheet with the ten reactions
    await openAlice(page);
    const touch = await finger(page);
    const { box, uid } = await rowOf(page, plain);
    await touch.down(box.x + box.width / 2, box.y + 10);
    await page.waitForFunction(() => window.Alpine.$data(document.body).sheet, null, { timeout: 3000 });
    await touch.up();
    await page.waitForTimeout(450);  // past the 400 ms in which a click after the long press is swallowed
    assert.deepEqual(await data(page, (d) => ({ kind: d.sheet.kind, uid: d.sheet.uid })), { kind: 'message', uid });
    assert.equal(await page.locator('[data-sheet-reactions] [data-react]').count(), 10);
    await goBack(page);
    assert.equal((await nav(page)).sheet, null, 'back closes the sheet');
    assert.equal((await nav(page)).screen, 'chat');

    // a right swipe starts a reply
    await touch.drag(box, 80);
    await touch.up();
    await page.waitForFunction((u) => { const d = window.Alpine.$data(document.body); return d.compose && d.compose.uid === u; }, uid, { timeout: 3000 });
    assert.equal(await data(page, (d) => d.compose && d.compose.type), 'reply');

    // Settings → a section → Back, Back (a pause first: a tap just after a swipe only stops the
    // browser's own gesture handling and is no click)
    await goBack(page);
    await page.waitForTimeout(600);
    await page.locator('[data-list-action="settings"]').tap();
    await page.waitForFunction(() => window.Alpine.$data(document.body).modal === 'settings');
    await page.locator('[data-section="look"]').tap();
    assert.equal(await page.locator('[data-page-title]').textContent(), 'Appearance');
    assert.ok(await page.locator('[data-settings-page="look"]').isVisible());
    await page.locator('[data-page-back]').tap();
    await settled(page);
    assert.equal(await page.locator('[data-page-title]').textContent(), 'Settings');
    assert.ok(await page.locator('[data-settings-list]').isVisible());
    await page.locator('[data-page-back]').tap();
    await settled(page);
    assert.equal((await nav(page)).modal, null);

    // "Use the desktop layout" goes to the desktop page
    await page.locator('[data-list-action="settings"]').tap();
    await page.locator('[data-settings-row="desktop"]').tap();
    await page.waitForURL((u) => u.pathname === '/');
    assert.deepEqual(problems, []);
  });
});

describe('history', () => {
  test('the back-stack cases', { timeout: 120000 }, async () => {
    const { page } = await phone();
    const start = (await nav(page)).length;

    // Info, then its Message: Info's entry goes and the chat gets one; one back reaches the list
    await data(page, (d) => d.openInfo('work', 'alice@acme.example'));
    await settled(page);
    assert.deepEqual((await nav(page)).layers, ['modal']);
    await page.locator('[data-dialog="info"] button', { hasText: 'Message' }).first().tap();
    await page.waitForFunction(() => window.Alpine.$data(document.body).screen === 'chat');
    await settled(page);
    let n = await nav(page);
    assert.deepEqual([n.layers, n.modal, n.length], [[], null, start + 1], 'one entry, for the chat');
    await goBack(page);
    n = await nav(page);
    assert.deepEqual([n.screen, n.modal], ['list', null], 'one back reaches the list');

    // one dialog replacing another leaves one entry, and back closes it
    await data(page, (d) => d.openSwitcher());
    await settled(page);
    await data(page, (d) => d.openReminders());
    await settled(page);
    n = await nav(page);
    assert.deepEqual([n.layers, n.modal, n.length], [['modal'], 'reminders', start + 1]);
    await goBack(page);
    n = await nav(page);
    assert.deepEqual([n.layers, n.modal, n.screen], [[], null, 'list']);

    // a dialog that must be answered stays on back, and keeps its entry
    await data(page, (d) => { d.modal = 'cert'; });
    await settled(page);
    await goBack(page);
    n = await nav(page);
    assert.deepEqual([n.layers, n.modal, n.length], [['modal'], 'cert', start + 1]);
    await data(page, (d) => { d.modal = null; });
    await settled(page);

    // a contact's sheet, then its Info: the sheet's entry goes first, Info's follows
    await data(page, (d) => d.openContactSheet('work', 'alice@acme.example'));
    await settled(page);
    await page.locator('[data-sheet-row="info"]').tap();
    await settled(page);
    n = await nav(page);
    assert.deepEqual([n.layers, n.sheet, n.modal], [['modal'], null, 'info']);
    await goBack(page);
    n = await nav(page);
    assert.deepEqual([n.layers, n.modal, n.screen], [[], null, 'list']);
  });

  test('at 700 px and wider both panes show and a chat adds no entry', async () => {
    const { page } = await phone({ contextOptions: { ...PHONE, viewport: { width: 800, height: 1000 } } });
    assert.equal(await data(page, (d) => d.wide), true);
    const before = (await nav(page)).length;
    await page.locator(`[data-ckey="${ALICE}"]`).first().tap();
    await page.waitForFunction(() => window.Alpine.$data(document.body).screen === 'chat');
    assert.equal((await nav(page)).length, before, 'no history entry');
    assert.ok(await page.locator('[data-screen="list"]').isVisible());
    assert.equal(await page.locator('[data-chat-back]').isVisible(), false);
    // narrower again: one screen at a time, and the page as high as the visible viewport
    await page.setViewportSize({ width: 390, height: 700 });
    await page.waitForFunction(() => !window.Alpine.$data(document.body).wide);
    await page.waitForFunction(() => document.documentElement.style.getPropertyValue('--vvh') === '700px');
    assert.equal(await page.evaluate(() => document.body.getBoundingClientRect().height), 700);
    assert.equal(await page.locator('[data-screen="list"]').isVisible(), false);
  });
});

describe('gestures', () => {
  test('a long press opens the sheet and swallows the click that follows; short presses and scrolls do not', { timeout: 60000 }, async () => {
    const { page } = await phone();
    await openAlice(page);
    const touch = await finger(page);
    const { box } = await rowOf(page, plain);

    // lifted before 450 ms: nothing
    await touch.down(box.x + box.width / 2, box.y + 10);
    await page.waitForTimeout(50);
    await touch.up();
    await page.waitForTimeout(600);
    assert.equal(await data(page, (d) => d.sheet), null);

    // a vertical move is a scroll
    await touch.down(box.x + box.width / 2, box.y + 10);
    await touch.move(box.x + box.width / 2, box.y + 40);
    await page.waitForTimeout(600);
    await touch.up();
    assert.equal(await data(page, (d) => d.sheet), null);

    // held: the sheet opens, and the click the lifted finger makes lands on the sheet's backdrop
    // (which would close it) unless it is swallowed
    await page.evaluate(() => {
      window.__clicks = [];
      window.addEventListener('click', (ev) => window.__clicks.push(ev.defaultPrevented), { capture: true });
    });
    await touch.down(box.x + box.width / 2, box.y + 10);
    await page.waitForFunction(() => window.Alpine.$data(document.body).sheet, null, { timeout: 3000 });
    await touch.up();
    await page.waitForTimeout(300);
    const clicks = await page.evaluate(() => window.__clicks);
    assert.ok(clicks.length >= 1 && clicks.every(Boolean), `the click after a long press is swallowed: ${JSON.stringify(clicks)}`);
    assert.equal(await data(page, (d) => d.sheet && d.sheet.kind), 'message', 'the sheet stays open');
    // a later click is a click again
    await page.waitForTimeout(300);
    await page.locator('[data-sheet-backdrop]').click({ position: { x: 20, y: 20 } });
    await settled(page);
    assert.equal(await data(page, (d) => d.sheet), null, 'a tap on the backdrop closes the sheet');

    // a long press on a contact row opens the contact's sheet
    await goBack(page);
    const contact = await page.locator(`[data-ckey="${ALICE}"]`).first().boundingBox();
    await touch.down(contact.x + 60, contact.y + contact.height / 2);
    await page.waitForFunction(() => window.Alpine.$data(document.body).sheet, null, { timeout: 3000 });
    await touch.up();
    assert.deepEqual(await data(page, (d) => ({ kind: d.sheet.kind, name: d.sheetContact().name })), { kind: 'contact', name: 'Alice Chen' });
  });

  test('the reply swipe needs 64 px', async () => {
    const { page } = await phone();
    await openAlice(page);
    const touch = await finger(page);
    const { box } = await rowOf(page, plain);
    await touch.drag(box, 48);
    await touch.up();
    await page.waitForTimeout(100);
    assert.equal(await data(page, (d) => d.compose), null, '48 px is not enough');
    await touch.drag(box, 64);
    await touch.up();
    await page.waitForFunction(() => window.Alpine.$data(document.body).compose, null, { timeout: 3000 });
    assert.equal(await data(page, (d) => d.compose.type), 'reply');
  });

  test('the action swipe opens, stays, runs or springs back, and never on system, AI or deleted rows', { timeout: 60000 }, async () => {
    const { page, seen } = await phone();
    page.on('dialog', (d) => d.accept());
    await openAlice(page);
    const touch = await finger(page);
    const panelShown = () => page.evaluate(() => {
      const p = document.querySelector('[data-swipe-panel]');
      return p ? [...p.querySelectorAll('[data-swipe-action]')].map((b) => b.getAttribute('data-swipe-action')) : null;
    });
    const shift = (row) => row.evaluate((el) => el.style.transform);

    // a short pull springs back and the panel goes
    let { row, box } = await rowOf(page, plain);
    await touch.drag(box, -40);
    assert.deepEqual(await panelShown(), ["Don't save", 'More']);
    await touch.up();
    await page.waitForTimeout(300);
    assert.equal(await panelShown(), null);
    assert.equal(await shift(row), '');

    // half the panel or more: it stays open until a tap elsewhere
    await touch.drag(box, -100);
    await touch.up();
    await page.waitForTimeout(300);
    assert.deepEqual(await panelShown(), ["Don't save", 'More']);
    assert.equal(await shift(row), 'translateX(-152px)');
    await touch.down(box.x + 20, 100);
    await touch.up();
    await page.waitForTimeout(300);
    assert.equal(await panelShown(), null, 'a tap elsewhere closes it');

    // its More opens the message's sheet (the drag that opens the panel is checked above; right
    // after a tap headless Chromium sometimes takes no notice of the next touches, so the drag is
    // made again until the panel is there)
    for (let tries = 0; tries < 3 && (await panelShown()) === null; tries++) {
      await touch.drag(box, -100);
      await touch.up();
      await page.waitForTimeout(300);
    }
    await page.locator('[data-swipe-action="More"]').click();
    assert.equal(await data(page, (d) => d.sheet && d.sheet.kind), 'message');
    await goBack(page);

    // pulled past the panel and 70 px more: the first button runs
    const forgets = () => seen.calls.filter((c) => c.path === '/api/msg/forget').length;
    const before = forgets();
    await touch.drag(box, -240);
    await touch.up();
    await page.waitForTimeout(300);
    assert.equal(forgets(), before + 1, 'the message was forgotten');
    assert.equal(await panelShown(), null);

    // rows that have no panel: a system line, an AI card, a deleted message
    const kinds = [
      { name: 'system', m: { system: true }, row: '[data-system]' },
      { name: 'ai', m: { ai: { label: 'Assistant' } }, row: '[data-ai-card]' },
      { name: 'deleted', m: { deleted: true }, row: '[data-uid="test-deleted"]' },
    ];
    for (const k of kinds) {
      await data(page, (d, [name, extra]) => {
        const c = d.cur();
        c.msgs = [...c.msgs, { uid: 'test-' + name, ts: new Date().toISOString(), from: 'alice@acme.example', body: 'a ' + name + ' line', ...extra }];
      }, [k.name, k.m]);
      const line = page.locator(k.row).last();
      await line.scrollIntoViewIfNeeded();
      await touch.drag(await line.boundingBox(), -120);
      assert.equal(await panelShown(), null, `no panel on a ${k.name} row`);
      await touch.up();
    }
  });
});

describe('sheets and the picture viewer', () => {
  test('the status sheet follows the status flag; a room has its people and tools sheets', async () => {
    const { page, problems } = await phone();
    await page.locator('[data-own-status]').tap();
    await settled(page);
    assert.deepEqual([(await nav(page)).layers, await data(page, (d) => d.sheet.kind)], [['sheet'], 'status']);
    await page.locator('[data-sheet] [data-partial="status-menu"] button').first().tap();
    await page.waitForFunction(() => !window.Alpine.$data(document.body).sheet);
    await settled(page);
    assert.deepEqual([(await nav(page)).layers, await data(page, (d) => [d.sheet, d.statusOpen])], [[], [null, false]], 'choosing a status closes the sheet');

    await data(page, (d) => d.select('work', 'ops@conference.acme.example'));
    await settled(page);
    const actions = await page.locator('[data-chat-action]').evaluateAll((els) => els.map((e) => e.getAttribute('data-chat-action')));
    assert.deepEqual(actions, ['participants', 'room-tools']);
    await page.locator('[data-chat-action="participants"]').tap();
    await page.locator('[data-sheet] [data-participants]').waitFor();
    await goBack(page);
    await page.locator('[data-chat-action="room-tools"]').tap();
    assert.deepEqual(await page.locator('[data-sheet] [data-sheet-row]').evaluateAll((els) => els.map((e) => e.getAttribute('data-sheet-row'))), ['topic', 'invite', 'nick']);
    await page.locator('[data-sheet-row="topic"]').tap();
    await settled(page);
    assert.deepEqual([(await nav(page)).layers, await data(page, (d) => [d.sheet, d.modal])], [['modal'], [null, 'room-tool']], 'the tool replaces the sheet');
    await goBack(page);
    await goBack(page);
    assert.equal((await nav(page)).screen, 'list');
    // the log is found again when a chat is opened a second time
    await data(page, (d) => d.select('work', 'alice@acme.example'));
    assert.equal(await data(page, (d) => typeof d.$refs.log._toBottom), 'function');
    assert.deepEqual(problems, []);
  });

  test('the picture viewer: a layer of its own, double tap between the sizes, back closes it', async () => {
    const { page } = await phone();
    await openAlice(page);
    await data(page, (d) => { d.lightbox = { open: true, src: '/icons/favicon-32.png', medium: '/icons/favicon-32.png', original: '/icons/apple-touch-icon.png', name: 'icon.png', link: 'https://example.org/icon.png', big: false }; });
    await settled(page);
    assert.deepEqual((await nav(page)).layers, ['lightbox']);
    assert.equal(await page.locator('[data-lightbox-view]').getByText('Double-tap for the original size. Pinch to zoom.').count(), 1);
    assert.ok(await page.locator('[data-lightbox-copy]').isVisible());
    assert.equal(await page.locator('[data-lightbox-download]').getAttribute('download'), 'icon.png');
    await data(page, (d) => { d.lightboxTap(); d.lightboxTap(); });
    assert.deepEqual(await data(page, (d) => [d.lightbox.src, d.lightbox.big]), ['/icons/apple-touch-icon.png', true]);
    assert.equal(await page.locator('[data-lightbox-view]').getByText('Double-tap for a smaller picture. Pinch to zoom.').count(), 1);
    await goBack(page);
    assert.deepEqual([(await nav(page)).layers, await data(page, (d) => d.lightbox), (await nav(page)).screen], [[], null, 'chat']);
  });
});

describe('reference screenshots', () => {
  test('list, chat, message sheet and Settings, light and dark', { timeout: 120000 }, async () => {
    for (const scheme of ['light', 'dark']) {
      const { page } = await phone({ prepare: (p) => p.emulateMedia({ colorScheme: scheme, reducedMotion: 'reduce' }) });
      await page.waitForTimeout(300);
      await matchesReference(page, await page.screenshot(), `phone-list-${scheme}`);
      await openAlice(page);
      await page.evaluate(() => document.querySelector('[data-screen="chat"] .chat-log')._toBottom());
      await page.waitForTimeout(300);
      await matchesReference(page, await page.screenshot(), `phone-chat-${scheme}`);
      await data(page, (d) => d.openSheet(d.cur().msgs.find((m) => !m.out && !m.system && !m.ai && m.body)));
      await page.waitForTimeout(300);
      await matchesReference(page, await page.screenshot(), `phone-sheet-${scheme}`);
      await goBack(page);
      await data(page, (d) => d.openSettings());
      await page.waitForTimeout(300);
      await matchesReference(page, await page.screenshot(), `phone-settings-${scheme}`);
      await page.context().close();
    }
  });
});
