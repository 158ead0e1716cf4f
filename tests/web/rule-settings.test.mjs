// The Settings pages for watch rules, favourites and automated messages against the real demo
// engine: the pattern tester's table of cases, the examples, new entries, bots, the hook test
// line, and saving what was added.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, test } from 'node:test';

import { browserSuite, data, waitSettled } from './lib/suite.mjs';

const web = browserSuite({ args: ['-demo'], env: { DEMO_NODIGEST: '1' } });
const shots = process.env.VELKIN_SHOTS || join(tmpdir(), 'velkin-shots');
mkdirSync(shots, { recursive: true });
const dialog = (page) => page.locator('[data-dialog="settings"]');

async function settingsAt(tab) {
  const opened = await web.open('/');
  await waitSettled(opened.page);
  await data(opened.page, (d, t) => d.openSettings(t), tab);
  await dialog(opened.page).locator(`[data-settings-page="${tab}"]`).waitFor();
  return opened;
}

describe('the pattern tester', () => {
  test('a table of patterns and samples', async () => {
    const { page } = await settingsAt('rules');
    const LOOK = { error: 'Lookahead, lookbehind and back-references are not supported' };
    const cases = [
      { p: 'deploy failed', regex: false, s: 'the DEPLOY FAILED again', want: { ok: true, text: '✓ matches “DEPLOY FAILED”' } },
      { p: 'deploy failed', regex: false, s: 'the DEPLOY FAILED again', cs: true, want: { ok: false, text: '✗ no match' } },
      { p: '(?i)deploy', regex: true, s: 'DEPLOY done', cs: true, want: { ok: true, text: '✓ matches “DEPLOY”' } },
      { p: 'a.c', regex: false, s: 'abc', want: { ok: false, text: '✗ no match' } },
      { p: 'a.c', regex: false, s: 'xa.cx', want: { ok: true, text: '✓ matches “a.c”' } },
      { p: 'disk (\\d+)% full( on (\\S+))?', regex: true, s: 'disk 91% full on web-01', want: { ok: true, text: '✓ matches “disk 91% full on web-01” · captured: 91,  on web-01, web-01' } },
      { p: 'ping (up)|(down)', regex: true, s: 'ping up', want: { ok: true, text: '✓ matches “ping up” · captured: up' } },
      { p: '(?<host>\\S+)', regex: true, s: 'web-01', want: LOOK },
      { p: 'up(?=time)', regex: true, s: 'uptime', want: LOOK },
      { p: '(a)\\1', regex: true, s: 'aa', want: LOOK },
      { p: '(unclosed', regex: true, s: 'x', want: { error: 'That is not a valid pattern' } },
      { p: '', regex: true, s: 'x', want: null },
      { p: 'x', regex: true, s: '', want: null },
    ];
    const got = await data(page, (d, list) => list.map((c) => d.reTest(c.p, c.regex, c.s, !!c.cs)), cases);
    got.forEach((g, i) => assert.deepEqual(g, cases[i].want, JSON.stringify(cases[i])));
  });

  test('an example fills the field, the regex switch and the sample; a device example leaves the switch', async () => {
    const { page } = await settingsAt('rules');
    await dialog(page).locator('[data-add-rule]').click();
    const rule = dialog(page).locator('[data-rule]').last();
    await rule.locator('[data-tester-toggle]').click();
    assert.equal(await rule.locator('[data-tester-toggle]').innerText(), 'Hide examples');
    await rule.locator('[data-example]', { hasText: 'disk (\\d+)% full' }).click();
    assert.equal(await rule.locator('[data-rule-pattern]').inputValue(), 'disk (\\d+)% full');
    assert.equal(await rule.locator('[data-rule-regex]').isChecked(), true);
    assert.equal(await rule.locator('[data-tester-sample]').inputValue(), 'disk 91% full on web-01');
    assert.equal(await rule.locator('[data-tester-result]').innerText(), '✓ matches “disk 91% full” · captured: 91');
    await rule.locator('[data-tester-sample]').fill('memory 91% full');
    assert.equal(await rule.locator('[data-tester-result]').innerText(), '✗ no match');
    await page.screenshot({ path: join(shots, 'settings-rules-tester.png') });

    // a feed match's device pattern: the example is used as a regular expression without the switch
    await data(page, (d) => { d.settingsTab = 'feeds'; });
    await dialog(page).locator('[data-add-feed]').click();
    const feed = dialog(page).locator('[data-feed]').last();
    assert.equal(await feed.locator('[data-feed-name]').inputValue(), 'Alerts bot');
    await feed.locator('[data-add-match]').click();
    const match = feed.locator('[data-match]').last();
    await match.locator('[data-match-clear]').check();
    await match.locator('[data-tester-toggle]').last().click();
    await match.locator('[data-example]', { hasText: 'host=(\\S+)' }).click();
    assert.equal(await match.locator('[data-match-device]').inputValue(), 'host=(\\S+)');
    assert.equal(await match.locator('[data-match-regex]').isChecked(), false);
    assert.equal(await match.locator('[data-tester-result]').last().innerText(), '✓ matches “host=web-01” · captured: web-01');
    const drafted = await data(page, (d) => d.draft.feeds.at(-1));
    assert.deepEqual(drafted, { id: '', name: 'Alerts bot', enabled: true, room: '', sender: '', pattern: '', regex: false, hide: true, hideAll: false,
      matches: [{ id: '', pattern: '', regex: false, color: 'green', bold: true, surface: true, clear: true, device: 'host=(\\S+)' }] }, 'nothing page-only lands in the draft');
    await page.screenshot({ path: join(shots, 'settings-feeds.png') });
  });
});

describe('the settings pages', () => {
  test('bots are added trimmed, lower case and once; new rules and favourites; saving keeps them', async () => {
    const { page, seen } = await settingsAt('feeds');
    const box = dialog(page).locator('[data-bot-draft]');
    const before = await data(page, (d) => (d.draft.bots || []).length);
    for (const typed of ['  NightlyBot@CI.example ', 'nightlybot@ci.example', '   ']) {
      await box.fill(typed);
      await box.press('Enter');
    }
    assert.equal(await box.inputValue(), '');
    assert.deepEqual((await data(page, (d) => d.draft.bots)).slice(before), ['nightlybot@ci.example']);

    await data(page, (d) => { d.settingsTab = 'rules'; });
    await dialog(page).locator('[data-add-rule]').click();
    const sound = await data(page, (d) => d.draft.notify.sound);
    assert.deepEqual(await data(page, (d) => d.draft.rules.at(-1)), {
      id: '', name: 'New rule', enabled: true, pattern: '', regex: false, caseSensitive: false, scope: 'any', accounts: [], room: '', from: '',
      urgent: false, cooldown: 30, actions: { notify: true, sound, highlight: true, inbox: true, reply: '', command: '', args: [], webhook: '' } });
    const rule = dialog(page).locator('[data-rule]').last();
    await rule.locator('[data-rule-pattern]').fill('deploy failed');
    await data(page, (d) => { d.settingsTab = 'vips'; });
    await dialog(page).locator('[data-add-vip]').click();
    assert.deepEqual(await data(page, (d) => d.draft.vips.at(-1)), { id: '', enabled: true, match: '', color: 'amber', notify: true, sound: '', urgent: false });
    await data(page, (d) => { d.draft.vips.at(-1).match = 'oncall'; });

    await dialog(page).locator('[data-settings-save]').click();
    await page.waitForFunction(() => (window.Alpine.$data(document.body).settings.bots || []).includes('nightlybot@ci.example'));
    const saved = await data(page, (d) => ({ rule: d.settings.rules.at(-1), vip: d.settings.vips.at(-1) }));
    assert.equal(saved.rule.pattern, 'deploy failed');
    assert.ok(saved.rule.id, 'the engine gave the rule an id');
    assert.equal(saved.vip.match, 'oncall');
    assert.deepEqual(seen.problems, []);
  });

  test('a rule with a program tests it and shows the result line, or the engine\'s error', async () => {
    const { page, seen } = await settingsAt('rules');
    await dialog(page).locator('[data-add-rule]').click();
    const rule = dialog(page).locator('[data-rule]').last();
    assert.equal(await rule.locator('[data-hook-test]').isVisible(), false, 'nothing to try yet');
    await rule.locator('[data-rule-command]').fill('/bin/echo');
    await rule.locator('[data-rule-args]').fill('hello\n\n{from}');
    assert.deepEqual(await data(page, (d) => d.draft.rules.at(-1).actions.args), ['hello', '{from}'], 'empty lines dropped');
    await rule.locator('[data-hook-test]').click();
    await page.waitForFunction(() => {
      const t = document.querySelector('[data-rule]:last-of-type [data-hook-line]')?.textContent || '';
      return t && t !== 'Running…';
    });
    const line = await rule.locator('[data-hook-line]').innerText();
    assert.deepEqual(seen.calls.filter((c) => c.path === '/api/hooks/test').map((c) => c.body), [{ command: '/bin/echo', args: ['hello', '{from}'], webhook: '' }]);
    assert.equal(line, 'hello alice', 'the program ran with the sample job, its output the line');
    await page.screenshot({ path: join(shots, 'settings-rules-hook.png') });

    // the engine refuses a missing program: its text is the line
    await rule.locator('[data-rule-command]').fill('/nonexistent/program');
    await rule.locator('[data-hook-test]').click();
    await page.waitForFunction((old) => {
      const t = document.querySelector('[data-rule]:last-of-type [data-hook-line]')?.textContent || '';
      return t && t !== 'Running…' && t !== old;
    }, line);
    assert.equal(await rule.locator('[data-hook-line]').innerText(), "/nonexistent/program isn't an executable file");
    assert.deepEqual(seen.problems, []);
  });
});
