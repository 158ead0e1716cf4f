// The Settings window against the demo engine: opened from its entry points, a change saved and
// kept over a reload, the engine's refusal shown with the window and draft kept, the pages
// with and without Save, a stale draft that does not undo what changed meanwhile, the link
// size mark, and the update block and banner following the engine (with the install poll
// under the page clock).
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { browserSuite, data, waitSettled } from './lib/suite.mjs';
import { pictureDifference as difference } from './lib/reference.mjs';

const shots = process.env.VELKIN_SHOTS || join(tmpdir(), 'velkin-shots');
mkdirSync(shots, { recursive: true });
const referenceDir = join(dirname(fileURLToPath(import.meta.url)), 'reference');
// share of pixels allowed to differ (font rendering differs a little between machines)
const TOLERANCE = 0.02;

const web = browserSuite({ args: ['-demo'], env: { DEMO_NODIGEST: '1' } });

async function open(path = '/', how = {}) {
  const opened = await web.open(path, { waitUntil: 'load', ...how });
  await waitSettled(opened.page);
  return opened;
}

const dialog = (page) => page.locator('[data-dialog="settings"]');
const toastText = (page, kind) => page.locator(`[data-toast][data-kind="${kind}"]`).last();

// The saved settings back to what the demo started with, for the next test.
async function restore(page, saved) {
  await data(page, (d, s) => d.api('PUT', '/api/settings', s), saved);
}

describe('the settings window', () => {
  test('each entry point opens it at its page; a theme change is saved, survives a reload and shows again', async () => {
    const { page, context, problems, seen } = await open();
    const saved = await data(page, (d) => JSON.parse(JSON.stringify(d.settings)));
    try {
      // the tools menu, the key, and the address fragment
      const entries = [
        { how: async () => { await page.locator('[data-tools]').click(); await page.getByRole('button', { name: 'Settings' }).first().click(); }, tab: 'accounts' },
        { how: async () => { await page.keyboard.press('Control+Comma'); }, tab: 'accounts' },
        { how: async () => { await page.evaluate(() => { window.location.hash = '!settings/look'; }); }, tab: 'look' },
      ];
      for (const entry of entries) {
        await entry.how();
        await dialog(page).waitFor({ state: 'visible' });
        assert.equal(await data(page, (d) => d.settingsTab), entry.tab);
        assert.equal(await page.locator('[data-dialog-fallback]').isVisible(), false, 'no placeholder frame');
        await dialog(page).getByRole('button', { name: 'Close' }).last().click();
        await dialog(page).waitFor({ state: 'hidden' });
        await page.evaluate(() => { window.location.hash = ''; });
      }

      await data(page, (d) => d.openSettings('look'));
      await dialog(page).locator('[data-theme-choice="dark"]').click();
      assert.equal(await page.evaluate(() => document.documentElement.classList.contains('dark')), true, 'the draft previews');
      await dialog(page).locator('[data-settings-save]').click();
      await toastText(page, 'ok').filter({ hasText: 'Settings saved' }).waitFor();
      const put = seen.calls.filter((c) => c.method === 'PUT' && c.path === '/api/settings').pop();
      assert.equal(put.body.theme, 'dark');
      assert.equal(await dialog(page).isVisible(), true, 'Save keeps the window open');

      await page.reload({ waitUntil: 'load' });
      await waitSettled(page);
      assert.equal(await data(page, (d) => d.settings.theme), 'dark');
      await data(page, (d) => d.openSettings('look'));
      assert.equal(await dialog(page).locator('[data-theme-choice="dark"]').getAttribute('aria-pressed'), 'true', 'the saved choice shows');
      await dialog(page).locator('[data-settings-tab="away"]').click();
      await dialog(page).getByRole('button', { name: 'Close' }).last().click();
      await data(page, (d) => d.openSettings());
      await dialog(page).locator('[data-settings-page="away"]').waitFor();
      assert.deepEqual(problems, []);
    } finally {
      await restore(page, saved);
      await context.close();
    }
  });

  test('a refused save shows the engine\'s text and keeps the window and the draft', async () => {
    const { page, context } = await open();
    try {
      await data(page, (d) => d.openSettings('updates'));
      const field = dialog(page).locator('[data-update-url]');
      await field.fill('ftp://updates.example.org/feed');
      await dialog(page).locator('[data-settings-save]').click();
      const refusal = toastText(page, 'error');
      await refusal.waitFor();
      assert.match(await refusal.textContent(), /^update address: /);
      assert.equal(await dialog(page).isVisible(), true);
      assert.equal(await field.inputValue(), 'ftp://updates.example.org/feed');
      assert.equal(await data(page, (d) => d.settings.update.url), '');
    } finally {
      await context.close();
    }
  });

  test('Save shows on every page but Accounts, History and Data & backup; unbuilt pages say so', async () => {
    // desktop layout asked for: a browser window this narrow would otherwise move to the phone
    // page 300 ms after the resize below, racing the checks on the narrow window's menu
    const { page, context } = await open('/?shell=desktop');
    try {
      await data(page, (d) => d.openSettings('look'));
      const tabs = await data(page, (d) => d.settingsTabList.map((t) => t.id));
      assert.equal(tabs.length, 16);
      assert.deepEqual(await data(page, (d) => d.settingsNav.map((g) => [g.group, g.items.length])),
        [['General', 3], ['Messaging', 9], ['Privacy & data', 3], ['Velkin', 1]]);
      for (const id of tabs) {
        await dialog(page).locator(`[data-settings-tab="${id}"]`).click();
        await page.waitForFunction((t) => window.Alpine.$data(document.body).settingsTab === t, id);
        const save = dialog(page).locator('[data-settings-save]');
        await save.waitFor({ state: ['accounts', 'history', 'data'].includes(id) ? 'hidden' : 'visible' });
      }
      // the narrow window's menu picks pages too
      await page.setViewportSize({ width: 500, height: 800 });
      await dialog(page).locator('[data-settings-menu]').selectOption('privacy');
      await dialog(page).locator('[data-settings-page="privacy"]').waitFor();
      assert.equal(await dialog(page).locator('[data-settings-nav]').isVisible(), false);
    } finally {
      await context.close();
    }
  });

  test('a stale draft: a star, a pin and a group order made while the window is open survive Save', async () => {
    const { page, context, seen } = await open();
    const saved = await data(page, (d) => JSON.parse(JSON.stringify(d.settings)));
    try {
      await data(page, (d) => d.openSettings('look'));
      // made elsewhere while the window is open: the engine's "settings" event brings them
      const pin = 'work|ops@conference.work.example';
      const order = await data(page, (d) => d.contactGroups().map((g) => g.name).reverse());
      const starred = 'bob@work.example';
      await data(page, async (d, [p, o, b]) => {
        await d.api('POST', '/api/contact/star', { account: '', jid: b, star: true });
        await d.api('POST', '/api/pins', { pins: [...(d.settings.pins || []), p] });
        d.keepGroupOrder(o);
      }, [pin, order, starred]);
      await page.waitForFunction(([p, b]) => {
        const s = window.Alpine.$data(document.body).settings;
        return (s.pins || []).includes(p) && (s.vips || []).some((v) => v.match === b);
      }, [pin, starred]);
      await dialog(page).locator('[data-theme-choice="paper"]').click();
      await dialog(page).locator('[data-settings-save]').click();
      await toastText(page, 'ok').filter({ hasText: 'Settings saved' }).waitFor();
      const put = seen.calls.filter((c) => c.method === 'PUT' && c.path === '/api/settings').pop();
      assert.equal(put.body.theme, 'paper');
      assert.ok(put.body.pins.includes(pin), 'the pin is sent as saved, not as the draft had it');
      assert.deepEqual(put.body.groupOrder, order);
      const after = await data(page, (d) => d.settings);
      assert.ok(after.pins.includes(pin));
      assert.deepEqual(after.groupOrder, order);
      assert.ok(after.vips.some((v) => v.match === starred && v.enabled), 'the star is kept: favourites are not carried over by the engine');
      assert.equal(after.theme, 'paper');
    } finally {
      await restore(page, saved);
      await context.close();
    }
  });

  test('Close without Save: the room style preview goes back at once', async () => {
    const { page, context } = await open();
    try {
      await data(page, (d) => d.openSettings('look'));
      await dialog(page).locator('[data-chat-style="muc"] [data-style-choice="irc"]').click();
      assert.equal(await data(page, (d) => d.chatStyleOf({ kind: 'muc' })), 'irc');
      assert.equal(await data(page, (d) => d.chatStyleOf({ kind: 'chat' })), 'classic');
      await dialog(page).getByRole('button', { name: 'Close' }).last().click();
      assert.equal(await data(page, (d) => d.chatStyleOf({ kind: 'muc' })), 'classic');
    } finally {
      await context.close();
    }
  });

  test('a "Large" link preview size survives a reload', async () => {
    const { page, context } = await open();
    const saved = await data(page, (d) => JSON.parse(JSON.stringify(d.settings)));
    try {
      await data(page, (d) => { d.openSettings('look'); d.draft.links.size = 'large'; });
      await data(page, (d) => d.saveSettings());
      await page.reload({ waitUntil: 'load' });
      await waitSettled(page);
      assert.equal(await data(page, (d) => d.settings.links.size), 'large');
    } finally {
      await restore(page, saved);
      await context.close();
    }
  });

  test('the privacy page blocks a trimmed address at once and empties the field', async () => {
    const { page, context, seen } = await open();
    try {
      await data(page, (d) => d.openSettings('privacy'));
      const list = dialog(page).locator('[data-block-list]');
      await list.locator('[data-block-jid]').fill('  spam.example  ');
      await list.locator('[data-block-jid]').press('Enter');
      // the demo's server is not reached: the engine says it blocks on this device only
      await toastText(page, 'info').filter({ hasText: 'ignored on this device only' }).waitFor();
      assert.equal(seen.calls.find((c) => c.path === '/api/user/block').body.jid, 'spam.example');
      assert.equal(await list.locator('[data-block-jid]').inputValue(), '');
    } finally {
      await context.close();
    }
  });
});

describe('history, data and media pages', () => {
  test('history: the passphrase checks stop before any request, in order; RESET must be exact', async () => {
    const { page, context, seen } = await open();
    try {
      await data(page, (d) => { d.hist = { configured: false, enabled: false, unlocked: false, remembered: false }; d.openSettings('history'); });
      const pageEl = dialog(page).locator('[data-settings-page="history"]');
      assert.equal(await pageEl.locator('[data-history-state]').getAttribute('data-state'), 'off');
      assert.equal(await dialog(page).locator('[data-settings-save]').isVisible(), false);
      const cases = [
        { pass: '123456789', pass2: '123456789', ack: true, text: 'Use at least 10 characters' },
        { pass: '1234567890', pass2: '1234567891', ack: true, text: 'The passphrases do not match' },
        { pass: '1234567890', pass2: '1234567890', ack: false, text: 'Please confirm you understand the recovery warning' },
      ];
      for (const c of cases) {
        await pageEl.locator('[data-hist-pass]').fill(c.pass);
        await pageEl.locator('[data-hist-pass2]').fill(c.pass2);
        await pageEl.locator('[data-hist-ack]').setChecked(c.ack);
        await pageEl.locator('[data-hist-setup]').click();
        await toastText(page, 'error').filter({ hasText: c.text }).waitFor();
      }
      assert.equal(seen.calls.filter((c) => c.path.startsWith('/api/history/')).length, 0);

      // locked, then open: the other two states; reset needs RESET exactly
      await data(page, (d) => { d.hist = { configured: true, enabled: true, unlocked: false, encrypted: true }; });
      await page.waitForFunction(() => document.querySelector('[data-history-state]').dataset.state === 'locked');
      await data(page, (d) => { d.hist = { configured: true, enabled: false, unlocked: true, encrypted: true }; });
      await pageEl.locator('[data-hist-line]').filter({ hasText: 'History is paused.' }).waitFor();
      const reset = pageEl.locator('[data-hist-reset]');
      await reset.getByRole('textbox').fill('reset');
      assert.equal(await reset.getByRole('button', { name: 'Delete history & key' }).isDisabled(), true);
      await reset.getByRole('textbox').fill('RESET');
      assert.equal(await reset.getByRole('button', { name: 'Delete history & key' }).isDisabled(), false);
    } finally {
      await context.close();
    }
  });

  test('the per-chat History dialog: clearing asks twice, keeping is sent at once', async () => {
    const { page, context, seen } = await open();
    try {
      await data(page, (d) => d.openHistoryKeep('work', 'alice@work.example/phone'));
      const dlg = page.locator('[data-dialog="history-keep"]');
      await dlg.waitFor({ state: 'visible' });
      assert.equal(await data(page, (d) => d.hk.jid), 'alice@work.example', 'the bare address without a chat under the full one');
      assert.match(await dlg.locator('h2').textContent(), /^History · /);
      const clear = dlg.locator('[data-hk-clear]');
      await clear.click();
      assert.equal(await clear.textContent(), 'Really clear?');
      await dlg.locator('[data-hk-older]').selectOption('all');
      assert.equal(await clear.textContent(), 'Clear', 'a new period asks again');
      await clear.click();
      await clear.click();
      await page.locator('[data-toast]').last().waitFor();
      const sent = seen.calls.find((c) => c.path === '/api/history/clear');
      assert.deepEqual(sent.body, { account: 'work', jid: 'alice@work.example', older: 'all' });
      await dlg.locator('[data-hk-keep]').selectOption('7d');
      for (let i = 0; i < 40 && !seen.calls.find((c) => c.path === '/api/history/keep'); i++) await page.waitForTimeout(50);
      assert.deepEqual(seen.calls.find((c) => c.path === '/api/history/keep').body, { account: 'work', jid: 'alice@work.example', keep: '7d' });
      assert.deepEqual(await data(page, (d) => [d.keepName(''), d.keepName('forever'), d.keepName('3m'), d.keepName('9y')]), ['forever', 'forever', '3 months', '9y']);
    } finally {
      await context.close();
    }
  });

  test('media: a stored service key shows "(unchanged)" and is only sent when typed; 0 days shows empty', async () => {
    const { page, context, seen } = await open();
    try {
      await data(page, (d) => { d.settings.links = { ...d.settings.links, enabled: true, hasServiceKey: true }; d.openSettings('media'); });
      const media = dialog(page).locator('[data-settings-page="media"]');
      const key = media.locator('[data-service-key]');
      assert.equal(await key.getAttribute('placeholder'), '(unchanged)');
      assert.equal(await key.inputValue(), '');
      await media.locator('[data-media-days]').fill('0');
      await media.locator('[data-media-days]').blur();
      assert.equal(await media.locator('[data-media-days]').inputValue(), '');
      assert.equal(await data(page, (d) => d.draft.media.expireDays), 0);
      assert.equal(await data(page, (d) => 'serviceKey' in d.settingsToSave().links), false);
      await key.fill('vk_typed');
      assert.equal(await data(page, (d) => d.settingsToSave().links.serviceKey), 'vk_typed');
      assert.equal(seen.calls.filter((c) => c.method === 'PUT').length, 0);
    } finally {
      await context.close();
    }
  });
});

describe('the AI assistant page', () => {
  test('presets get free ids and labels; consent boxes only for remote hosts; a stored key is never shown', async () => {
    const { page, context } = await open();
    try {
      await data(page, (d) => {
        d.settings.llm = { providers: [{ id: 'work', label: 'Work', kind: 'openai', endpoint: 'https://llm.work.example', model: '', hasKey: true }] };
        d.openSettings('ai');
      });
      const ai = dialog(page).locator('[data-settings-page="ai"]');
      for (const preset of ['openai', 'openai', 'ollama']) await ai.locator('[data-llm-add]').selectOption(preset);
      assert.deepEqual(await data(page, (d) => d.draft.llm.providers.map((p) => [p.id, p.label])),
        [['work', 'Work'], ['openai', 'OpenAI'], ['openai-2', 'OpenAI 2'], ['ollama', 'Ollama']]);
      assert.equal(await ai.locator('[data-llm-add]').inputValue(), '', 'the choice resets');
      const card = (id) => ai.locator(`[data-llm-provider][data-id="${id}"]`);
      assert.equal(await card('ollama').locator('[data-llm-consent]').count(), 0);
      assert.equal(await card('openai').locator('[data-llm-consent]').count(), 1);
      assert.equal(await card('work').locator('[data-llm-key]').getAttribute('placeholder'), '(unchanged)');
      assert.equal(await card('work').locator('[data-llm-key]').inputValue(), '');
      assert.equal(await card('openai').locator('[data-llm-key]').getAttribute('placeholder'), 'Paste the key from the service');
      const remote = await data(page, (d) => [
        'http://localhost:11434', 'http://[::1]:1234', 'http://127.0.0.5:8080', 'https://api.openai.com', 'not an address', 'http://10.0.0.2:11434',
      ].map((endpoint) => d.llmRemote({ endpoint })));
      assert.deepEqual(remote, [false, false, false, true, true, true]);
      // the test route comes with the AI issue: its refusal shows beside the button
      await card('openai').getByRole('button', { name: 'Test the connection' }).click();
      await card('openai').locator('[data-llm-test-result]').filter({ hasText: /isn't available|./ }).waitFor();
    } finally {
      await context.close();
    }
  });
});

describe('the update block and banner', () => {
  test('a build without an update address says plainly that it does not update itself', async () => {
    const { page, context } = await open();
    try {
      await page.waitForFunction(() => window.Alpine.$data(document.body).upd.current !== '');
      assert.equal(await data(page, (d) => d.upd.configured), false, 'the demo engine has no update address');
      await data(page, (d) => d.openSettings('updates'));
      const block = dialog(page).locator('[data-update-status]');
      const plain = async (what) => {
        assert.equal(await block.locator('[data-update-line]').textContent(), "This build doesn't update itself", what);
        assert.match(await block.locator('[data-update-none]').innerText(), /^It has no update address, so it never looks for new versions/, what);
        assert.equal(await block.locator('[data-update-check]').isVisible(), false, what + ': nothing to check');
        assert.equal(await block.locator('[data-update-error]').isVisible(), false, what + ': nothing is wrong');
      };
      await plain('as the engine reports it');
      await page.screenshot({ path: join(shots, 'update-none.png') });
      // what a check without an address leaves behind reads the same
      await data(page, (d) => d.handle('update', { ...d.upd, checked: '2026-12-01T10:00:00Z', error: 'No update address is set.' }));
      await plain('after a check');
      assert.doesNotMatch(await block.innerText(), /Update address needed|needs attention|No update address is set/);
    } finally {
      await context.close();
    }
  });

  test('a build that cannot install an update links to the download page the build was given', async () => {
    const { page, context } = await open();
    try {
      await data(page, (d) => d.openSettings('updates'));
      await data(page, (d) => d.handle('update', { current: '1.0.0', available: true, latest: '1.1.0', canApply: false }));
      const link = dialog(page).locator('[data-update-release]');
      await link.waitFor();
      const configured = await page.evaluate(() => window.VelkinBuild.releasesUrl);
      assert.match(configured, /^https:\/\//);
      assert.equal(await link.getAttribute('href'), configured);
      assert.equal(await link.getAttribute('target'), '_blank');
    } finally {
      await context.close();
    }
  });

  test('the headline and banner follow update events; Later hides the banner until a newer one', async () => {
    const { page, context } = await open();
    try {
      const cases = [
        { upd: { current: '1.0.0', configured: true }, line: 'Ready to check for updates', banner: false },
        { upd: { current: '1.0.0', configured: true, checked: '2026-12-01T10:00:00Z' }, line: 'You’re up to date', banner: false },
        { upd: { current: 'dev', configured: true }, line: 'Development build', banner: false },
        { upd: { current: '1.0.0', configured: true, checking: true }, line: 'Checking for updates…', banner: false },
        { upd: { current: '1.0.0', available: true, latest: '1.1.0', canApply: true }, line: 'Velkin 1.1.0 is available', banner: 'Velkin 1.1.0 is available.' },
        { upd: { current: '1.0.0', available: true, latest: '1.1.0', error: 'feed unreachable' }, line: 'Update check needs attention', banner: false },
        { upd: { current: '1.0.0', available: true, latest: '1.1.0', applying: true }, line: 'Downloading and installing…', banner: false },
        { upd: { current: '1.0.0', available: true, latest: '1.1.0', ready: true, canApply: true }, line: 'Velkin 1.1.0 is ready to use', banner: 'Velkin 1.1.0 is installed. Restart to finish.' },
        { upd: { current: '1.0.0', restarting: true, available: true, latest: '1.1.0' }, line: 'Restarting Velkin…', banner: 'Restarting Velkin…' },
      ];
      await data(page, (d) => d.openSettings('updates'));
      const line = dialog(page).locator('[data-update-line]');
      const banner = page.locator('[data-banner="update"]');
      for (const c of cases) {
        await data(page, (d, u) => d.handle('update', u), c.upd);
        await page.waitForFunction((t) => document.querySelector('[data-dialog="settings"] [data-update-line]').textContent === t, c.line);
        await banner.waitFor({ state: c.banner ? 'visible' : 'hidden' });
        if (c.banner) assert.equal((await banner.locator('span.flex-1').textContent()).trim(), c.banner);
      }
      await data(page, (d) => d.closeModal());
      await data(page, (d) => d.handle('update', { current: '1.0.0', available: true, latest: '1.1.0', canApply: true }));
      await banner.getByRole('button', { name: 'Later' }).click();
      await banner.waitFor({ state: 'hidden' });
      await data(page, (d) => d.handle('update', { current: '1.0.0', available: true, latest: '1.1.0', canApply: true }));
      assert.equal(await data(page, (d) => d.updBannerShown()), false, 'the same release stays put off');
      await data(page, (d) => d.handle('update', { current: '1.0.0', available: true, latest: '1.2.0', canApply: true }));
      await banner.waitFor({ state: 'visible' });
    } finally {
      await context.close();
    }
  });

  // The engine's apply and its session during a restart are stood in: the old engine answers
  // with the version the page was loaded with until the new one is up.
  for (const c of [
    { name: 'the install poll reloads once the session names a new version', newAfter: 5, reloads: true },
    { name: 'the install poll gives up after 90 s and leaves the page as it was', newAfter: Infinity, reloads: false },
  ]) {
    test(c.name, async () => {
      const context = await web.context();
      const page = await context.newPage();
      await page.clock.install();
      let version = '';
      let sessions = 0;
      await page.route('**/api/update/apply', (route) => route.fulfill({ json: { restarting: true } }));
      await page.route('**/api/session', async (route) => {
        // a poll still under way when the test closes its context finds the answer gone
        let body;
        try {
          body = await (await route.fetch()).json();
        } catch {
          return;
        }
        if (!version) version = body.version;
        sessions++;
        const polled = sessions - 1;
        await route.fulfill({ json: { ...body, version: polled > c.newAfter ? version + '-new' : version } }).catch(() => {});
      });
      // the first update read fails: the session's version is the one compared
      await page.route('**/api/update', (route) => route.fulfill({ status: 500, json: { error: 'busy' } }));
      try {
        await page.goto(web.base + '/', { waitUntil: 'load' });
        await page.clock.runFor(6000);
        await waitSettled(page);
        await data(page, (d) => { d.upd = { current: '1.0.0', available: true, latest: '1.1.0', canApply: true }; });
        let reloaded = false;
        page.on('framenavigated', (f) => { if (f === page.mainFrame()) reloaded = true; });
        await data(page, (d) => { d.installUpdate(); });
        await page.waitForFunction(() => window.Alpine.$data(document.body).updRestarting);
        sessions = 1;
        // The installed clock also runs on by itself, so a slow machine adds real seconds to
        // what is run here: the give-up case stops well short of 90 s before it checks.
        await page.clock.runFor(c.newAfter === Infinity ? 80000 : (c.newAfter + 1) * 1000 + 500);
        if (c.reloads) {
          for (let i = 0; i < 100 && !reloaded; i++) await new Promise((r) => setTimeout(r, 50));
          assert.equal(reloaded, true);
        } else {
          assert.equal(await data(page, (d) => d.updRestarting), true, 'still waiting before 90 s');
          await page.clock.runFor(12000);
          assert.equal(await data(page, (d) => [d.updRestarting, d.updBusy].join()), 'false,false');
          assert.equal(reloaded, false);
        }
      } finally {
        await context.close();
      }
    });
  }
});


// The window alone (the page behind it changes with the clock), in light and dark.
describe('reference pictures of the settings window', () => {
  const pages = [
    { tab: 'look', name: 'appearance' },
    { tab: 'alerts', name: 'alerts' },
    { tab: 'history', name: 'history-locked', hist: { configured: true, enabled: true, unlocked: false, encrypted: true } },
  ];
  for (const theme of ['light', 'dark']) {
    for (const p of pages) {
      test(`${p.name} in ${theme} matches its reference picture`, async () => {
        const { page, context, problems } = await open('/', { contextOptions: { colorScheme: theme } });
        try {
          await data(page, (d, [t, h]) => {
            if (h) d.hist = h;
            d.openSettings(t);
            d.draft.theme = 'system';
            d.draft.palette = '';
          }, [p.tab, p.hist || null]);
          await page.mouse.move(1270, 790);
          await page.waitForTimeout(300);
          const picture = await dialog(page).screenshot();
          writeFileSync(join(shots, `settings-${p.name}-${theme}.png`), picture);
          const file = join(referenceDir, `settings-${p.name}-${theme}.png`);
          if (!existsSync(file) || process.env.VELKIN_UPDATE_REFERENCE) {
            mkdirSync(referenceDir, { recursive: true });
            writeFileSync(file, picture);
            test.diagnostic?.(`wrote ${file}`);
          }
          const off = await difference(page, picture, readFileSync(file));
          if (off > TOLERANCE) writeFileSync(join(referenceDir, `settings-${p.name}-${theme}.actual.png`), picture);
          assert.ok(off <= TOLERANCE, `${(off * 100).toFixed(2)} % of the pixels differ from ${file}`);
          assert.deepEqual(problems, []);
        } finally {
          await context.close();
        }
      });
    }
  }
});
