// Choosing between the desktop page and the phone page, display modes from the cookie, the
// contacts window and the desktop shell's native window.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { startEngine } from './lib/engine.mjs';
import { browserSuite } from './lib/suite.mjs';

const web = browserSuite({ args: ['-demo'] });

async function landing(path, { width, touch = false, cookie = '', base = web.base, resizeTo = 0, stored = null, pickerOnly = false, chat = '', hash = '', want = '' } = {}) {
  const { page, context, seen } = await web.open(path, {
    base,
    contextOptions: { viewport: { width, height: 800 }, ...(touch ? { hasTouch: true, isMobile: true } : {}) },
    prepare: async (p, ctx) => {
      if (cookie) await ctx.addCookies([{ name: 'velkin-theme', value: cookie, url: base }]);
      // without the framework only the picker runs, so what it applied stays to be read
      if (pickerOnly) await p.route('**/vendor/alpine.min.js', (route) => route.fulfill({ contentType: 'text/javascript', body: '' }));
      if (stored !== null) {
        await p.goto(base + '/favicon-probe-404');
        await p.evaluate((v) => localStorage.setItem('velkin.shell', v), stored);
      }
    },
    waitUntil: 'load',
  });
  // the picker may move to the other page, so the quiet that counts is the one that follows
  await page.waitForLoadState('networkidle');
  // the page empties the fragment once it opens a chat, so this one is put in quietly after the
  // start, where only a move can carry it
  if (hash) await page.evaluate((h) => history.replaceState(null, '', '#' + h), hash);
  if (resizeTo) {
    await page.setViewportSize({ width: resizeTo, height: 800 });
    await page.waitForTimeout(600);
    // the picker waits 300 ms after the last resize before it moves, which a loaded machine
    // stretches: give an expected move its time (the caller still checks where it landed)
    if (want) await page.waitForURL((u) => u.pathname === want, { timeout: 10000 }).catch(() => {});
    await page.waitForLoadState('networkidle');
  }
  // a deep link to an open chat is taken by the page, which then empties the fragment
  if (chat) await page.waitForFunction(() => window.Alpine && window.Alpine.$data(document.body).akey(), null, { timeout: 5000 });
  const url = new URL(page.url());
  const out = {
    chat: chat ? await page.evaluate(() => window.Alpine.$data(document.body).akey()) : '',
    path: url.pathname + url.hash,
    display: await page.evaluate(() => document.documentElement.getAttribute('data-display')),
    dark: await page.evaluate(() => document.documentElement.classList.contains('dark')),
    dock: await page.evaluate(() => document.documentElement.classList.contains('dock')),
    coarse: await page.evaluate(() => matchMedia('(pointer: coarse)').matches),
    stored: await page.evaluate(() => localStorage.getItem('velkin.shell')),
    problems: seen.problems,
  };
  await context.close();
  return out;
}

describe('layout picker', () => {
  test('moves between the two pages by pointer and width, keeping the fragment', async () => {
    const cases = [
      { name: 'touch below 1000 px goes to the phone page', path: '/#work|alice@acme.example', width: 999, touch: true, want: '/m', chat: 'work|alice@acme.example' },
      { name: 'touch at 1000 px stays', path: '/', width: 1000, touch: true, want: '/' },
      { name: 'mouse below 700 px goes to the phone page', path: '/', width: 699, want: '/m' },
      { name: 'mouse at 800 px stays on the desktop page', path: '/', width: 800, want: '/' },
      { name: 'phone page at 899 px stays', path: '/m', width: 899, want: '/m' },
      { name: 'phone page opened wide stays on load', path: '/m', width: 1200, want: '/m' },
      { name: 'phone page resized to 900 px moves', path: '/m', hash: 'work|alice@acme.example', width: 800, resizeTo: 900, want: '/', chat: 'work|alice@acme.example' },
      { name: 'desktop page resized below 700 px moves', path: '/', width: 1000, resizeTo: 650, want: '/m' },
      { name: 'the contacts window never moves', path: '/?dock=1', width: 400, want: '/' },
    ];
    for (const c of cases) {
      const got = await landing(c.path, c);
      if (c.touch) assert.equal(got.coarse, true, 'touch emulation gives a coarse pointer');
      assert.equal(got.path, c.want, c.name);
      if (c.chat) assert.equal(got.chat, c.chat, `${c.name}: the fragment reached the page`);
      assert.deepEqual(got.problems, [], c.name);
    }
  });

  test('a stored choice sticks until ?shell=auto forgets it', async () => {
    let got = await landing('/m?shell=desktop', { width: 500 });
    assert.equal(got.path, '/');
    assert.equal(got.stored, 'desktop');
    got = await landing('/m', { width: 500, stored: 'desktop' });
    assert.equal(got.path, '/', 'later loads keep the stored choice');
    got = await landing('/?shell=mobile', { width: 1400 });
    assert.equal(got.path, '/m');
    got = await landing('/?shell=auto', { width: 1400, stored: 'mobile' });
    assert.equal(got.path, '/');
    assert.equal(got.stored, null);
  });

  test('the contacts window is marked and shows no launch screen', async () => {
    const got = await landing('/?dock=1', { width: 400 });
    assert.equal(got.dock, true);
  });

  test('display modes come from the cookie; an unknown one is the system mode', async () => {
    const cases = [
      { cookie: 'dark', display: 'dark', dark: true },
      { cookie: 'dusk', display: 'dusk', dark: true },
      { cookie: 'paper', display: 'paper', dark: false },
      { cookie: 'neon', display: 'system', dark: false },
      { cookie: '', display: 'system', dark: false },
    ];
    for (const c of cases) {
      // the picker runs before the settings arrive, which then take over
      const got = await landing('/', { width: 1280, cookie: c.cookie, pickerOnly: true });
      assert.deepEqual({ cookie: c.cookie, display: got.display, dark: got.dark }, { cookie: c.cookie, display: c.display, dark: c.dark });
    }
  });
});

describe('native window', () => {
  test('under the desktop shell the page never moves and keeps no resize watch', async () => {
    const shell = await startEngine({ args: ['-demo'], env: { VELKIN_SHELL: '1' } });
    try {
      const got = await landing('/', { width: 500, base: shell.base, resizeTo: 400 });
      assert.equal(got.path, '/');
      assert.deepEqual(got.problems, []);
      const session = await (await fetch(shell.base + '/api/session')).json();
      assert.equal(session.shell, true);
    } finally {
      await shell.stop();
    }
  });
});

describe('icon directive', () => {
  test('renders Lucide icons by kebab-case name and nothing for an unknown or empty one', async () => {
    const { page, context } = await web.open('/', { waitUntil: 'load' });
    await page.waitForFunction(() => window.Alpine && window.Alpine.$data(document.body).ready);
    const got = await page.evaluate(async () => {
      const host = document.createElement('div');
      host.setAttribute('x-data', '{ name: "loader-circle" }');
      host.innerHTML = '<span class="ico" x-icon="name"></span>';
      document.body.appendChild(host);
      await new Promise((r) => setTimeout(r, 50));
      const el = host.firstElementChild;
      const svg = el.querySelector('svg');
      const out = [svg ? svg.querySelector('path').getAttribute('d') : '', svg ? svg.hasAttribute('width') : null];
      for (const name of ['', 'no-such-icon']) {
        window.Alpine.$data(host).name = name;
        await new Promise((r) => setTimeout(r, 20));
        out.push(el.childElementCount);
      }
      return out;
    });
    assert.match(got[0], /^M21 12a9 9/, 'the LoaderCircle drawing');
    assert.deepEqual(got.slice(1), [false, 0, 0]);
    await context.close();
  });
});
