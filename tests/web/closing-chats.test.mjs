// Closing chats as a user meets it, with a desktop page and a phone page side by side on one
// demo engine: the desktop's own closed tab gives way to its neighbour, and a chat closed on
// the desktop takes the phone back to its list (never to an empty screen), however many
// layers were open above the chat there.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, test } from 'node:test';

import { browserSuite, data, waitSettled } from './lib/suite.mjs';

const shots = process.env.VELKIN_SHOTS || join(tmpdir(), 'velkin-shots');
mkdirSync(shots, { recursive: true });

const web = browserSuite({ args: ['-demo'], env: { DEMO_NODIGEST: '1' } });
const PHONE = { viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true };

async function desktop() {
  const opened = await web.open('/', { waitUntil: 'load' });
  await waitSettled(opened.page);
  return opened;
}
async function phone() {
  const opened = await web.open('/m', { contextOptions: PHONE, waitUntil: 'load' });
  await waitSettled(opened.page);
  return opened;
}
const tabKeys = (page) => data(page, (d) => d.tabs().map((t) => t.acct + '|' + t.jid));
const select = (page, key) => data(page, (d, k) => { const [a, j] = k.split('|'); d.select(a, j); }, key);
const activeKey = (page) => data(page, (d) => d.akey());
// waits until the phone layout has no history moves of its own under way
const settled = (page) => page.waitForFunction(() => {
  const n = window.Alpine.$data(document.body).navState();
  return n.selfPops === 0 && n.queued === 0;
});
const phoneState = (page) => data(page, (d) => ({ screen: d.screen, active: d.active, layers: d.navState().layers, sheet: d.sheet && d.sheet.kind, modal: d.modal }));

async function closeTab(page, key) {
  const tab = page.locator(`[data-tabkey="${key}"]`);
  await tab.hover();
  await tab.getByRole('button', { name: 'Close' }).click();
  await page.waitForFunction((k) => !window.Alpine.$data(document.body).tabs().some((t) => t.acct + '|' + t.jid === k), key);
}
// the chat back in the engine, for the next case
async function reopen(page, key) {
  const [acct, jid] = key.split('|');
  await data(page, (d, [a, j]) => d.api('POST', '/api/chat/open', { account: a, jid: j }), [acct, jid]);
  await page.waitForFunction((k) => window.Alpine.$data(document.body).tabs().some((t) => t.acct + '|' + t.jid === k), key);
}

describe('the desktop page', () => {
  test('closing the open tab shows its neighbour: the one after it, the one before at the end', async () => {
    const { page, context, problems } = await desktop();
    const extra = ['work|bob@acme.example', 'work|carol@acme.example', 'work|dave@acme.example'];
    for (const k of extra) await reopen(page, k);
    const keys = await tabKeys(page);
    const [bob, carol, dave] = extra;
    assert.deepEqual(keys.slice(-3), extra, 'the chats opened last are the last tabs');

    // a middle tab gives way to the one after it
    await select(page, carol);
    await closeTab(page, carol);
    assert.equal(await activeKey(page), dave);
    await page.locator('[data-empty]', { hasText: 'Pick a conversation' }).waitFor({ state: 'hidden' });
    await page.screenshot({ path: join(shots, 'closed-tab-neighbour.png') });

    // the last tab gives way to the one before it
    await closeTab(page, dave);
    assert.equal(await activeKey(page), bob);

    // closing a tab that is not the open one leaves the open one alone
    await select(page, keys[0]);
    await closeTab(page, bob);
    assert.equal(await activeKey(page), keys[0]);
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe('the phone page beside the desktop page', () => {
  test('a chat closed on the desktop takes the phone back to its list, with any layers above it kept', { timeout: 120000 }, async () => {
    const desk = await desktop();
    const ph = await phone();
    const key = 'work|alice@acme.example';
    // the sheet first: a chat opened again holds no messages in the demo
    const cases = [
      { name: 'a message sheet of that chat open', sheet: true, layers: [] },
      { name: 'the chat alone', layers: [] },
      { name: 'the reminders dialog open over it', modal: true, layers: ['modal'] },
    ];
    for (const c of cases) {
      await ph.page.locator(`[data-ckey="${key}"]`).first().tap();
      await ph.page.waitForFunction(() => window.Alpine.$data(document.body).screen === 'chat');
      await settled(ph.page);
      if (c.sheet) {
        await data(ph.page, (d) => d.openSheet(d.cur().msgs.find((m) => m.uid && !m.system && !m.deleted)));
        await ph.page.locator('[data-sheet-reactions]').waitFor();
      }
      if (c.modal) await data(ph.page, (d) => d.openReminders());
      await settled(ph.page);

      await closeTab(desk.page, key);
      await ph.page.waitForFunction(() => window.Alpine.$data(document.body).screen === 'list');
      await settled(ph.page);
      const st = await phoneState(ph.page);
      assert.deepEqual([st.screen, st.active, st.layers, st.sheet], ['list', null, c.layers, null], c.name);
      assert.equal(st.modal, c.modal ? 'reminders' : null, c.name);
      assert.ok(await ph.page.locator('[data-screen="list"] [data-tab]').first().isVisible(), c.name + ': the list with its tabs shows');
      if (c === cases[1]) await ph.page.screenshot({ path: join(shots, 'phone-chat-closed.png') });
      // the chat's history entry went with it: what stays open is on top, and below it (or at
      // once) the entry from before the chat
      const entry = () => ph.page.evaluate(() => (history.state && history.state.velkin) || null);
      if (c.modal) {
        assert.equal(await entry(), 'modal', c.name);
        await ph.page.evaluate(() => history.back());
        await ph.page.waitForFunction(() => window.Alpine.$data(document.body).modal === null);
        await settled(ph.page);
      }
      assert.equal(await entry(), null, c.name + ': no chat entry left behind');
      assert.equal((await phoneState(ph.page)).screen, 'list', c.name);
      await reopen(desk.page, key);
    }
    assert.deepEqual(ph.problems, []);
    await desk.context.close();
    await ph.context.close();
  });
});
