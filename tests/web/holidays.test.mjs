// Holiday logos: which holiday is on (the date rules, overlaps, the cookie and the address
// query), when each comes next, the drawings, the launch screen on a holiday and the viewer.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { browserSuite, waitSettled } from './lib/suite.mjs';
import { matchesReference } from './lib/reference.mjs';

const web = browserSuite({ args: ['-demo'] });

// Noon of a day in the page's own time zone, as the holiday code takes dates.
const at = (iso) => `${iso}T12:00:00`;

// A page at `path`, the clock standing at `iso` (UTC) and Math.random made repeatable.
async function openAt(path, iso, { cookie = null, contextOptions = {} } = {}) {
  return web.open(path, {
    contextOptions,
    prepare: async (page, context) => {
      if (cookie) await context.addCookies([{ name: 'velkin-holidays', value: cookie, url: web.base + '/' }]);
      await page.clock.setFixedTime(new Date(iso));
      await page.addInitScript(() => {
        let seed = 7;
        Math.random = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
      });
    },
  });
}

let plain;
async function plainPage() {
  if (!plain) ({ page: plain } = await web.open('/'));
  return plain;
}

describe('which holiday is on', () => {
  test('pick over 2025–2032: overlaps go to the earlier in the list', async () => {
    const cases = [
      ['2025-12-26', 'kwanzaa'], // Christmas is on too
      ['2025-12-25', 'christmas'],
      ['2025-12-15', 'hanukkah'],
      ['2026-01-02', 'newyear'], // the third day of New Year
      ['2026-01-03', null],
      ['2026-02-13', 'friday13'],
      ['2026-02-17', 'lunarnewyear'], // Mardi Gras falls on the same day
      ['2026-04-03', 'passover'],
      ['2026-04-04', 'easter'], // Holy Saturday
      ['2026-04-06', 'easter'], // its third day
      ['2026-04-07', 'passover'],
      ['2026-04-11', 'orthodoxeaster'],
      ['2026-05-04', 'spaceday'],
      ['2026-05-10', 'mothersday'],
      ['2026-06-10', 'pride'],
      ['2026-06-21', 'fathersday'], // before Midsummer in the list
      ['2026-06-30', 'pride'],
      ['2026-07-01', 'canadaday'],
      ['2026-09-19', 'pirates'], // the first day of the autumn festival
      ['2026-09-20', 'autumnfest'],
      ['2026-09-25', 'midautumn'], // inside the autumn festival
      ['2026-10-04', 'autumnfest'], // its sixteenth day
      ['2026-10-12', 'canadianthanksgiving'],
      ['2026-11-26', 'thanksgiving'],
      ['2025-09-23', 'roshhashanah'], // inside the autumn festival
      ['2027-03-22', 'holi'],
      ['2028-02-29', 'leapday'],
      ['2029-04-01', 'aprilfools'], // Easter Sunday
      ['2030-10-31', 'halloween'],
      ['2031-11-14', 'diwali'],
      ['2032-03-07', 'holi'],
      ['2032-11-25', 'thanksgiving'],
    ];
    const page = await plainPage();
    const got = await page.evaluate((cs) => cs.map(([d]) => {
      const [y, m, day] = d.split('-').map(Number);
      const h = window.VelkinHolidays.pick(new Date(y, m - 1, day, 12));
      return h ? h.id : null;
    }), cases);
    assert.deepEqual(cases.map((c, i) => [c[0], got[i]]), cases);
  });

  test('both Easters 2025–2032', async () => {
    const page = await plainPage();
    const got = await page.evaluate(() => {
      const f = (d) => `${d.getMonth() + 1}-${d.getDate()}`;
      const out = [];
      for (let y = 2025; y <= 2032; y++) out.push([f(window.VelkinHolidays.easter(y)), f(window.VelkinHolidays.orthodoxEaster(y))]);
      return out;
    });
    assert.deepEqual(got, [
      ['4-20', '4-20'], ['4-5', '4-12'], ['3-28', '5-2'], ['4-16', '4-16'],
      ['4-1', '4-8'], ['4-21', '4-28'], ['4-13', '4-13'], ['3-28', '5-2'],
    ]);
  });

  test('next: start, end and length, or none within 400 days', async () => {
    const cases = [
      ['autumnfest', '2025-09-01', ['2025-09-20', '2025-10-05', 16]],
      ['easter', '2026-01-01', ['2026-04-04', '2026-04-06', 3]],
      ['newyear', '2026-06-01', ['2026-12-31', '2027-01-02', 3]],
      ['newyear', '2026-01-02', ['2026-01-02', '2026-01-02', 1]], // from inside: today counts
      ['hanukkah', '2026-01-01', ['2026-12-05', '2026-12-12', 8]],
      ['lunarnewyear', '2026-01-01', ['2026-02-17', '2026-02-21', 5]],
      ['pride', '2030-01-01', ['2030-06-01', '2030-06-30', 30]],
      ['mothersday', '2031-01-01', ['2031-05-11', '2031-05-11', 1]],
      ['friday13', '2026-01-01', ['2026-02-13', '2026-02-13', 1]],
      ['leapday', '2027-06-01', ['2028-02-29', '2028-02-29', 1]],
      ['leapday', '2025-03-01', null],
      ['holi', '2032-01-01', ['2032-03-07', '2032-03-07', 1]],
      ['holi', '2032-06-01', null], // no listed date after 2032
      ['diwali', '2031-12-01', null],
    ];
    const page = await plainPage();
    const got = await page.evaluate((cs) => cs.map(([id, from]) => {
      const iso = (d) => `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
      const [y, m, day] = from.split('-').map(Number);
      const H = window.VelkinHolidays;
      const n = H.next(H.list.find((h) => h.id === id), new Date(y, m - 1, day, 12));
      return n ? [iso(n.start), iso(n.end), n.days] : null;
    }), cases);
    assert.deepEqual(cases.map((c, i) => [c[0], c[1], got[i]]), cases);
  });

  test('overrides, renamed holidays and the cookie', async () => {
    const page = await plainPage();
    const got = await page.evaluate(() => {
      const H = window.VelkinHolidays;
      const halloween = new Date(2026, 9, 30, 12);
      const id = (h) => (h ? h.id : null);
      const before = id(H.pick(halloween));
      const named = ['halloween', 'viewer', 'none', 'nosuch', 'starwars', 'oktoberfest', 'spaceday', 'autumnfest'].map((o) => id(H.pick(halloween, o)));
      document.cookie = 'velkin-holidays=off; path=/';
      const off = [id(H.pick(halloween)), id(H.pick(halloween, 'halloween'))];
      document.cookie = 'velkin-holidays=on; path=/';
      const byId = Object.fromEntries(H.list.map((h) => [h.id, h]));
      return {
        before, named, off, count: H.list.length, ids: new Set(H.list.map((h) => h.id)).size,
        words: [byId.spaceday.greeting, byId.autumnfest.greeting],
        viewer: H.viewer(),
      };
    });
    assert.equal(got.before, 'halloween');
    assert.deepEqual(got.named, ['halloween', null, null, null, null, null, 'spaceday', 'autumnfest']);
    assert.deepEqual(got.off, [null, 'halloween']);
    assert.equal(got.count, 50);
    assert.equal(got.ids, 50);
    assert.deepEqual(got.words, ['Happy Space Day', "O'zapft is!"]);
    assert.equal(got.viewer, false);
  });

  test('particles cycle the drifting characters within their ranges', async () => {
    const page = await plainPage();
    const got = await page.evaluate(() => {
      const H = window.VelkinHolidays;
      const h = H.list.find((x) => x.id === 'christmas');
      const bits = H.particles(h, 30);
      return {
        n: [H.particles(h).length, bits.length],
        chars: bits.slice(0, 5).map((b) => b.char),
        bad: bits.filter((b) => !(Number.isInteger(b.left) && b.left >= 0 && b.left <= 96
          && Number.isInteger(b.size) && b.size >= 14 && b.size <= 30
          && b.delay <= 0 && b.delay >= -9 && b.duration >= 6 && b.duration <= 12
          && /^\d+(\.\d{1,2})?$/.test(String(b.duration)) && /^-?\d+(\.\d{1,2})?$/.test(String(b.delay)))),
      };
    });
    assert.deepEqual(got.n, [22, 30]);
    assert.deepEqual(got.chars, ['❄️', '❄️', '✨', '⭐', '❄️']);
    assert.deepEqual(got.bad, []);
  });
});

describe('drawings', () => {
  test('every drawing a holiday wears is well-formed SVG; dress chooses from the list', async () => {
    const page = await plainPage();
    const got = await page.evaluate(() => {
      const A = window.VelkinHolidayArt;
      const ids = new Set(window.VelkinHolidays.list.map((h) => h.id));
      const names = Object.keys(A.art);
      const broken = names.filter((n) => {
        const doc = new DOMParser().parseFromString(A.svg(n), 'image/svg+xml');
        return doc.querySelector('parsererror') || doc.documentElement.getAttribute('viewBox') !== '0 0 192 192';
      });
      const worn = Object.values(A.wears).flat();
      const halloween = window.VelkinHolidays.list.find((h) => h.id === 'halloween');
      const dressed = new Set(Array.from({ length: 60 }, () => A.dress(halloween)));
      return {
        count: names.length, broken,
        missing: worn.filter((n) => !A.art[n]),
        unknownHolidays: Object.keys(A.wears).filter((id) => !ids.has(id)),
        dressed: [...dressed].sort(),
        none: [A.svg('nosuch'), A.svg('toString'), A.dress(window.VelkinHolidays.list.find((h) => h.id === 'spaceday'))],
      };
    });
    assert.equal(got.count, 32);
    assert.deepEqual(got.broken, []);
    assert.deepEqual(got.missing, []);
    assert.deepEqual(got.unknownHolidays, []);
    assert.deepEqual(got.dressed, ['cat', 'horns', 'mask', 'witch']);
    assert.deepEqual(got.none, ['', '', '']);
  });
});

describe('launch screen', () => {
  const splash = async (page) => page.evaluate(() => {
    const boot = document.getElementById('boot');
    const logo = boot.querySelector('[data-holiday]');
    return {
      id: logo ? logo.dataset.holiday : null,
      greeting: boot.querySelector('[data-holiday-greeting]').textContent.trim(),
      art: boot.querySelector('[data-holiday-art] svg')?.dataset.art || null,
      bits: boot.querySelectorAll('[data-holiday-bits] .holiday-bit').length,
    };
  });

  test('on a holiday the logo wears its drawing and greeting; particles only without reduced motion', async () => {
    const still = await openAt('/', '2026-10-30T10:00:00Z');
    const moving = await openAt('/', '2026-10-30T10:00:00Z', { contextOptions: { reducedMotion: 'no-preference' } });
    try {
      for (const [opened, bits] of [[still, 0], [moving, 22]]) {
        const got = await splash(opened.page);
        assert.equal(got.id, 'halloween');
        assert.equal(got.greeting, 'Happy Halloween');
        assert.ok(['witch', 'mask', 'horns', 'cat'].includes(got.art), got.art);
        assert.equal(got.bits, bits);
        assert.deepEqual(opened.problems, []);
      }
    } finally {
      await still.context.close();
      await moving.context.close();
    }
  });

  test('no holiday: an ordinary day, "?holiday=none", an unknown id, the cookie off', async () => {
    const cases = [
      ['/', '2026-01-03T10:00:00Z', null, null],
      ['/?holiday=none', '2026-10-30T10:00:00Z', null, null],
      ['/?holiday=nosuch', '2026-10-30T10:00:00Z', null, null],
      ['/', '2026-10-30T10:00:00Z', 'off', null],
      ['/?holiday=halloween', '2026-01-03T10:00:00Z', 'off', 'halloween'],
      ['/?holiday=spaceday', '2026-01-03T10:00:00Z', null, 'spaceday'],
    ];
    for (const [path, iso, cookie, want] of cases) {
      const opened = await openAt(path, iso, { cookie });
      try {
        const got = await splash(opened.page);
        assert.equal(got.id, want, `${path} on ${iso} with cookie ${cookie}`);
        if (want === 'halloween') assert.ok(['witch', 'mask', 'horns', 'cat'].includes(got.art), got.art);
        if (want === 'spaceday') {
          assert.equal(got.art, null);
          assert.equal(await opened.page.locator('#boot [data-holiday-badge]').textContent(), '🚀');
        }
        const viewer = await opened.page.locator('[data-partial="holiday-viewer"]').isVisible();
        assert.equal(viewer, false);
      } finally {
        await opened.context.close();
      }
    }
  });
});

// Fonts and pictures loaded and two frames painted since: the page as it stands, not half-way
// through the theme or the splash being applied.
const drawn = (page) => page.evaluate(async () => {
  await document.fonts.ready;
  for (let i = 0; i < 200 && ![...document.images].every((img) => img.complete); i++) await new Promise((r) => setTimeout(r, 20));
  for (let i = 0; i < 2; i++) await new Promise((r) => requestAnimationFrame(r));
});

describe('for a person to review', () => {
  for (const [name, iso] of [['halloween', '2026-10-30T10:00:00Z'], ['christmas', '2026-12-22T10:00:00Z']]) {
    test(`the launch screen on ${name}`, async () => {
      const { page, context } = await openAt('/', iso);
      try {
        await waitSettled(page);
        // brought back once the page is up, so that the picture does not race its closing
        await page.evaluate(() => { const d = window.Alpine.$data(document.body); d.splash = true; d.syncSplashClass(); });
        const boot = page.locator('#boot');
        await boot.waitFor();
        await drawn(page);
        await matchesReference(page, await page.screenshot({ animations: 'disabled' }), `launch-${name}`);
      } finally {
        await context.close();
      }
    });
  }

  test('all the drawings on the icon', async () => {
    const { page, context } = await openAt('/', '2026-01-03T10:00:00Z');
    try {
      await waitSettled(page);
      await page.evaluate(() => {
        const A = window.VelkinHolidayArt;
        const sheet = document.createElement('div');
        sheet.id = 'drawings';
        sheet.style.cssText = 'position:fixed;inset:0;z-index:999;background:#fff;display:grid;grid-template-columns:repeat(8,150px);gap:8px;padding:8px;font:12px sans-serif';
        for (const name of Object.keys(A.art)) {
          const cell = document.createElement('div');
          cell.style.cssText = 'position:relative;width:120px;height:140px;padding-top:20px';
          cell.innerHTML = `<img src="/icons/icon-192.png" alt="" style="width:120px;height:120px;border-radius:24px">` +
            `<div style="position:absolute;left:0;top:20px;width:120px;height:120px">${A.svg(name)}</div>` +
            `<div style="position:absolute;top:0;right:0">${name}</div>`;
          sheet.appendChild(cell);
        }
        document.body.appendChild(sheet);
      });
      await page.waitForFunction(() => [...document.querySelectorAll('#drawings img')].every((i) => i.complete));
      await matchesReference(page, await page.locator('#drawings').screenshot(), 'holiday-drawings');
    } finally {
      await context.close();
    }
  });
});

describe('viewer', () => {
  test('tiles in the order they come round, picking, another look, closing', async () => {
    const { page, context, problems } = await openAt('/?holiday=viewer', '2026-10-01T10:00:00Z');
    try {
      const viewer = page.locator('[data-partial="holiday-viewer"]');
      await viewer.waitFor();
      assert.equal(await viewer.getByRole('heading').textContent(), 'Holiday logos');
      const tiles = viewer.locator('[data-holiday-tile]');
      assert.equal(await tiles.count(), 50);
      const order = await tiles.evaluateAll((els) => els.map((e) => [e.dataset.holidayTile, e.querySelector('[data-when]').textContent]));
      // the autumn festival is on today; leap day is not in the next year
      assert.deepEqual(order.slice(0, 3), [['autumnfest', 'Oct 1 – Oct 4'], ['canadianthanksgiving', 'Oct 12'], ['halloween', 'Oct 29 – Oct 31']]);
      assert.deepEqual(order.at(-1), ['leapday', 'not in the next year']);
      assert.match(await viewer.locator('p').first().textContent(), /^50 holidays, in the order they come round\. Click one to see it on the launch screen\.$/);

      const stage = viewer.locator('[data-viewer-stage]');
      const shown = () => page.evaluate(() => {
        const d = window.Alpine.$data(document.body);
        return { id: d.viewerSel.id, dress: d.viewerDress, bits: d.viewerBits.length };
      });
      let now = await shown();
      assert.equal(now.id, 'halloween');
      assert.equal(now.bits, 30);
      assert.equal(await stage.locator('[data-viewer-greeting]').textContent(), 'Happy Halloween');
      assert.equal(await viewer.locator('[data-holiday-tile="halloween"]').getAttribute('aria-pressed'), 'true');

      // the shown holiday's tile again keeps its drawing; another look draws anew (it may repeat)
      const dress = now.dress;
      for (let i = 0; i < 5; i++) await viewer.locator('[data-holiday-tile="halloween"]').click();
      assert.equal((await shown()).dress, dress);
      const looks = new Set();
      for (let i = 0; i < 12; i++) {
        await stage.getByRole('button', { name: 'Another look' }).click();
        looks.add((await shown()).dress);
      }
      assert.ok(looks.size > 1, [...looks].join());

      await viewer.locator('[data-holiday-tile="spaceday"]').click();
      now = await shown();
      assert.deepEqual([now.id, now.dress, now.bits], ['spaceday', '', 30]);
      assert.equal(await stage.locator('[data-viewer-greeting]').textContent(), 'Happy Space Day');
      // without a second drawing there is no other look to ask for
      await stage.getByRole('button', { name: 'Another look' }).waitFor({ state: 'hidden' });
      assert.equal(await viewer.locator('[data-holiday-tile="halloween"]').getAttribute('aria-pressed'), 'false');

      await viewer.getByRole('button', { name: 'Close' }).click();
      await viewer.waitFor({ state: 'hidden' });
      assert.deepEqual(problems, []);
    } finally {
      await context.close();
    }
  });

  test('after 2032 Holi is not in the next year', async () => {
    const { page, context } = await openAt('/?holiday=viewer', '2032-06-01T10:00:00Z');
    try {
      const tile = page.locator('[data-holiday-tile="holi"] [data-when]');
      assert.equal(await tile.textContent(), 'not in the next year');
    } finally {
      await context.close();
    }
  });

  for (const scheme of ['light', 'dark']) {
    test(`the viewer as a person sees it, ${scheme}`, async () => {
      const { page, context } = await openAt('/?holiday=viewer', '2026-10-01T10:00:00Z', { contextOptions: { colorScheme: scheme } });
      try {
        const viewer = page.locator('[data-partial="holiday-viewer"]');
        await viewer.waitFor();
        // the page's scripts can still be starting when the load has gone quiet on a slow machine
        await page.waitForFunction(() => window.Alpine?.$data(document.body)?.settings);
        await page.evaluate((s) => { window.Alpine.$data(document.body).settings.theme = s; }, scheme);
        await drawn(page);
        const picture = await page.screenshot({ fullPage: false, animations: 'disabled' });
        await matchesReference(page, picture, `holiday-viewer-${scheme}`);
      } finally {
        await context.close();
      }
    });
  }
});
