// Display modes and palettes: the tables, the settings driving them (and the draft previewing
// them), and screenshots compared with the reference pictures in tests/web/reference/.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { browserSuite, data, waitSettled } from './lib/suite.mjs';
import { pictureDifference as difference } from './lib/reference.mjs';

const referenceDir = join(dirname(fileURLToPath(import.meta.url)), 'reference');
// share of pixels allowed to differ (font rendering differs a little between machines)
const TOLERANCE = 0.02;

// no digest: its dialog would cover the pictures
const web = browserSuite({ args: ['-demo'], env: { DEMO_NODIGEST: '1' } });

// A time zone in which it is now about noon: the demo dates its samples minutes before the
// engine started, so at noon they never straddle midnight and the pictures keep one layout.
function noonZone() {
  const offset = 12 - new Date().getUTCHours();
  if (offset === 0) return 'UTC';
  return offset > 0 ? `Etc/GMT-${offset}` : `Etc/GMT+${-offset}`;
}

// The real demo; settings given are saved on the engine, whose "settings" event the page
// applies as it would any other.
async function open(settings = null, options = {}) {
  const { page, context, seen } = await web.open('/', { waitUntil: 'load', contextOptions: { timezoneId: noonZone(), ...options } });
  await waitSettled(page);
  if (settings) {
    await data(page, (d, s) => d.api('PUT', '/api/settings', { ...d.settings, ...s }), settings);
    await page.waitForFunction((s) => {
      const d = window.Alpine.$data(document.body);
      return Object.entries(s).every(([k, v]) => (d.settings[k] || '') === v);
    }, settings);
  }
  return { page, context, seen };
}


describe('palettes', () => {
  test('the list, applyPalette and the generated colours agree', async () => {
    const { page, context } = await open();
    const got = await page.evaluate(() => {
      const root = document.documentElement;
      // colours compared as the browser resolves them (the style sheet is minified)
      const probe = document.createElement('div');
      document.body.appendChild(probe);
      const resolve = (c) => { probe.style.color = ''; probe.style.color = c; return getComputedStyle(probe).color; };
      const out = { count: window.PALETTES.length, ocean: window.PALETTES.find((p) => p.id === 'ocean').swatch, rows: [] };
      out.oceanAccent = resolve(out.ocean[0]);
      for (const id of ['ocean', 'indigo', 'no-such', 'cobalt', '']) {
        window.applyPalette(id);
        out.rows.push([id, root.getAttribute('data-palette'), localStorage.getItem('palette'),
          resolve('var(--color-indigo-600)')]);
      }
      window.applyPalette('forest', false);
      out.notStored = [root.getAttribute('data-palette'), localStorage.getItem('palette')];
      return out;
    });
    assert.equal(got.count, 17);
    assert.deepEqual(got.ocean, ['oklch(0.550 0.1700 240)', 'oklch(0.210 0.0300 245)', 'oklch(0.967 0.0075 245)']);
    const [ocean, indigo, unknown, cobalt, empty] = got.rows;
    assert.deepEqual(ocean.slice(0, 3), ['ocean', 'ocean', 'ocean']);
    assert.equal(ocean[3], got.oceanAccent, 'the palette rules use the same numbers as the list');
    assert.deepEqual(indigo.slice(0, 3), ['indigo', null, '']);
    assert.deepEqual(unknown.slice(0, 3), ['no-such', null, '']);
    assert.equal(unknown[3], indigo[3], 'an unknown palette keeps the default colours');
    assert.deepEqual(cobalt.slice(0, 3), ['cobalt', 'cobalt', 'cobalt']);
    assert.deepEqual(empty.slice(0, 3), ['', null, '']);
    assert.deepEqual(got.notStored, ['forest', '']);
    await context.close();
  });

  test('settings set the mode, the palette and the cookie; the settings draft previews and Close undoes', async () => {
    const { page, context } = await open();
    const got = await data(page, async (d) => {
      const root = document.documentElement;
      const read = () => [root.getAttribute('data-display'), root.classList.contains('dark'), root.getAttribute('data-palette'), d.dark];
      const tick = () => new Promise((r) => setTimeout(r, 30));
      const out = {};
      d.handle('settings', { ...d.settings, theme: 'dusk', palette: 'grape' });
      await tick();
      out.saved = [...read(), document.cookie.includes('velkin-theme=dusk'), localStorage.getItem('palette')];
      d.openSettings('appearance');
      d.draft.theme = 'paper';
      d.draft.palette = 'teal';
      await tick();
      out.preview = read();
      d.closeModal();
      await tick();
      out.closed = read();
      d.handle('settings', { ...d.settings, theme: 'bogus' });
      await tick();
      out.bogus = document.cookie.includes('velkin-theme=system');
      return out;
    });
    assert.deepEqual(got.saved, ['dusk', true, 'grape', true, true, 'grape']);
    assert.deepEqual(got.preview, ['paper', false, 'teal', false]);
    assert.deepEqual(got.closed, ['dusk', true, 'grape', true]);
    assert.equal(got.bogus, true, 'an unknown mode is stored as system');
    await context.close();
  });

  test('display modes replace the neutral colours', async () => {
    const { page, context } = await open();
    const got = await page.evaluate(() => {
      const root = document.documentElement;
      const out = {};
      for (const mode of ['light', 'paper', 'mist', 'dusk']) {
        window.applyVelkinDisplay(mode);
        const s = getComputedStyle(root);
        out[mode] = [s.getPropertyValue('--color-white').trim(), s.getPropertyValue('--color-zinc-950').trim()];
      }
      return out;
    });
    assert.equal(got.paper[0], '#fffaf0');
    assert.equal(got.mist[0], '#f3f6fa');
    assert.equal(got.dusk[1], '#1c2430');
    assert.notEqual(got.light[0], got.paper[0]);
    await context.close();
  });
});

describe('screenshots', () => {
  const shots = [
    { name: 'light', settings: { theme: 'light', palette: '' } },
    { name: 'dark', settings: { theme: 'dark', palette: '' } },
    { name: 'ocean-light', settings: { theme: 'light', palette: 'ocean' } },
    { name: 'forest-dark', settings: { theme: 'dark', palette: 'forest' } },
  ];
  for (const shot of shots) {
    test(`${shot.name} matches its reference picture`, async () => {
      const { page, context, seen } = await open(shot.settings);
      await data(page, (d) => d.select('work', 'alice@acme.example'));
      await page.mouse.move(1270, 790);
      // the sample picture's card is in view at the bottom of the chat
      await page.waitForFunction(() => [...document.querySelectorAll('img.imgcard')].some((i) => i.complete && i.naturalWidth > 0));
      await page.waitForTimeout(300);
      const picture = await page.screenshot();
      const file = join(referenceDir, `desktop-${shot.name}.png`);
      if (!existsSync(file) || process.env.VELKIN_UPDATE_REFERENCE) {
        mkdirSync(referenceDir, { recursive: true });
        writeFileSync(file, picture);
        test.diagnostic?.(`wrote ${file}`);
      }
      const off = await difference(page, picture, readFileSync(file));
      if (off > TOLERANCE) {
        writeFileSync(join(referenceDir, `desktop-${shot.name}.actual.png`), picture);
      }
      assert.ok(off <= TOLERANCE, `${(off * 100).toFixed(2)} % of the pixels differ from ${file}`);
      assert.deepEqual(seen.problems, []);
      await context.close();
    });
  }
});
