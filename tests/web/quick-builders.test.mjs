// The "Quick builders" settings page opened on its own against `velkin-server -demo`: the value
// kinds and lookups, the user's actions (with the scripts folder and a trial run) and the quick
// builders, saved through the engine and in force in the chat afterwards. The scripts folder and
// the trial run are stood in by the test with the answers the engine gives.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { waitReady } from './lib/browser.mjs';
import { browserSuite, data } from './lib/suite.mjs';

const web = browserSuite({ args: ['-demo'], env: { DEMO_NODIGEST: '1', DEMO_ROUTER: '1', DEMO_TICKET: '1' } });
const ALICE = 'alice@acme.example';
const SCRIPTS = { dir: '/home/jordan/.config/Velkin/scripts', files: [{ name: 'ping-from-here', executable: true }, { name: 'notes.txt', executable: false }] };

async function standIn(page, scripts) {
  const st = { calls: [], scripts, run: null };
  await page.route((u) => u.pathname === '/api/actions/scripts', (route) => {
    st.calls.push({ path: '/api/actions/scripts' });
    return typeof st.scripts === 'string' ? route.fulfill({ status: 400, json: { error: st.scripts } }) : route.fulfill({ json: st.scripts });
  });
  await page.route((u) => u.pathname === '/api/actions/run', (route) => {
    const body = route.request().postDataJSON();
    st.calls.push({ path: '/api/actions/run', body });
    return route.fulfill({ json: st.run || { ok: true, output: 'reply from ' + body.value, ms: 41 } });
  });
  return st;
}

async function builderPage(scripts = SCRIPTS) {
  let st;
  const { page, context, problems } = await web.open('/', { prepare: async (p) => { st = await standIn(p, scripts); } });
  await waitReady(page);
  await data(page, (d) => d.openSettings('triggers'));
  const body = page.locator('[data-settings-page="triggers"]');
  await body.waitFor();
  return { page, context, problems, st, body };
}


describe('the Quick builders page', () => {
  test('kinds by group with examples and lookups; All and None; opening it changes nothing saved', async () => {
    const { page, context, problems, body } = await builderPage();
    const groups = await body.locator('[data-clickable-card] .uppercase').allTextContents();
    assert.deepEqual(groups, ['Network', 'Security and standards']);
    assert.match(await body.locator('[data-kind="asn"]').textContent(), /AS number\s*AS46886\s*BGP toolkit \(bgp\.he\.net\) · PeeringDB/);
    // the router demo switches seven kinds on
    const checked = () => body.locator('[data-kind] input:checked').count();
    assert.equal(await checked(), 7);
    assert.equal(Array.isArray(await data(page, (d) => d.settingsToSave().triggers)), false, 'the default builder stays unwritten');
    await body.locator('[data-kinds-none]').click();
    assert.equal(await checked(), 0);
    await body.locator('[data-kinds-all]').click();
    assert.equal(await checked(), 9);
    await body.locator('[data-kind="domain"] input').uncheck();
    await body.locator('[data-lookups]').check();
    await page.locator('[data-settings-save]').click();
    await page.waitForFunction(() => window.Alpine.$data(document.body).toasts.some((t) => t.text === 'Settings saved'));
    const saved = await data(page, (d) => JSON.parse(JSON.stringify(d.settings)));
    assert.deepEqual(saved.detectors, ['ipv4', 'ipv4prefix', 'ipv6', 'ipv6prefix', 'asn', 'mac', 'cve', 'rfc']);
    assert.equal(saved.lookups, true);
    assert.equal(Array.isArray(saved.triggers), false);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('an action made on the page, tried without a value, saved, and offered in the value menu', async () => {
    const { page, context, problems, st, body } = await builderPage();
    assert.match(await body.locator('[data-programs-on]').textContent(), /Programs go in \/home\/jordan\/\.config\/Velkin\/scripts \(2 there\)/);
    assert.equal(await body.getByText('None yet.').isVisible(), true);
    await body.locator('[data-add-action]').click();
    const card = body.locator('[data-action]');
    assert.equal(await card.locator('[data-action-for]').textContent(), 'For: IPv4 address');
    await card.locator('[data-action-label]').fill('Ping from here');
    await card.locator('[data-action-type]').selectOption('script');
    assert.deepEqual(await card.locator('[data-action-script] option').allTextContents(), ['Choose a program…', 'ping-from-here', 'notes.txt (not executable)']);
    await card.locator('[data-action-script]').selectOption('ping-from-here');
    await card.locator('[data-action-args]').fill('-c 3  {value}');
    assert.equal(await card.locator('[data-action-try-value]').getAttribute('placeholder'), '193.0.6.139');
    await card.locator('[data-action-try]').click();
    await card.locator('[data-action-try-output]').waitFor();
    assert.equal(await card.locator('[data-action-try-output]').textContent(), 'reply from 193.0.6.139  · 41 ms');
    const tried = st.calls.filter((c) => c.path === '/api/actions/run').at(-1).body;
    assert.equal(tried.value, '193.0.6.139');
    assert.equal(tried.kind, 'ipv4');
    assert.deepEqual({ label: tried.try.label, type: tried.try.type, script: tried.try.script, args: tried.try.args, on: tried.try.on },
      { label: 'Ping from here', type: 'script', script: 'ping-from-here', args: ['-c', '3', '{value}'], on: ['ipv4'] });

    // a typed value wins; a failed trial shows red
    st.run = { ok: false, output: 'exit status 2', ms: 3 };
    await card.locator('[data-action-try-value]').fill(' 10.1.2.3 ');
    await card.locator('[data-action-try]').click();
    await page.waitForFunction(() => document.querySelector('[data-action-try-output]')?.textContent === 'exit status 2');
    assert.equal(st.calls.filter((c) => c.path === '/api/actions/run').at(-1).body.value, '10.1.2.3');

    await page.locator('[data-settings-save]').click();
    await page.waitForFunction(() => window.Alpine.$data(document.body).toasts.some((t) => t.text === 'Settings saved'));
    const saved = await data(page, (d) => JSON.parse(JSON.stringify(d.settings)));
    assert.deepEqual(saved.actions.map((a) => [a.label, a.type, a.script, a.args, a.on]), [['Ping from here', 'script', 'ping-from-here', ['-c', '3', '{value}'], ['ipv4']]]);

    await data(page, (d, jid) => { d.closeModal(); d.settings = { ...d.settings, lookups: false }; d.select('work', jid); }, ALICE);
    await page.locator('[data-dev="p:ipv4"]').first().click();
    assert.deepEqual(await page.locator('[data-value-menu] [data-value-action]').allTextContents(), ['BGP toolkit (bgp.he.net)', 'Whois (ARIN RDAP)', 'Ping from here']);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('programs off on a shared server or an unreadable folder', async () => {
    for (const [scripts, text] of [
      [{ dir: '', files: [], disabled: true, reason: 'shared' }, 'Programs can only be run by the Velkin desktop app on your own computer, never through a shared server, so they are off here. Links, message-box commands and web endpoints still work.'],
      ['scripts folder unreadable', "Couldn't read the scripts folder."],
    ]) {
      const { context, body, st } = await builderPage(scripts);
      await body.locator('[data-programs-off]').waitFor();
      assert.match(await body.locator('[data-programs-off]').textContent(), new RegExp(text.replace(/[.()]/g, '\\$&')));
      await body.locator('[data-add-action]').click();
      const option = body.locator('[data-action-type] option[value="script"]').last();
      assert.equal(await option.textContent(), 'Program (desktop app only)');
      assert.equal(await option.isDisabled(), true);
      st.scripts = SCRIPTS;
      await body.getByText('Check again').click();
      await body.locator('[data-programs-on]').waitFor();
      await context.close();
    }
  });

  test('a quick builder edited from the default and a new one, saved, link values in the chat', async () => {
    const { page, context, problems, body } = await builderPage();
    const builders = body.locator('[data-trigger]');
    assert.equal(await builders.count(), 1);
    assert.equal(await builders.locator('[data-trigger-name]').inputValue(), 'Ticket');
    await builders.locator('[data-trigger-url]').fill('https://tickets.acme.test/browse/{value}');
    await body.locator('[data-add-trigger]').click();
    await builders.nth(1).locator('[data-trigger-name]').fill('Change');
    await builders.nth(1).locator('[data-trigger-pattern]').fill('CHG(\\d{5})');
    await builders.nth(1).locator('[data-trigger-url]').fill('ftp://changes.acme.test/{value}');
    // the engine refuses a template that isn't a web address; the draft stays for a correction
    await page.locator('[data-settings-save]').click();
    await page.waitForFunction(() => window.Alpine.$data(document.body).toasts.some((t) => t.text === 'trigger "Change": link must start with http:// or https://'));
    await builders.nth(1).locator('[data-trigger-url]').fill('https://changes.acme.test/{value}');
    await page.locator('[data-settings-save]').click();
    await page.waitForFunction(() => window.Alpine.$data(document.body).toasts.some((t) => t.text === 'Settings saved'));
    const saved = await data(page, (d) => JSON.parse(JSON.stringify(d.settings)));
    assert.deepEqual(saved.triggers.map((t) => [t.name, t.pattern, t.url]), [
      ['Ticket', '(?:ticket|case|incident|INC)\\D{0,24}(\\d{6,9})', 'https://tickets.acme.test/browse/{value}'],
      ['Change', 'CHG(\\d{5})', 'https://changes.acme.test/{value}']]);

    await data(page, (d, jid) => { d.closeModal(); d.select('work', jid); }, ALICE);
    const link = page.locator('a[title="Ticket"]').first();
    await link.waitFor();
    assert.equal(await link.textContent(), '7265998');
    assert.equal(await link.getAttribute('href'), 'https://tickets.acme.test/browse/7265998');
    const html = await data(page, (d) => d.body('see CHG12345 and ticket 1234567'));
    assert.match(html, /href="https:\/\/changes\.acme\.test\/12345"/);
    assert.match(html, /href="https:\/\/tickets\.acme\.test\/browse\/1234567"/);
    assert.deepEqual(problems, []);
    await context.close();
  });
});
