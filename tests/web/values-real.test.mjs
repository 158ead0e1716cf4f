// Clickable values against the real routes of `velkin-server -demo` (router output and the ticket
// line on, lookups off): a scripts folder of the test's own (VELKIN_SCRIPTS) and an add-on folder
// (-addons) with a device kind, a program action and a ticket trigger whose summary service is a
// loopback server started here. Nothing is stood in inside the page: the menu, the Quick builders
// page and the summary cards talk to the engine, which runs the programs and asks the service.
import assert from 'node:assert/strict';
import { chmodSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, describe, test } from 'node:test';

import { waitReady } from './lib/browser.mjs';
import { browserSuite, data } from './lib/suite.mjs';

const ALICE = 'alice@acme.example';
const scripts = mkdtempSync(join(tmpdir(), 'velkin-scripts-'));
const addons = mkdtempSync(join(tmpdir(), 'velkin-addons-'));

// The summary service: every request is kept; the answer has a link that isn't a web address,
// so the card links to the trigger's own template.
const asked = [];
const service = createServer((req, res) => {
  let body = '';
  req.on('data', (c) => { body += c; });
  req.on('end', () => {
    asked.push({ auth: req.headers.authorization, body: JSON.parse(body) });
    res.setHeader('Content-Type', 'application/json');
    res.end(JSON.stringify({ title: 'Printer on fire', description: 'Floor 3, the big one', url: 'javascript:alert(1)' }));
  });
});
after(() => service.close());

function writeProgram(path, text) {
  writeFileSync(path, text);
  chmodSync(path, 0o700);
}

const web = browserSuite({
  args: ['-demo', '-addons', addons],
  env: { DEMO_NODIGEST: '1', DEMO_ROUTER: '1', DEMO_TICKET: '1', VELKIN_SCRIPTS: scripts },
  beforeStart: async () => {
    await new Promise((r) => service.listen(0, '127.0.0.1', r));
    writeProgram(join(scripts, 'echo-value'), '#!/bin/sh\necho "reached $1 as $VELKIN_VALUE"\n');
    writeProgram(join(addons, 'router-ports.sh'), '#!/bin/sh\necho "ports of $1: 48 up"\n');
    writeFileSync(join(addons, 'ops.json'), JSON.stringify({
      name: 'Ops',
      triggers: [{ name: 'Ticket', pattern: 'ticket number is (\\d+)', url: 'https://tickets.acme.test/{value}',
        summary: { url: `http://127.0.0.1:${service.address().port}/summary`, key: 'sum-key' } }],
      devices: [{ name: 'router', pattern: '\\bedge-rtr-\\d+\\b', actions: [{ label: 'Ports', run: 'router-ports.sh', timeout: 5 }] }],
    }));
  },
});

const menu = (page) => page.locator('[data-value-menu]');

async function chatPage() {
  const { page, context, problems } = await web.open('/');
  await waitReady(page);
  await page.waitForFunction(() => window.Alpine.$data(document.body).addons.length === 1);
  await data(page, (d, jid) => d.select('work', jid), ALICE);
  await page.locator('[data-dev]').first().waitFor();
  return { page, context, problems };
}

// Saves the page's settings with `change` applied through the engine, as the settings window does.
const saveSettings = (page, change) => page.evaluate(async (c) => {
  const d = window.Alpine.$data(document.body);
  const next = { ...JSON.parse(JSON.stringify(d.settings)), ...c };
  d.settings = await d.api('PUT', '/api/settings', next) || next;
}, change);

describe('the value menu against the engine', () => {
  test('an action made on the Quick builders page, tried without a value, saved, and run from the menu', async () => {
    const { page, context, problems } = await chatPage();
    await data(page, (d) => d.openSettings('triggers'));
    const body = page.locator('[data-settings-page="triggers"]');
    await body.waitFor();
    await body.locator('[data-add-action]').click();
    const card = body.locator('[data-action]');
    await card.locator('[data-action-label]').fill('Echo it');
    await card.locator('[data-action-type]').selectOption('script');
    // the engine's listing: the program written here and the examples it put in the folder
    const options = await card.locator('[data-action-script] option').allTextContents();
    assert.ok(options.includes('echo-value'), options.join(', '));
    assert.ok(options.length > 2, 'the example programs are listed too: ' + options.join(', '));
    await card.locator('[data-action-script]').selectOption('echo-value');
    // no value typed: the trial takes the kind's example
    await card.locator('[data-action-try]').click();
    const tried = card.locator('[data-action-try-output]');
    await tried.waitFor();
    assert.match(await tried.textContent(), /^reached 193\.0\.6\.139 as 193\.0\.6\.139 {2}· \d+ ms$/);
    await page.locator('[data-settings-save]').click();
    await page.waitForFunction(() => window.Alpine.$data(document.body).toasts.some((t) => t.text === 'Settings saved'));

    await data(page, (d, jid) => { d.closeModal(); d.select('work', jid); }, ALICE);
    await page.locator('[data-dev="p:ipv4"]').first().click();
    await menu(page).waitFor();
    // lookups are off: no lookup box and nothing asked
    assert.equal(await menu(page).locator('[data-value-lookup]').count(), 0);
    await menu(page).locator('[data-value-action="run"]').click();
    const head = menu(page).locator('[data-value-run-head]');
    await page.waitForFunction(() => /^Echo it · \d+ ms$/.test(document.querySelector('[data-value-run-head]')?.textContent || ''));
    assert.match(await head.textContent(), /^Echo it · \d+ ms$/);
    assert.equal(await menu(page).locator('[data-value-run-output]').textContent(), 'reached 192.0.2.1 as 192.0.2.1');

    // lookups on: an address that isn't public (the router's netmask) is refused by the engine
    // without asking anyone, and the box goes away; the program stays on offer
    await page.keyboard.press('Escape');
    await saveSettings(page, { lookups: true });
    const answered = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/lookup');
    await page.locator('[data-dev="p:ipv4"][data-val="255.255.255.252"]').first().click();
    const answer = await answered;
    assert.equal(answer.status(), 400);
    assert.deepEqual(await answer.json(), { error: 'only public addresses are looked up' });
    assert.deepEqual(answer.request().postDataJSON(), { kind: 'ip', value: '255.255.255.252' });
    await page.waitForFunction(() => { const d = window.Alpine.$data(document.body); return d.devMenu && d.devMenu.sum === null; });
    assert.equal(await menu(page).locator('[data-value-lookup]').count(), 0);
    assert.equal(await menu(page).locator('[data-value-action="run"]').count(), 1);
    await saveSettings(page, { lookups: false });
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('a program that is gone reads as failed with the engine\'s words', async () => {
    const { page, context } = await chatPage();
    await saveSettings(page, { actions: [{ id: 'gone', label: 'Gone one', on: ['ipv4'], type: 'script', script: 'not-there', args: [] }] });
    await page.locator('[data-dev="p:ipv4"]').first().click();
    await menu(page).locator('[data-value-action="run"]').click();
    await page.waitForFunction(() => document.querySelector('[data-value-run-head]')?.textContent === 'Gone one failed');
    assert.equal(await menu(page).locator('[data-value-run-output]').textContent(), `not-there isn't in the scripts folder (${scripts})`);
    await context.close();
  });

  test('a device kind from the add-on file runs its program; a command with a recipient opens that chat', async () => {
    const { page, context, problems } = await chatPage();
    await saveSettings(page, { actions: [{ id: 'c1', label: 'Ask the bot', on: ['asn'], type: 'command', command: 'whois {value} now', to: 'carol@acme.example' }] });
    const device = page.locator('.cb [data-dev="a:0"]').first();
    assert.equal(await device.textContent(), 'edge-rtr-01');
    await device.click();
    assert.equal(await menu(page).locator('[data-value-menu-value]').textContent(), 'edge-rtr-01');
    await menu(page).locator('[data-value-action="run"]').click();
    await page.waitForFunction(() => /^Ports · \d+ ms$/.test(document.querySelector('[data-value-run-head]')?.textContent || ''));
    assert.equal(await menu(page).locator('[data-value-run-output]').textContent(), 'ports of edge-rtr-01: 48 up');
    // the add-on file changes under the open page: the menu it still shows runs nothing
    const file = join(addons, 'ops.json');
    const kept = readFileSync(file, 'utf8');
    writeFileSync(file, JSON.stringify({ name: 'Ops', devices: [] }));
    try {
      await menu(page).locator('[data-value-action="run"]').click();
      await page.waitForFunction(() => document.querySelector('[data-value-run-head]')?.textContent === 'Ports failed');
      assert.equal(await menu(page).locator('[data-value-run-output]').textContent(), 'no such action');
    } finally {
      writeFileSync(file, kept);
    }
    await page.keyboard.press('Escape');

    await page.locator('[data-dev="p:asn"]').first().click();
    await menu(page).locator('[data-value-action="command"]').click();
    assert.equal(await menu(page).count(), 0);
    await page.waitForFunction(() => { const d = window.Alpine.$data(document.body); return d.active.jid === 'carol@acme.example' && d.draftText() === 'whois AS64500 now'; });
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe('add-on summaries against the engine', () => {
  test('the ticket line gets a card from the loopback service, linked to the trigger\'s template', async () => {
    const { page, context, problems } = await chatPage();
    const card = page.locator('.mrow [data-summary-card]');
    await card.waitFor();
    const title = card.locator('[data-summary-title]');
    assert.equal(await title.textContent(), 'Printer on fire');
    assert.equal(await title.getAttribute('href'), 'https://tickets.acme.test/7265998');
    assert.match(await card.textContent(), /Floor 3, the big one/);
    assert.deepEqual(asked.at(-1), { auth: 'Bearer sum-key', body: { trigger: 'Ticket', value: '7265998' } });
    // what the page holds of the add-on names neither the key nor the service nor the program
    const list = await data(page, (d) => JSON.stringify(d.addons));
    for (const secret of ['sum-key', String(service.address().port), 'router-ports.sh']) assert.ok(!list.includes(secret), secret);
    assert.deepEqual(problems, []);
    await context.close();
  });
});
