// Events the real engine publishes, reaching an open page: another client changes the
// settings, the status and the history store, asks the main window to open a dialog, and under
// the desktop shell moves the contacts to their own window.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { startEngine } from './lib/engine.mjs';
import { browserSuite, data, waitSettled } from './lib/suite.mjs';

const web = browserSuite({ args: ['-demo'] });

// A call from outside the page, as the desktop shell or a second window makes it.
async function call(base, method, path, body) {
  const res = await fetch(base + path, { method, headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body ?? {}) });
  const text = await res.text();
  assert.equal(res.status, 200, `${method} ${path}: ${text}`);
  return text ? JSON.parse(text) : null;
}

async function settled(base) {
  const opened = await web.open('/', { base });
  await waitSettled(opened.page);
  return opened;
}

describe('from the engine', () => {
  test('saved settings change the display mode and palette of an open page', async () => {
    const { page, context, seen } = await settled(web.base);
    const settings = await data(page, (d) => JSON.parse(JSON.stringify(d.settings)));
    await call(web.base, 'PUT', '/api/settings', { ...settings, theme: 'dark', palette: 'ocean' });
    await page.waitForFunction(() => document.documentElement.classList.contains('dark'));
    assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-palette')), 'ocean');
    assert.ok((await page.context().cookies()).some((c) => c.name === 'velkin-theme' && c.value === 'dark'));
    assert.deepEqual(seen.problems, []);
    await context.close();
  });

  test('a status set elsewhere shows in the sidebar', async () => {
    const { page, context } = await settled(web.base);
    await call(web.base, 'POST', '/api/status', { show: 'dnd', message: 'Heads down' });
    await page.getByText('Heads down').first().waitFor({ timeout: 5000 });
    assert.equal(await data(page, (d) => d.status.show), 'dnd');
    await context.close();
  });

  test('a locked history shows its banner until it is unlocked', async () => {
    const { page, context } = await settled(web.base);
    const banner = page.locator('[data-banner="history"]');
    assert.equal(await banner.isVisible(), false);
    await call(web.base, 'POST', '/api/history/setup', { mode: 'encrypted', pass: 'correct horse battery' });
    await call(web.base, 'POST', '/api/history/lock', {});
    await banner.waitFor({ state: 'visible', timeout: 10000 });
    assert.match(await banner.innerText(), /Chat history is locked\. New messages are held in memory until you unlock\./);
    await call(web.base, 'POST', '/api/history/unlock', { pass: 'correct horse battery' });
    await banner.waitFor({ state: 'hidden', timeout: 10000 });
    await context.close();
  });

  test('another window asks this one to open a dialog; a command off the list is refused by the engine', async () => {
    const { page, context } = await settled(web.base);
    const answer = await call(web.base, 'POST', '/api/ui/open', { account: '', jid: '', cmd: 'openSettings', arg: 'appearance' });
    assert.equal(answer.windows, 1);
    await page.waitForFunction(() => window.Alpine.$data(document.body).modal === 'settings');
    assert.equal(await data(page, (d) => d.settingsTab), 'appearance');
    const refused = await fetch(web.base + '/api/ui/open', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ cmd: 'logout' }) });
    assert.equal(refused.status, 400);
    await context.close();
  });
});

describe('under the desktop shell', () => {
  test('the contacts move to their own window and back, and vertical chats follow', async () => {
    const shell = await startEngine({ args: ['-demo'], env: { VELKIN_SHELL: '1' } });
    try {
      const { page, context } = await settled(shell.base);
      // the demo's unread digest opens over the page at start; it is put away as a user would
      await page.waitForFunction(() => window.Alpine.$data(document.body).modal === 'digest');
      await page.keyboard.press('Escape');
      await page.waitForFunction(() => window.Alpine.$data(document.body).modal === null);
      const sidebar = page.locator('[data-contacts]');
      assert.equal(await sidebar.isVisible(), true);
      await page.locator('[data-tip="Move the contact list to its own window"]').click();
      await sidebar.waitFor({ state: 'hidden' });
      assert.equal(await data(page, (d) => d.settings.dockContacts), true);
      await call(shell.base, 'POST', '/api/ui/vertical', { on: true });
      await page.locator('[data-chatlist]').waitFor({ state: 'visible' });
      // the list holds the demo's open chats, the room and Alice's chat
      const listed = await page.locator('[data-chatlist]').innerText();
      assert.match(listed, /\bops\b/);
      assert.match(listed, /Alice Chen/);
      await call(shell.base, 'POST', '/api/ui/dock', { on: false });
      await sidebar.waitFor({ state: 'visible' });
      assert.equal(await page.locator('[data-chatlist]').isVisible(), false, 'turning the contacts window off ends the vertical list');
      await context.close();
    } finally {
      await shell.stop();
    }
  });

  test('outside the shell the dock switch answers with the engine sentence', async () => {
    const { page, context } = await settled(web.base);
    await data(page, (d) => d.setDock(true));
    const toasts = await data(page, (d) => d.toasts.map((t) => t.text));
    assert.deepEqual(toasts, ['a separate contact window is only available in the desktop app']);
    await context.close();
  });
});
