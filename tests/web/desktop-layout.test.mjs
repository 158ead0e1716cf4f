// The desktop layout: widths that clamp and persist, the rail, the tab bar fitting what it can
// show, tab dragging rules, and the tools menu inside and outside the desktop shell.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launchBrowser, newContext, trapCsp, waitReady, watch } from './lib/browser.mjs';
import { startEngine } from './lib/engine.mjs';
import { snapshot, useSnapshot } from './lib/fixture.mjs';

let engine;
let browser;

before(async () => {
  engine = await startEngine({ args: ['-demo'] });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await engine?.stop();
});

const data = (page, fn, arg) => page.evaluate(([src, a]) => {
  const d = window.Alpine.$data(document.body);
  return eval(`(${src})`)(d, a);
}, [fn.toString(), arg]);

async function open({ base = engine.base, path = '/', storage = {}, snap = snapshot(), viewport } = {}) {
  const context = await newContext(browser, base, viewport ? { viewport } : {});
  const page = await context.newPage();
  const seen = watch(page);
  await trapCsp(page);
  await page.addInitScript((s) => { for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v); }, storage);
  await useSnapshot(page, snap);
  await page.goto(base + path);
  await waitReady(page);
  await page.waitForFunction(() => !window.Alpine.$data(document.body).splash);
  await page.locator('#boot').waitFor({ state: 'hidden' });
  return { page, context, seen };
}

// Many open chats, so the tab bar cannot show them all.
function manyChats(n) {
  const snap = snapshot();
  for (let i = 0; i < n; i++) {
    snap.state[0].convs.push({ jid: `person${i}@work.example`, kind: 'chat', name: `Person number ${i}`, msgs: [], occupants: [], unread: i === 3 ? 4 : 0, mentions: 0 });
  }
  return snap;
}

describe('widths', () => {
  test('stored widths are clamped, grips and keys change them, a double click resets', async () => {
    const cases = [
      { storage: { sideW: '900', occW: '100' }, side: 520, occ: 160 },
      { storage: {}, side: 320, occ: 224 },
      { storage: { sideW: 'wide', occW: '300' }, side: 320, occ: 300 },
    ];
    for (const c of cases) {
      const { page, context } = await open({ storage: c.storage });
      assert.deepEqual(await data(page, (d) => [d.sideW, d.occW]), [c.side, c.occ], JSON.stringify(c.storage));
      await context.close();
    }
    const { page, context } = await open();
    const box = await page.locator('[data-contacts]').boundingBox();
    assert.equal(Math.round(box.width), 320);
    const grip = page.locator('[data-grip="side"]');
    const g = await grip.boundingBox();
    await page.mouse.move(g.x + g.width / 2, g.y + 200);
    await page.mouse.down();
    await page.mouse.move(g.x + 60, g.y + 200, { steps: 4 });
    await page.mouse.up();
    const dragged = await data(page, (d) => d.sideW);
    assert.ok(dragged > 360 && dragged < 390, `dragged to ${dragged}`);
    assert.equal(await page.evaluate(() => localStorage.getItem('sideW')), String(dragged));
    await grip.focus();
    await page.keyboard.press('ArrowLeft');
    assert.equal(await data(page, (d) => d.sideW), dragged - 16);
    await grip.dblclick();
    assert.equal(await data(page, (d) => d.sideW), 320);
    // the room's occupant list widens when its grip moves left
    await data(page, (d) => d.select('work', 'ops@conference.work.example'));
    const occ = page.locator('[data-grip="occ"]');
    await occ.focus();
    await page.keyboard.press('ArrowLeft');
    assert.equal(await data(page, (d) => d.occW), 240);
    await context.close();
  });

  test('the alerts and reminders buttons move into the tools menu when the sidebar is narrow', async () => {
    const cases = [
      { sideW: '320', alerts: false, reminders: false },
      { sideW: '350', alerts: true, reminders: false },
      { sideW: '400', alerts: true, reminders: true },
    ];
    for (const c of cases) {
      const { page, context } = await open({ storage: { sideW: c.sideW } });
      await page.waitForTimeout(250);
      const got = await data(page, (d) => [d.contactActionVisible('alerts'), d.contactActionVisible('reminders'), d.toolItems().map((i) => i.label)]);
      assert.equal(got[0], c.alerts, `alerts at ${c.sideW}`);
      assert.equal(got[1], c.reminders, `reminders at ${c.sideW}`);
      assert.equal(got[2].includes('Alerts'), !c.alerts);
      assert.equal(got[2].includes('Reminders'), !c.reminders);
      await context.close();
    }
  });
});

describe('rail', () => {
  test('Ctrl+B collapses the sidebar to a rail and back, remembered across loads', async () => {
    const context = await newContext(browser, engine.base);
    const page = await context.newPage();
    await useSnapshot(page, snapshot());
    await page.goto(engine.base + '/');
    await waitReady(page);
    await page.keyboard.press('Control+b');
    await page.locator('[data-rail]').waitFor({ state: 'visible' });
    assert.equal(await page.locator('[data-contacts]').isVisible(), false);
    assert.equal(await page.locator('[data-tabbar]').isVisible(), false, 'the rail replaces the tab bar');
    const keys = await page.locator('[data-railkey]').evaluateAll((els) => els.map((e) => e.getAttribute('data-railkey')));
    assert.deepEqual(keys.slice(0, 3), ['work|carol@work.example', 'work|erin@work.example', 'work|ops@conference.work.example'], 'pins first');
    assert.ok(keys.includes('work|alice@work.example'));
    await page.reload();
    await waitReady(page);
    assert.equal(await data(page, (d) => d.rail), true);
    await page.locator('[data-rail-expand]').click();
    assert.equal(await page.locator('[data-contacts]').isVisible(), true);
    await context.close();
  });

  test('the contacts window has no rail and ignores Ctrl+B', async () => {
    const { page, context } = await open({ path: '/?dock=1', storage: { rail: '1' } });
    assert.equal(await data(page, (d) => d.rail), false);
    await page.keyboard.press('Control+b');
    assert.equal(await data(page, (d) => d.rail), false);
    assert.equal(await page.locator('[data-rail-toggle]').isVisible(), false);
    await context.close();
  });
});

describe('tab bar', () => {
  test('shows what fits: the open tab always, pins next, the rest behind +n, newest first', async () => {
    const { page, context } = await open({ snap: manyChats(14), viewport: { width: 1100, height: 700 } });
    await data(page, (d) => d.select('work', 'person13@work.example'));
    await page.waitForTimeout(200);
    const got = await data(page, (d) => ({
      shown: d.tabsShown().map((t) => t.jid),
      hidden: d.tabsHidden().length,
      total: d.tabs().length,
      badge: d.hiddenBadge(),
    }));
    assert.ok(got.hidden > 0, 'some tabs are hidden');
    assert.equal(got.shown.length + got.hidden, got.total);
    assert.ok(got.shown.includes('person13@work.example'), 'the open tab is shown');
    assert.ok(got.shown.includes('ops@conference.work.example'), 'a pinned tab is shown');
    const more = page.locator('[data-tabmore]');
    assert.equal(await more.innerText().then((t) => t.split('\n')[0]), '+' + got.hidden);
    await more.click();
    await page.keyboard.type('number 1');
    const listed = await data(page, (d) => d.tabList().map((t) => t.jid));
    assert.ok(listed.every((j) => /person1\d?@/.test(j)), JSON.stringify(listed));
    await page.keyboard.press('Enter');
    assert.equal(await data(page, (d) => d.tabMenu), false);
    assert.equal(await data(page, (d) => d.active.jid), listed[0]);
    await context.close();
  });

  test('a room tab cannot be dropped on a chat tab; a chat tab reorders among chats', async () => {
    const { page, context, seen } = await open({ snap: manyChats(2) });
    const got = await data(page, (d) => {
      const t = (jid) => d.tabs().find((x) => x.jid === jid);
      const before = d.order.slice();
      d.tabDrag = d.tkey(t('ops@conference.work.example'));
      d.dropTab(t('alice@work.example'));
      const refused = JSON.stringify(d.order) === JSON.stringify(before);
      d.tabDrag = d.tkey(t('person1@work.example'));
      d.dropTab(t('alice@work.example'));
      return { refused, chats: d.tabs().filter((x) => x.c.kind === 'chat').map((x) => x.jid) };
    });
    assert.equal(got.refused, true);
    assert.deepEqual(got.chats, ['person1@work.example', 'alice@work.example', 'person0@work.example']);
    await page.waitForTimeout(100);
    assert.equal(seen.calls.filter((c) => c.path === '/api/tabs/order').length, 1);
    await context.close();
  });
});

describe('desktop shell', () => {
  test('under the shell the tools menu leaves out what the shell menus offer', async () => {
    const shell = await startEngine({ args: ['-demo'], env: { VELKIN_SHELL: '1' } });
    try {
      const labels = async (base) => {
        const { page, context } = await open({ base });
        const got = await data(page, (d) => d.toolItems().map((i) => i.label));
        await context.close();
        return got;
      };
      const inBrowser = await labels(engine.base);
      const inShell = await labels(shell.base);
      const shellOnly = ['About Velkin', 'Check for updates…', 'Activity log', 'Attachments', 'Uploaded images', 'Search messages', 'Jump to a chat'];
      for (const l of shellOnly) {
        assert.ok(inBrowser.includes(l), `the browser has ${l}`);
        assert.ok(!inShell.includes(l), `the shell has no ${l}`);
      }
      assert.ok(inShell.includes('Settings') && inShell.includes('Help & FAQ'));
    } finally {
      await shell.stop();
    }
  });

  test('the shell reaches the page component and its dialog methods', async () => {
    const { page, context } = await open();
    const got = await page.evaluate(() => {
      const d = window.Alpine.$data(document.body);
      const out = [document.title, d.ready, Array.isArray(d.accounts), typeof d.rt, d.offline, d.tabs().length];
      d.openAbout();
      out.push(d.modal);
      d.modal = null;
      d.select('work', 'alice@work.example');
      out.push(d.akey(), window.location.pathname);
      return out;
    });
    assert.deepEqual(got, ['(2) Velkin', true, true, 'object', false, 2, 'about', 'work|alice@work.example', '/']);
    await context.close();
  });
});

describe('message log', () => {
  test('stays at the bottom while pinned, even when a picture grows it; a wheel turn unpins', async () => {
    const snap = snapshot();
    const alice = snap.state[0].convs[0];
    for (let i = 0; i < 50; i++) alice.msgs.push({ uid: 'x' + i, from: 'Alice Chen', body: 'line ' + i, ts: new Date(Date.UTC(2026, 11, 21, 12, i)).toISOString() });
    const { page, context } = await open({ snap, viewport: { width: 1280, height: 600 } });
    await data(page, (d) => d.select('work', 'alice@work.example'));
    await page.waitForTimeout(200);
    const gap = () => page.evaluate(() => { const l = window.Alpine.$data(document.body).$refs.log; return Math.round(l.scrollHeight - l.scrollTop - l.clientHeight); });
    assert.ok(await gap() < 40, 'opened at the bottom');
    // a picture that finishes loading after the jump grows the content
    await page.evaluate(() => {
      const log = window.Alpine.$data(document.body).$refs.log;
      const c = document.createElement('canvas');
      c.width = 10; c.height = 10;
      const img = document.createElement('img');
      img.style.height = '400px';
      img.src = c.toDataURL();
      log.firstElementChild.appendChild(img);
    });
    await page.waitForTimeout(200);
    assert.ok(await gap() < 40, 'still at the bottom after the picture loaded');
    assert.equal(await data(page, (d) => d.pinned), true);
    const log = page.locator('.chat-log');
    const box = await log.boundingBox();
    await page.mouse.move(box.x + 100, box.y + 100);
    await page.mouse.wheel(0, -600);
    await page.waitForTimeout(200);
    assert.equal(await data(page, (d) => d.pinned), false);
    const jump = page.getByText('Jump to latest');
    assert.equal(await jump.isVisible(), true);
    await jump.click();
    await page.waitForTimeout(100);
    assert.equal(await data(page, (d) => d.pinned), true);
    assert.ok(await gap() < 40);
    await context.close();
  });
});

describe('popovers', () => {
  test('the status popover stays hidden until asked for, whatever the layout does meanwhile', async () => {
    const { page, context } = await open();
    const popover = page.locator('[data-status-popover]');
    assert.equal(await popover.isVisible(), false);
    await page.keyboard.press('Control+b');
    await data(page, (d) => { d.setWidth('side', 400); });
    await page.waitForTimeout(100);
    assert.equal(await popover.isVisible(), false, 'a layout change does not reveal it');
    await page.locator('[data-rail] button[aria-label="Your status"]').click();
    await popover.waitFor({ state: 'visible' });
    await page.keyboard.press('Escape');
    await popover.waitFor({ state: 'hidden' });
    await context.close();
  });
});
