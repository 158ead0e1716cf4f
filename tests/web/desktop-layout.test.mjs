// The desktop layout: widths that clamp and persist, the rail, the tab bar fitting what it can
// show, tab dragging rules, and the tools menu inside and outside the desktop shell.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { waitReady } from './lib/browser.mjs';
import { startEngine } from './lib/engine.mjs';
import { snapshot, useSnapshot } from './lib/fixture.mjs';
import { browserSuite, data, waitSettled } from './lib/suite.mjs';

// The demo's digest opens a dialog at start, which would take the keyboard from the page.
const web = browserSuite({ args: ['-demo'], env: { DEMO_NODIGEST: '1' } });

// Opens the page on the real demo; a substituted snapshot only where the demo cannot show a
// case (fifty messages in one chat).
async function open({ base = web.base, path = '/', storage = {}, snap = null, viewport } = {}) {
  const { page, context, seen } = await web.open(path, {
    base,
    waitUntil: 'load',
    contextOptions: viewport ? { viewport } : {},
    prepare: async (p) => {
      await p.addInitScript((s) => { for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v); }, storage);
      if (snap) await useSnapshot(p, snap);
    },
  });
  await waitSettled(page);
  return { page, context, seen };
}

// Opens every demo contact's chat on the engine, so the tab bar cannot show them all.
async function openAllChats(base) {
  const chats = ['work|alice', 'work|bob', 'work|carol', 'work|dave', 'work|erin', 'home|mom', 'home|sam'];
  for (const key of chats) {
    const [account, local] = key.split('|');
    const jid = `${local}@${account === 'work' ? 'acme' : 'home'}.example`;
    const res = await fetch(base + '/api/chat/open', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ account, jid }) });
    assert.equal(res.status, 200, `chat/open ${jid}`);
  }
}

// The sidebar's categories as the page draws them: name, the local parts of its rows, count.
const drawnGroups = (page) => page.locator('[data-contacts] section[data-group]').evaluateAll((els) => els.map((e) => [
  e.getAttribute('data-group'),
  [...e.querySelectorAll('[data-ckey]')].map((r) => r.getAttribute('data-ckey').split('|')[1].split('@')[0]),
  e.querySelector('[data-group-count]').textContent.trim(),
]));

describe('sidebar', () => {
  test('the categories are those of the demo data, and the account chips filter them', async () => {
    const { page, context, seen } = await open();
    assert.deepEqual(await drawnGroups(page), [
      ['Favorites', ['carol', 'erin', 'alice'], '3/3'],
      ['Channels', ['ops', 'random'], '1/2'],
      ['Family', ['mom'], '1/1'],
      ['Friends', ['sam'], '1/1'],
      ['Managers', ['dave'], '0/1'],
      ['Team', ['bob'], '1/1'],
    ]);
    const sub = (key) => page.locator(`[data-ckey="${key}"] .sub`).innerText();
    assert.match(await sub('work|ops@conference.acme.example'), /^5 here · Ops room — on-call: Bob/);
    assert.equal(await sub('work|random@conference.acme.example'), 'Click to join');
    assert.equal(await sub('work|carol@acme.example'), 'In a meeting');
    assert.equal(await page.locator('[data-ckey="work|alice@acme.example"] [data-star]').getAttribute('class').then((c) => c.includes('tc-amber')), true,
      'Alice is a favourite through the rule, in its colour');
    assert.equal(await page.locator('[data-ckey="work|ops@conference.acme.example"] [data-pin]').isVisible(), true);

    await page.locator('[data-contacts]').getByRole('button', { name: 'Home', exact: false }).first().click();
    assert.deepEqual((await drawnGroups(page)).map((g) => g[0]), ['Family', 'Friends']);
    await page.locator('[data-contacts]').getByRole('button', { name: 'All', exact: true }).click();
    assert.equal((await drawnGroups(page)).length, 6);

    // a search shows everyone in their own categories, nothing collapsed
    await page.getByPlaceholder('Filter contacts').fill('a');
    const found = await drawnGroups(page);
    assert.ok(!found.some((g) => g[0] === 'Favorites'), 'no favourites while searching');
    assert.ok(found.find((g) => g[0] === 'Team')[1].includes('carol'));
    assert.deepEqual(seen.problems, []);
    await context.close();
  });

  test('a row menu opens from More or a right-click, offers what fits the row, and stays in the window', async () => {
    const { page, context, seen } = await open({ viewport: { width: 1280, height: 700 } });
    const menu = page.locator('[data-ctx-menu]');
    const entries = () => menu.locator('[role="menuitem"]').allInnerTexts();
    await page.locator('[data-ckey="work|carol@acme.example"]').click({ button: 'right' });
    assert.deepEqual(await entries(), ['Open chat', 'Make a favorite', 'Unpin', 'Move up', 'Move down', 'Groups…', 'Set alias…', 'User info']);
    await page.keyboard.press('Escape');
    await menu.waitFor({ state: 'hidden' });

    const random = page.locator('[data-ckey="work|random@conference.acme.example"]');
    await random.hover();
    await random.locator('[data-row-more]').click();
    assert.deepEqual(await entries(), ['Join', 'Pin to the top', 'Forget room']);
    const more = await random.locator('[data-row-more]').boundingBox();
    const box = await menu.boundingBox();
    assert.equal(Math.round(box.x + box.width), Math.round(more.x + more.width), 'right edges aligned');
    await menu.getByText('Pin to the top').click();
    await menu.waitFor({ state: 'hidden' });
    await page.waitForTimeout(100);
    const pins = seen.calls.filter((c) => c.path === '/api/pins');
    assert.deepEqual(pins.map((c) => c.body.pins.at(-1)), ['work|random@conference.acme.example']);

    // near the bottom right corner it opens upwards and inside the window
    await data(page, (d) => d.openCtx({ type: 'contextmenu', clientX: 1270, clientY: 690, preventDefault() {} }, 'contact', { acct: 'work', jid: 'bob@acme.example', ct: d.rt.work.contacts.find((c) => c.jid === 'bob@acme.example') }, false));
    const corner = await menu.boundingBox();
    assert.ok(corner.x >= 8 && corner.x + 208 <= 1280 - 8 + 0.5, JSON.stringify(corner));
    assert.ok(corner.y >= 8 && corner.y + corner.height <= 700, JSON.stringify(corner));
    await context.close();
  });

  test('hiding offline people and moving a category are saved on the engine and survive a reload', async () => {
    const own = await startEngine({ args: ['-demo'], env: { DEMO_NODIGEST: '1' } });
    try {
      const { page, context, seen } = await open({ base: own.base });
      await page.locator('[data-hide-offline]').click();
      await page.waitForFunction(() => !document.querySelector('[data-contacts] section[data-group="Managers"]'));
      // a category moves by its header's buttons
      const team = page.locator('[data-contacts] section[data-group="Team"]');
      await team.hover();
      await team.getByRole('button', { name: '' }).first().waitFor();
      await data(page, (d) => d.moveGroup('Team', -1));
      await page.waitForTimeout(200);
      assert.equal(seen.calls.filter((c) => c.method === 'PUT' && c.path === '/api/settings').length, 2);
      await context.close();

      const again = await open({ base: own.base });
      assert.deepEqual((await drawnGroups(again.page)).map((g) => g[0]), ['Favorites', 'Channels', 'Family', 'Team', 'Friends']);
      assert.equal(await data(again.page, (d) => d.settings.hideOffline), true);
      await again.context.close();
    } finally {
      await own.stop();
    }
  });
});

describe('text from other people', () => {
  test('names, status messages, room subjects and nicknames show as text, never as markup', async () => {
    const { page, context, seen } = await open();
    const hostile = '<img src=x onerror="window.__pwned=1"><b x-init="window.__pwned=2">x</b>';
    await data(page, (d, h) => {
      d.handle('contact', { account: 'work', contact: { jid: 'eve@acme.example', name: h, groups: [h], show: 'available', status: h, avatar: '' } });
      const ops = d.conv('work', 'ops@conference.acme.example');
      d.handle('conv', { account: 'work', conv: { ...ops, msgs: [], subject: h, name: h, occupants: [{ nick: h, role: 'participant', show: 'available' }] } });
    }, hostile);
    await page.waitForTimeout(200);
    const row = page.locator('[data-ckey="work|eve@acme.example"]');
    assert.equal(await row.locator('.truncate.text-sm').first().innerText(), hostile);
    assert.equal(await row.locator('.sub').innerText(), hostile);
    assert.ok((await drawnGroups(page)).some((g) => g[0] === hostile), 'the roster group is named as typed');
    assert.match(await page.locator('[data-ckey="work|ops@conference.acme.example"] .sub').innerText(), /<img src=x/);
    await data(page, (d) => d.select('work', 'ops@conference.acme.example'));
    await page.waitForTimeout(200);
    assert.equal(await page.locator('[data-conv-name]').innerText(), hostile);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.locator('img[src="x"]').count(), 0);
    assert.deepEqual(seen.problems, []);
    await context.close();
  });
});

describe('keyboard hints', () => {
  test('follow the browser\'s own platform: Command and Option on a Mac, Ctrl and Alt elsewhere', async () => {
    // uaData: what navigator.userAgentData says (Chromium), or null for browsers without it
    const hints = async (uaData, platform) => {
      const { page, context } = await web.open('/', {
        waitUntil: 'load',
        prepare: (pg) => pg.addInitScript(([u, p]) => {
          Object.defineProperty(Navigator.prototype, 'userAgentData', { get: () => (u ? { platform: u } : undefined) });
          Object.defineProperty(Navigator.prototype, 'platform', { get: () => p });
        }, [uaData, platform]),
      });
      await waitReady(page);
      const got = await data(page, (d) => [d.keyHint('Jump to a chat (⌘K)'), d.keyHint('⇧⌘F'), d.keyHint('Show the contacts (⌥2)'),
        d.toolItems().find((i) => i.label === 'Settings').hint]);
      await context.close();
      return got;
    };
    const others = ['Jump to a chat (Ctrl+K)', 'Ctrl+Shift+F', 'Show the contacts (Alt+2)', 'Ctrl+,'];
    const mac = ['Jump to a chat (⌘K)', '⇧⌘F', 'Show the contacts (⌥2)', '⌘,'];
    assert.deepEqual(await hints('Linux', 'Linux x86_64'), others);
    assert.deepEqual(await hints('Windows', 'Win32'), others);
    assert.deepEqual(await hints('macOS', 'MacIntel'), mac);
    assert.deepEqual(await hints(null, 'MacIntel'), mac);
    assert.deepEqual(await hints(null, 'Win32'), others);
  });
});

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
    await data(page, (d) => d.select('work', 'ops@conference.acme.example'));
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
    const { page, context } = await web.open('/', { waitUntil: 'load' });
    await waitReady(page);
    await page.keyboard.press('Control+b');
    await page.locator('[data-rail]').waitFor({ state: 'visible' });
    assert.equal(await page.locator('[data-contacts]').isVisible(), false);
    assert.equal(await page.locator('[data-tabbar]').isVisible(), false, 'the rail replaces the tab bar');
    const keys = await page.locator('[data-railkey]').evaluateAll((els) => els.map((e) => e.getAttribute('data-railkey')));
    assert.deepEqual(keys.slice(0, 3), ['work|carol@acme.example', 'work|erin@acme.example', 'work|ops@conference.acme.example'], 'pins first');
    assert.ok(keys.includes('work|alice@acme.example'));
    await page.reload();
    await waitReady(page);
    assert.equal(await data(page, (d) => d.rail), true);
    await page.locator('[data-rail-expand]').click();
    // x-show brings an element back on the next animation frame, not with the click's own
    // update, so the sidebar is waited for rather than looked at once
    await page.locator('[data-contacts]').waitFor({ state: 'visible' });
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
  let tabs;
  before(async () => {
    tabs = await startEngine({ args: ['-demo'], env: { DEMO_NODIGEST: '1' } });
    await openAllChats(tabs.base);
  });
  after(async () => { await tabs?.stop(); });

  test('shows what fits: the open tab always, pins next, the rest behind +n, newest first', async () => {
    const { page, context } = await open({ base: tabs.base, viewport: { width: 1000, height: 700 } });
    await data(page, (d) => d.select('home', 'sam@home.example'));
    await page.waitForTimeout(200);
    const got = await data(page, (d) => ({
      shown: d.tabsShown().map((t) => t.jid),
      hidden: d.tabsHidden().map((t) => t.jid),
      total: d.tabs().length,
    }));
    assert.equal(got.total, 8, 'the room and seven chats');
    assert.ok(got.hidden.length > 0, 'some tabs are hidden');
    assert.equal(got.shown.length + got.hidden.length, got.total);
    assert.ok(got.shown.includes('sam@home.example'), 'the open tab is shown');
    for (const pinned of ['ops@conference.acme.example', 'carol@acme.example', 'erin@acme.example']) {
      assert.ok(got.shown.includes(pinned), `the pinned ${pinned} is shown`);
    }
    const more = page.locator('[data-tabmore]');
    assert.equal(await more.innerText().then((t) => t.split('\n')[0]), '+' + got.hidden.length);
    await more.click();
    const listed = await data(page, (d) => d.tabList().map((t) => t.jid));
    assert.equal(listed.length, got.total, 'the list holds every open chat');
    // the field takes the keys once it has focus
    await page.waitForTimeout(100);
    await page.keyboard.type('ortega');
    assert.deepEqual(await data(page, (d) => d.tabList().map((t) => t.jid)), ['bob@acme.example']);
    await page.keyboard.press('Enter');
    assert.equal(await data(page, (d) => d.tabMenu), false);
    assert.equal(await data(page, (d) => d.active.jid), 'bob@acme.example');
    await context.close();
  });

  test('a room tab cannot be dropped on a chat tab; a chat tab reorders among chats', async () => {
    const { page, context, seen } = await open({ base: tabs.base });
    const got = await data(page, (d) => {
      const t = (jid) => d.tabs().find((x) => x.jid === jid);
      const before = d.order.slice();
      d.tabDrag = d.tkey(t('ops@conference.acme.example'));
      d.dropTab(t('alice@acme.example'));
      const refused = JSON.stringify(d.order) === JSON.stringify(before);
      const chats = () => d.tabs().filter((x) => x.c.kind === 'chat').map((x) => x.jid);
      const start = chats();
      d.tabDrag = d.tkey(t('sam@home.example'));
      d.dropTab(t(start[0]));
      return { refused, start, chats: chats() };
    });
    assert.equal(got.refused, true);
    assert.equal(got.chats[0], 'sam@home.example', 'dropped before the first chat, coming from its right');
    assert.deepEqual(got.chats.slice(1), got.start.filter((j) => j !== 'sam@home.example'));
    await page.waitForTimeout(100);
    const posted = seen.calls.filter((c) => c.path === '/api/tabs/order');
    assert.equal(posted.length, 1);
    const order = posted[0].body.order;
    assert.ok(order.indexOf('home|sam@home.example') < order.indexOf('work|' + got.start[0]), JSON.stringify(order));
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
      const inBrowser = await labels(web.base);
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
      d.select('work', 'alice@acme.example');
      out.push(d.akey(), window.location.pathname);
      return out;
    });
    assert.deepEqual(got, ['(2) Velkin', true, true, 'object', false, 2, 'about', 'work|alice@acme.example', '/']);
    // the rest of what the shell's self test reads: message rows, the spell checker, contacts
    const more = await page.evaluate(() => {
      const d = window.Alpine.$data(document.body);
      return [document.querySelectorAll('[data-uid]').length > 10, d.spellEngine(), typeof window.Spell.ready, typeof window.Spell.isWrong,
        d.rt.work.contacts.length, d.rt.home.contacts.length];
    });
    assert.deepEqual(more, [true, 'quorvel', 'boolean', 'function', 5, 2]);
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
    // shown by x-show, on the frame after the scroll unpinned the log
    await jump.waitFor({ state: 'visible' });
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
