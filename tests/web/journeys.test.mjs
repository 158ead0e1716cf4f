// Two journeys through `velkin-server -demo` as a user takes them, with the engine's own routes:
// Settings (Ctrl+, opens Accounts; Midnight applies at once and Close undoes it; Save keeps it
// in the cookie the launch screen reads and survives a reload; Ocean recolours; the pages
// without Save; saved history set up, locked and unlocked) and People (user info asks the
// server and shows the engine's answer, the demo's card; the alias "Ali" in the row and the tab, also after a
// reload; star colour, bot mark and notification choice kept in the settings).
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { browserSuite, data, waitSettled } from './lib/suite.mjs';

const web = browserSuite({ args: ['-demo'], env: { DEMO_NODIGEST: '1' } });

const ALICE = 'alice@acme.example';
const settingsDialog = (page) => page.locator('[data-dialog="settings"]');
const until = (page, fn, arg) => page.waitForFunction(([src, a]) => eval(`(${src})`)(window.Alpine.$data(document.body), a), [fn.toString(), arg]);
const root = (page) => page.evaluate(() => ({
  display: document.documentElement.getAttribute('data-display'),
  dark: document.documentElement.classList.contains('dark'),
  indigo: getComputedStyle(document.documentElement).getPropertyValue('--color-indigo-600').trim(),
}));

async function demoPage() {
  const opened = await web.open('/', { waitUntil: 'load' });
  await waitSettled(opened.page);
  opened.page.on('dialog', (d) => d.accept());
  return opened;
}

test('journey: Settings', { timeout: 120000 }, async () => {
  const { page, context, seen } = await demoPage();
  const dlg = settingsDialog(page);
  await page.keyboard.press('Control+Comma');
  await dlg.waitFor({ state: 'visible' });
  assert.equal(await data(page, (d) => d.settingsTab), 'accounts');

  // Midnight at once; Close undoes it
  const before = await root(page);
  assert.deepEqual([before.display, before.dark], ['system', false]);
  await dlg.locator('[data-settings-tab="look"]').click();
  await dlg.locator('[data-theme-choice="dark"]').click();
  assert.deepEqual(await root(page).then((r) => [r.display, r.dark]), ['dark', true]);
  await dlg.getByRole('button', { name: 'Close' }).last().click();
  await dlg.waitFor({ state: 'hidden' });
  assert.deepEqual(await root(page).then((r) => [r.display, r.dark]), ['system', false]);

  // Midnight and Ocean saved: the cookie, the colours, and both after a reload
  await data(page, (d) => d.openSettings('look'));
  await dlg.locator('[data-theme-choice="dark"]').click();
  await dlg.locator('[data-palette-choice="ocean"]').click();
  const ocean = await root(page);
  assert.notEqual(ocean.indigo, before.indigo, 'Ocean changes the accent colour');
  await dlg.locator('[data-settings-save]').click();
  await until(page, (d) => d.toasts.some((t) => t.text === 'Settings saved'));
  const cookies = await context.cookies();
  assert.equal(cookies.find((c) => c.name === 'velkin-theme')?.value, 'dark');
  await page.reload({ waitUntil: 'load' });
  await waitSettled(page);
  assert.deepEqual(await root(page), { display: 'dark', dark: true, indigo: ocean.indigo });

  // Accounts, History and Data have no Save
  await data(page, (d) => d.openSettings('accounts'));
  for (const [tab, save] of [['accounts', false], ['look', true], ['history', false], ['data', false], ['alerts', true]]) {
    await dlg.locator(`[data-settings-tab="${tab}"]`).click();
    assert.equal(await dlg.locator('[data-settings-save]').isVisible(), save, tab);
  }

  // saved history: a short passphrase is refused before any request; set up, locked, unlocked
  await dlg.locator('[data-settings-tab="history"]').click();
  await dlg.locator('[data-hist-pass]').fill('123456789');
  await dlg.locator('[data-hist-pass2]').fill('123456789');
  await dlg.locator('[data-hist-ack]').check();
  await dlg.locator('[data-hist-setup]').click();
  await until(page, (d) => d.toasts.some((t) => t.text === 'Use at least 10 characters'));
  assert.equal(seen.calls.some((c) => c.path.startsWith('/api/history/')), false);
  await dlg.locator('[data-hist-pass]').fill('correct horse battery');
  await dlg.locator('[data-hist-pass2]').fill('correct horse battery');
  await dlg.locator('[data-hist-setup]').click();
  await dlg.locator('[data-history-state][data-state="open"]').waitFor();
  await dlg.getByRole('button', { name: 'Lock now' }).click();
  const banner = page.locator('[data-banner="history"]');
  await banner.waitFor({ state: 'visible' });
  await dlg.locator('[data-hist-unlock-pass]').fill('correct horse battery');
  await dlg.getByRole('button', { name: 'Unlock', exact: true }).click();
  await banner.waitFor({ state: 'hidden' });
  assert.deepEqual(seen.problems, []);
  await context.close();
});

test('journey: People', { timeout: 120000 }, async () => {
  const { page, context, seen } = await demoPage();
  // user info asks the server and shows what the engine answers
  await page.locator(`[data-ckey="work|${ALICE}"]`).first().click({ button: 'right' });
  await page.locator('[data-ctx-menu] [role="menuitem"]', { hasText: 'User info' }).click();
  const info = page.locator('[data-dialog="info"]');
  await info.waitFor({ state: 'visible' });
  await info.locator('[data-info-loading]').waitFor({ state: 'hidden' });
  assert.equal(await info.locator('[data-info-error]').isVisible(), false);
  await info.locator('[data-info-name]').getByText('Alice Chen', { exact: true }).waitFor();
  await data(page, (d) => d.closeModal());

  // the alias, in the row and the tab, also after a reload
  await data(page, (d, j) => d.openAlias('work', j), ALICE);
  const alias = page.locator('[data-dialog="alias"]');
  await alias.locator('[data-alias-field]').fill('Ali');
  await alias.locator('[data-alias-field]').press('Enter');
  await until(page, (d) => d.toasts.some((t) => t.text === 'Alias saved'));
  const named = async () => ({
    row: (await page.locator(`[data-ckey="work|${ALICE}"] .truncate`).first().innerText()).trim(),
    tab: (await page.locator(`[data-tabkey="work|${ALICE}"]`).innerText()).includes('Ali'),
  });
  await until(page, (d, j) => d.chatName({ acct: 'work', jid: j }) === 'Ali', ALICE);
  assert.deepEqual(await named(), { row: 'Ali', tab: true });
  await page.reload({ waitUntil: 'load' });
  await waitSettled(page);
  assert.deepEqual(await named(), { row: 'Ali', tab: true });

  // star colour, bot mark and notification choice go through the settings
  const post = (path, body) => data(page, (d, [p, b]) => d.api('POST', p, b), [path, body]);
  await post('/api/contact/color', { jid: ALICE, color: 'violet' });
  await post('/api/bot', { jid: ALICE, bot: true });
  await post('/api/contact/alert', { account: 'work', jid: ALICE, method: 'sound', sound: 'Pop' });
  await page.reload({ waitUntil: 'load' });
  await waitSettled(page);
  const kept = await data(page, (d, j) => ({ bot: d.contactBot(j), settings: JSON.stringify(d.settings) }), ALICE);
  assert.equal(kept.bot, true);
  assert.match(kept.settings, /violet/);
  assert.match(kept.settings, /Pop/);
  assert.deepEqual(seen.problems, []);
  await context.close();
});
