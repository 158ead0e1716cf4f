// The page's own documentation and credits against the demo engine: the Help & FAQ dialog over
// help.md, the Markdown cheat sheet from the real renderer, and About with its version line,
// download links, credits (versions from the lock file) and the served licence texts.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { browserSuite, data, waitSettled } from './lib/suite.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const lock = JSON.parse(readFileSync(join(here, '../../webbuild/package-lock.json'), 'utf8'));
const web = browserSuite({ args: ['-demo'], env: { DEMO_NODIGEST: '1' } });

async function open() {
  const opened = await web.open('/');
  await waitSettled(opened.page);
  return opened;
}

describe('help', () => {
  test('groups, search, entries opened by the search or by hand', async () => {
    const { page, seen } = await open();
    await data(page, (d) => d.openHelp());
    const dialog = page.locator('[data-dialog="help"]');
    await dialog.locator('[data-help-entry]').first().waitFor();
    assert.equal(await dialog.locator('[data-help-entry]').count(), 42);
    assert.deepEqual(await dialog.locator('[data-help-group]').allInnerTexts(), ['FORMATTING AND PASTING', 'PEOPLE AND BOTS',
      'ALERTS AND NOISE', 'LINKS, TICKETS AND PICTURES', 'HISTORY AND PRIVACY', 'ACCOUNTS AND CHATS', 'TROUBLESHOOTING'], 'in the order of the file');
    assert.equal(await dialog.locator('[data-help-entry][data-open="1"]').count(), 0, 'all closed without a search');

    // few matches open, many stay closed
    const q = dialog.locator('[data-help-q]');
    await q.fill('passphrase');
    const few = await dialog.locator('[data-help-entry]').count();
    assert.ok(few >= 1 && few <= 3, `${few} entries`);
    assert.equal(await dialog.locator('[data-help-entry][data-open="1"]').count(), few);
    await q.fill('settings');
    assert.ok(await dialog.locator('[data-help-entry]').count() > 3);
    assert.equal(await dialog.locator('[data-help-entry][data-open="1"]').count(), 0);

    // one opened by hand stays open when the search changes
    const first = dialog.locator('[data-help-entry]').first();
    const title = await first.locator('[data-help-title]').innerText();
    await first.locator('button').click();
    await q.fill('setting');
    assert.equal(await dialog.locator('[data-help-entry][data-open="1"]', { hasText: title }).count(), 1);

    await q.fill('zzqqxx nothing');
    await dialog.locator('[data-help-empty]', { hasText: 'Nothing matches that. Try fewer or different words.' }).waitFor();
    await q.press('Escape');
    assert.equal(await data(page, (d) => [d.helpQ, d.modal].join('|')), '|help', 'Escape clears the search first');
    assert.equal(await data(page, (d) => d.helpTitle({ title: 'What does `/md` do?' })), 'What does /md do?');
    // the key hints are the page's own
    await q.fill('keyboard shortcuts');
    const body = await dialog.locator('[data-help-body]').first().innerText();
    assert.ok(body.includes(await data(page, (d) => d.keyHint('⌘K'))), body.slice(0, 200));
    assert.deepEqual(seen.problems, []);
  });

  test('the cheat sheet comes out of the page\'s renderer', async () => {
    const { page } = await open();
    await data(page, (d) => d.select('work', 'alice@acme.example'));
    await data(page, (d) => d.showMdHelp());
    const html = await data(page, (d) => d.cur().msgs.at(-1).ai.html);
    assert.match(html, /<th>You type<\/th><th>You get<\/th>/);
    assert.ok(html.includes('<strong>bold</strong>'), 'bold is rendered');
    assert.ok(html.includes('**bold**'), 'and shown as typed');
    for (const section of ['Text', 'Headings &amp; rules', 'Lists', 'Links &amp; quotes', 'Code', 'Tables &amp; data']) assert.ok(html.includes(section), section);
    assert.equal(await data(page, (d) => d.cur().msgs.at(-1).ai.label), 'Markdown cheat sheet');
  });
});

describe('about', () => {
  test('version, credits from the lock file, the protocol and the licence texts', async () => {
    const { page } = await open();
    await data(page, (d) => d.openAbout());
    const dialog = page.locator('[data-dialog="about"]');
    await dialog.locator('[data-credit]').first().waitFor();
    const version = await dialog.locator('[data-about-version]').innerText();
    assert.match(version, /^(Version \S+|Development build)( · build \S+)?$/);
    const credits = await page.evaluate(() => fetch('/credits.json').then((r) => r.json()));
    const npm = { 'Alpine.js': 'alpinejs', 'Tailwind CSS': 'tailwindcss', Lucide: 'lucide', marked: 'marked', DOMPurify: 'dompurify',
      'highlight.js': '@highlightjs/cdn-assets', 'Typo.js': 'typo-js' };
    for (const it of credits.groups[0].items) {
      if (npm[it.name]) assert.equal(it.version, lock.packages[`node_modules/${npm[it.name]}`].version, it.name);
    }
    assert.ok(credits.groups[1].items.length > 10 && credits.groups[1].items.every((it) => it.version), 'the engine\'s libraries with versions');
    assert.equal(credits.standards.length, 26);
    assert.deepEqual(credits.developers, []);
    assert.equal(await dialog.locator('[data-standard]').count(), 26);
    assert.equal(await dialog.locator('[data-about-developers]').count(), 0);

    const notices = await page.evaluate(() => fetch('/NOTICES.txt').then((r) => r.text()));
    assert.ok(notices.startsWith('Velkin: third-party notices\n===========================\n'));
    for (const group of credits.groups) {
      for (const it of group.items) assert.ok(notices.includes('\n' + '='.repeat(78) + '\n' + it.name + '\n'), it.name);
    }
  });

  test('the desktop download links only for an http(s) update address', async () => {
    const { page } = await open();
    const cases = await data(page, (d) => {
      const out = {};
      for (const url of ['https://up.example/feed/appcast.xml', 'http://up.example/latest.json', 'ftp://up.example/x.json', '']) {
        d.settings.update = { ...(d.settings.update || {}), url };
        out[url] = d.downloadsUrl();
      }
      return out;
    });
    assert.deepEqual(cases, {
      'https://up.example/feed/appcast.xml': 'https://up.example/feed/packages/',
      'http://up.example/latest.json': 'http://up.example/packages/',
      'ftp://up.example/x.json': '',
      '': '',
    });
    await data(page, (d) => { d.settings.update = { ...(d.settings.update || {}), url: 'https://up.example/feed/appcast.xml' }; d.openAbout(); });
    const links = page.locator('[data-dialog="about"] [data-download]');
    await links.first().waitFor();
    assert.deepEqual(await links.evaluateAll((as) => as.map((a) => [a.dataset.download, a.getAttribute('href')])),
      ['macos', 'windows', 'linux'].map((os) => [os, 'https://up.example/feed/packages/']));
    await data(page, (d) => { d.settings.update = { ...(d.settings.update || {}), url: 'file:///etc/passwd' }; });
    await links.first().waitFor({ state: 'detached' });
  });
});
