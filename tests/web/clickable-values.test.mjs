// Clickable values against `velkin-server -demo` with the router output, lookups and the ticket
// line switched on: the recognisers in the real page, the decorator list, values in plain text,
// Markdown and code boxes, and the value menu with its lookup box, actions, run box and Copy.
// The lookup, action and add-on routes are stood in by the test with the answers the engine
// gives (title, facts, description, site; ok, output, ms).
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, test } from 'node:test';

import { waitReady } from './lib/browser.mjs';
import { matchesReference } from './lib/reference.mjs';
import { browserSuite, data } from './lib/suite.mjs';

const shots = process.env.VELKIN_SHOTS || join(tmpdir(), 'velkin-shots');
mkdirSync(shots, { recursive: true });

const web = browserSuite({ args: ['-demo'], env: { DEMO_NODIGEST: '1', DEMO_ROUTER: '1', DEMO_LOOKUPS: '1', DEMO_TICKET: '1' } });
const ALICE = 'alice@acme.example';
const ALL_KINDS = ['ipv4', 'ipv4prefix', 'ipv6', 'ipv6prefix', 'asn', 'mac', 'domain', 'cve', 'rfc'];

// Stands in for the routes the menu calls. `answers[path]` is a function of the body giving
// {status, json} or a promise of it; every call is recorded.
async function standIn(page) {
  const st = { calls: [], answers: {} };
  for (const path of ['/api/lookup', '/api/actions/run', '/api/addons/run']) {
    await page.route((u) => u.pathname === path, async (route) => {
      const body = route.request().postDataJSON();
      st.calls.push({ path, body });
      const a = st.answers[path] ? await st.answers[path](body) : { status: 400, json: { error: 'not stood in' } };
      return route.fulfill({ status: a.status || 200, json: a.json });
    });
  }
  return st;
}

async function chatPage() {
  let st;
  const { page, context, problems } = await web.open('/', { prepare: async (p) => { st = await standIn(p); } });
  await waitReady(page);
  await data(page, (d, jid) => d.select('work', jid), ALICE);
  await page.locator('[data-dev]').first().waitFor();
  return { page, context, problems, st };
}

// Until the value menu has stood still for three frames with no transition running (a loaded
// machine can take longer than a fixed wait to place and fill it).
const settle = (page) => page.evaluate(async () => {
  const frame = () => new Promise((r) => requestAnimationFrame(r));
  const place = () => {
    const el = document.querySelector('[data-value-menu]');
    const box = el ? el.getBoundingClientRect() : null;
    return box ? [box.x, box.y, box.width, box.height].join() + '|' + el.innerHTML.length : '';
  };
  await document.fonts.ready;
  let last = place();
  let still = 0;
  for (let i = 0; i < 300 && still < 3; i++) {
    await frame();
    const now = place();
    const moving = document.getAnimations().some((a) => a.playState === 'running');
    still = now === last && !moving ? still + 1 : 0;
    last = now;
  }
});
const menu = (page) => page.locator('[data-value-menu]');

describe('the recognisers in the real page', () => {
  test('validators, templates and the text walk', async () => {
    const { page, context, problems } = await chatPage();
    const got = await page.evaluate(() => {
      const C = window.Clickable;
      const { v4, v4prefix, v6 } = C.validators;
      return {
        v4: ['10.1.2.3', '10.1.2.300', '255.255.255.255', '1.2.3', '01.2.3.4', '1..2.3'].map(v4),
        v4prefix: ['10.0.0.0/8', '10.0.0.0/33', '10.0.0.0/', '10.0.0.300/8', '10.0.0.0/8/8'].map(v4prefix),
        v6: ['2001:db8::1', '1:2:3:4:5:6:7', '1:2:3:4:5:6:7:8', '2001:db8:::1', '1::2::3', '::', '::1/128', '::1/129', 'fe80::g', '1:2:3:4:5:6:7:8:9'].map(v6),
        fill: [
          C.fillUrl('https://x.test/{raw}', '2001:db8::/32'),
          C.fillUrl('https://x.test/{raw}', 'a b?c'),
          C.fillUrl('https://x.test/AS{num}', 'AS46886'),
          C.fillUrl('https://x.test/rfc{num}', 'RFC 7432'),
          C.fillUrl('https://x.test/?q={value}', 'a&b c'),
          C.fillUrl('https://x.test/{raw}/{value}', '{num}'),
        ],
        map: C.mapText('x<a href="y">x</a><b>x</b><svg><path/>x</svg><br/>x<BUTTON>x</button>x', (t) => t.toUpperCase()),
        presets: C.PRESETS.map((p) => p.id),
        https: C.PRESETS.every((p) => p.actions.every((a) => a.url.startsWith('https://'))),
      };
    });
    assert.deepEqual(got.v4, [true, false, true, false, true, false]);
    assert.deepEqual(got.v4prefix, [true, false, false, false, false]);
    assert.deepEqual(got.v6, [true, false, true, false, false, false, true, false, false, false]);
    assert.deepEqual(got.fill, ['https://x.test/2001:db8::/32', 'https://x.test/a%20b%3Fc', 'https://x.test/AS46886',
      'https://x.test/rfc7432', 'https://x.test/?q=a%26b%20c', 'https://x.test/%7Bnum%7D/%7Bnum%7D']);
    assert.equal(got.map, 'X<a href="y">x</a><b>X</b><svg><path/>x</svg><br/>X<BUTTON>x</button>X');
    assert.deepEqual(got.presets, ALL_KINDS);
    assert.equal(got.https, true);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('each kind finds its values and nothing else', async () => {
    const { page, context, problems } = await chatPage();
    const rows = [
      // text, [decorator key, value] of every button
      ['host 10.1.2.3 up', [['p:ipv4', '10.1.2.3']]],
      ['10.1.2.300 and 10.1.2.3.4', []],
      ['route 10.0.0.0/8 via x', [['p:ipv4prefix', '10.0.0.0/8']]],
      ['next hop 2001:db8::1 ok', [['p:ipv6', '2001:db8::1']]],
      ['seven 1:2:3:4:5:6:7 groups', []],
      ['net 2001:db8:100::/64 here', [['p:ipv6prefix', '2001:db8:100::/64']]],
      ['peer as65000 down', [['p:asn', 'as65000']]],
      ['mac 00:11:22:33:44:55 and 0011.2233.4455', [['p:mac', '00:11:22:33:44:55'], ['p:mac', '0011.2233.4455']]],
      ['see core1.fra1.example.net now', [['p:domain', 'core1.fra1.example.net']]],
      ['mail bob@acme.com', []],
      ['CVE-2024-3094 and RFC 7432', [['p:cve', 'CVE-2024-3094'], ['p:rfc', 'RFC 7432']]],
      ['the address https://10.1.2.3/x is a link', []],
    ];
    const got = await page.evaluate(([rows, kinds]) => {
      const d = window.Alpine.$data(document.body);
      d.settings = { ...d.settings, detectors: kinds };
      return rows.map(([text]) => {
        const box = document.createElement('div');
        box.innerHTML = d.body(text);
        return [...box.querySelectorAll('[data-dev]')].map((b) => [b.dataset.dev, b.dataset.val]);
      });
    }, [rows, ALL_KINDS]);
    rows.forEach(([text, want], i) => assert.deepEqual(got[i], want, text));
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('overlaps go to the earlier, longer match; attributes are escaped', async () => {
    const { page, context } = await chatPage();
    const got = await page.evaluate(() => {
      const C = window.Clickable;
      const dec = (key, re) => ({ key, kind: 'dev', re: new RegExp(re, 'gi') });
      return {
        longer: C.decorate('x ABC-123 y', [dec('short', 'ABC'), dec('long', 'ABC-\\d+')]),
        earlier: C.decorate('abcdef', [dec('late', 'cdef'), dec('early', 'abcd')]),
        quoted: C.decorate('say &quot;x&lt;y', [dec('k"<', '&quot;x&lt;y')]),
        link: C.decorate('T-1', [{ key: 't:a', kind: 'link', name: 'A"b', re: /T-(\d)/gi, href: (v) => 'https://t.test/?a="' + v + '<' }]),
        none: C.decorate('<b>AS1</b>', []),
      };
    });
    assert.equal(got.longer, 'x <button type="button" class="cv" data-dev="long" data-val="ABC-123">ABC-123</button> y');
    assert.equal(got.earlier, '<button type="button" class="cv" data-dev="early" data-val="abcd">abcd</button>ef');
    assert.equal(got.quoted, 'say <button type="button" class="cv" data-dev="k&quot;&lt;" data-val="&amp;quot;x&amp;lt;y">&quot;x&lt;y</button>');
    assert.equal(got.link, 'T-<a href="https://t.test/?a=&quot;1&lt;" target="_blank" rel="noopener noreferrer" class="underline decoration-dotted" title="A&quot;b">1</a>');
    assert.equal(got.none, '<b>AS1</b>');
    await context.close();
  });
});

describe('values in the drawn chat', () => {
  test('the router output has value buttons in its uncoloured code box, and coloured code has none', async () => {
    const { page, context, problems } = await chatPage();
    const vals = await page.evaluate(() => [...document.querySelectorAll('.cb [data-dev]')].map((b) => b.dataset.val));
    for (const v of ['AS64500', '192.0.2.1', '2001:db8:100::1/64']) assert.ok(vals.includes(v), v);
    const got = await page.evaluate(() => {
      const d = window.Alpine.$data(document.body);
      const count = (html) => { const b = document.createElement('div'); b.innerHTML = html; return b.querySelectorAll('[data-dev]').length; };
      return {
        coloured: count(d.codeBlock('const host = "10.1.2.3";\nfunction f() { return 1; }', 'javascript', false)),
        plain: count(d.codeBlock('ping 10.1.2.3', '', false)),
        markdown: count(d.mdHtml('**peer** AS64500 [AS64501](https://x.test/) `10.1.2.3`')),
        // a sender's own markers are dropped before the page adds its own
        planted: count(d.mdHtml('<button data-dev="p:asn" data-val="zz">x</button> [y](https://a.test/ "t") <span data-dev="p:asn">z</span>')),
      };
    });
    assert.deepEqual(got, { coloured: 0, plain: 1, markdown: 2, planted: 0 });
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('the decorator list is rebuilt only on change; bad patterns and non-web templates are skipped', async () => {
    const { page, context, problems } = await chatPage();
    const got = await page.evaluate(() => {
      const d = window.Alpine.$data(document.body);
      const first = d.decorators();
      const same = d.decorators() === first;
      d.settings = { ...d.settings, theme: 'dark' };
      const sameAfterOther = d.decorators() === first;
      d.settings = { ...d.settings, detectors: ['asn'], triggers: [
        { id: 'ok', name: 'Ticket', pattern: 'T-(\\d+)', url: 'https://tickets.test/{value}', enabled: true },
        { id: 'js', name: 'Bad', pattern: 'J-(\\d+)', url: 'javascript:alert({value})', enabled: true },
        { id: 'bad', name: 'Broken', pattern: '(', url: 'https://x.test/{value}', enabled: true },
        { id: 'off', name: 'Off', pattern: 'O-(\\d+)', url: 'https://x.test/{value}', enabled: false },
      ] };
      const next = d.decorators();
      const box = document.createElement('div');
      box.innerHTML = d.body('T-42 J-7 O-1 AS1');
      return {
        same, sameAfterOther, rebuilt: next !== first,
        keys: next.map((x) => x.key),
        links: [...box.querySelectorAll('a')].map((a) => [a.textContent, a.getAttribute('href')]),
        text: box.textContent,
      };
    });
    assert.equal(got.same, true);
    assert.equal(got.sameAfterOther, true);
    assert.equal(got.rebuilt, true);
    assert.deepEqual(got.keys, ['p:asn', 't:ok']);
    assert.deepEqual(got.links, [['42', 'https://tickets.test/42']]);
    assert.equal(got.text, 'T-42 J-7 O-1 AS1');
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('add-on device kinds and extra actions join the kinds in force', async () => {
    const { page, context } = await chatPage();
    const got = await page.evaluate(() => {
      const d = window.Alpine.$data(document.body);
      d.addons = [{ file: 'net.json', name: 'Net', devices: [{ name: 'switch', pattern: '\\b(sw\\d+)\\b', actions: [{ label: 'Ports', ref: 'net.json|switch|Ports' }] }],
        actions: [{ label: 'Graph', url: 'https://graphs.test/{value}', on: ['asn', 'switch'] }] }];
      d.settings = { ...d.settings, detectors: ['asn'], actions: [{ id: 'a1', label: 'Ping', on: ['switch'], type: 'script', script: 'ping' },
        { id: 'a2', label: 'Say', on: ['asn'], type: 'command', command: 'status {value}', to: '' }] };
      return d.deviceKinds().map((k) => [k.key, k.name, k.actions.map((a) => a.label)]);
    });
    assert.deepEqual(got, [
      ['p:asn', 'AS number', ['BGP toolkit (bgp.he.net)', 'PeeringDB', 'Graph', 'Say']],
      ['a:0', 'switch', ['Ports', 'Graph', 'Ping']],
    ]);
    await context.close();
  });
});

describe('the value menu', () => {
  test('a lookup box fills with the answer; without lookups there is none; Copy copies and closes', async () => {
    const { page, context, problems, st } = await chatPage();
    await context.grantPermissions(['clipboard-read', 'clipboard-write']);
    st.answers['/api/lookup'] = () => ({ json: { title: 'AS64500 · Example Transit', facts: ['Documentation', 'RIPE NCC'], description: 'A number set aside for examples.', site: 'RIPEstat' } });
    await page.locator('[data-dev="p:asn"]').first().click();
    const box = menu(page).locator('[data-value-lookup]');
    await box.getByText('AS64500 · Example Transit').waitFor();
    assert.deepEqual(st.calls.map((c) => c.body), [{ kind: 'asn', value: 'AS64500' }]);
    assert.deepEqual(await box.locator('[data-value-fact]').allTextContents(), ['Documentation', 'RIPE NCC']);
    assert.equal(await box.getByText('Source: RIPEstat').count(), 1);
    const links = await menu(page).locator('[data-value-action="link"]').evaluateAll((as) => as.map((a) => [a.textContent, a.href, a.rel]));
    assert.deepEqual(links, [['BGP toolkit (bgp.he.net)', 'https://bgp.he.net/AS64500', 'noopener noreferrer'], ['PeeringDB', 'https://www.peeringdb.com/asn/64500', 'noopener noreferrer']]);
    await settle(page);
    await page.screenshot({ path: join(shots, 'value-menu-light.png') });
    await matchesReference(page, await menu(page).screenshot(), 'value-menu-light');
    await data(page, (d) => { d.dark = true; document.documentElement.classList.add('dark'); });
    await settle(page);
    await matchesReference(page, await menu(page).screenshot(), 'value-menu-dark');
    await data(page, (d) => { d.dark = false; document.documentElement.classList.remove('dark'); });

    await menu(page).locator('[data-value-copy]').click();
    assert.equal(await menu(page).count(), 0);
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'AS64500');

    // lookups off: no box and no request; the failed lookup removes the box
    await data(page, (d) => { d.settings = { ...d.settings, lookups: false }; });
    await page.locator('[data-dev="p:ipv4"]').first().click();
    await menu(page).waitFor();
    assert.equal(await menu(page).locator('[data-value-lookup]').count(), 0);
    assert.equal(st.calls.length, 1);
    await page.keyboard.press('Escape');
    assert.equal(await menu(page).count(), 0);
    await data(page, (d) => { d.settings = { ...d.settings, lookups: true }; });
    st.answers['/api/lookup'] = () => ({ status: 400, json: { error: 'looking that up failed' } });
    await page.locator('[data-dev="p:ipv4"]').first().click();
    await page.waitForFunction(() => { const d = window.Alpine.$data(document.body); return d.devMenu && d.devMenu.sum === null; });
    assert.equal(await menu(page).locator('[data-value-lookup]').count(), 0);
    assert.deepEqual(st.calls.at(-1).body, { kind: 'ip', value: '192.0.2.1' });
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('a late lookup answer never fills a newer menu', async () => {
    const { page, context, st } = await chatPage();
    let release;
    const held = new Promise((r) => { release = r; });
    st.answers['/api/lookup'] = async (body) => {
      if (body.kind === 'asn') { await held; return { json: { title: 'late AS answer', facts: [] } }; }
      return { json: { title: 'address answer', facts: [] } };
    };
    await page.locator('[data-dev="p:asn"]').first().click();
    await menu(page).getByText('Looking it up…').waitFor();
    await page.locator('[data-dev="p:ipv4"]').first().click();
    await menu(page).getByText('address answer').waitFor();
    release();
        await page.waitForTimeout(200);
    assert.equal(await menu(page).getByText('late AS answer').count(), 0);
    assert.equal(await menu(page).locator('[data-value-menu-value]').textContent(), '192.0.2.1');
    await context.close();
  });

  test('programs run with their output and time; a failure and a request error read as failed', async () => {
    const { page, context, st } = await chatPage();
    await data(page, (d) => {
      d.settings = { ...d.settings, lookups: false, actions: [{ id: 'ping', label: 'Ping from here', on: ['ipv4'], type: 'script', script: 'ping', args: [] }] };
    });
    let release;
    const held = new Promise((r) => { release = r; });
    st.answers['/api/actions/run'] = async () => { await held; return { json: { ok: true, output: '3 packets, 0% loss', ms: 2017 } }; };
    await page.locator('[data-dev="p:ipv4"]').first().click();
    const run = menu(page).locator('[data-value-action="run"]');
    await run.click();
    await menu(page).getByText('Running Ping from here…').waitFor();
    assert.equal(await run.isDisabled(), true, 'no second run while one runs');
    release();
    await menu(page).getByText('Ping from here · 2017 ms').waitFor();
    assert.equal(await menu(page).locator('[data-value-run-output]').textContent(), '3 packets, 0% loss');
    assert.deepEqual(st.calls.at(-1), { path: '/api/actions/run', body: { id: 'ping', value: '192.0.2.1', kind: 'ipv4' } });

    const cases = [
      [{ json: { ok: true, output: '', ms: 5 } }, 'Ping from here · 5 ms', '(no output)'],
      [{ json: { ok: false, output: '', ms: 9 } }, 'Ping from here failed', 'It failed'],
      [{ status: 400, json: { error: 'ping isn\'t in the scripts folder (/tmp/s)' } }, 'Ping from here failed', 'ping isn\'t in the scripts folder (/tmp/s)'],
    ];
    for (const [answer, head, output] of cases) {
      st.answers['/api/actions/run'] = () => answer;
      await run.click();
      await page.waitForFunction((h) => document.querySelector('[data-value-run-head]')?.textContent === h, head);
      assert.equal(await menu(page).locator('[data-value-run-output]').textContent(), output, head);
    }
    assert.equal(await menu(page).locator('[data-value-run-output]').evaluate((e) => e.classList.contains('text-rose-600')), true);
    await context.close();
  });

  test('add-on programs go by their reference; a command with a recipient lands in that chat', async () => {
    const { page, context, st } = await chatPage();
    await data(page, (d) => {
      d.addons = [{ file: 'net.json', name: 'Net', devices: [], actions: [{ label: 'Ports', ref: 'net.json|asn|Ports', on: ['asn'] }] }];
      d.settings = { ...d.settings, lookups: false, actions: [{ id: 'c1', label: 'Ask the bot', on: ['asn'], type: 'command', command: 'whois {value} now', to: 'carol@acme.example' }] };
    });
    st.answers['/api/addons/run'] = () => ({ json: { ok: true, output: 'ports up', ms: 12 } });
    await page.locator('[data-dev="p:asn"]').first().click();
    await menu(page).locator('[data-value-action="run"]').click();
    await menu(page).getByText('Ports · 12 ms').waitFor();
    assert.deepEqual(st.calls.at(-1), { path: '/api/addons/run', body: { ref: 'net.json|asn|Ports', value: 'AS64500' } });

    // the chat's state reaches the page after the chat is selected, as the engine's event can on
    // a busy machine: the message box is drawn only then, and the focus waits for it
    const carol = await data(page, (d) => { const c = d.rt.work.convs['carol@acme.example']; delete d.rt.work.convs['carol@acme.example']; return JSON.parse(JSON.stringify(c || { ...d.cur(), jid: 'carol@acme.example', msgs: [] })); });
    await page.route('**/api/chat/open', (route) => route.fulfill({ json: {} }));
    await menu(page).locator('[data-value-action="command"]').click();
    assert.equal(await menu(page).count(), 0);
    await page.waitForTimeout(300);
    await data(page, (d, c) => { d.rt.work.convs['carol@acme.example'] = c; }, carol);
    await page.waitForFunction(() => { const d = window.Alpine.$data(document.body); return d.active.jid === 'carol@acme.example' && d.draftText() === 'whois AS64500 now'; });
    await page.waitForFunction(() => document.activeElement && document.activeElement.matches('[data-composer] textarea'));
    await data(page, (d, jid) => d.select('work', jid), ALICE);
    assert.equal(await data(page, (d) => d.draftText()), '');
    await context.close();
  });

  test('link actions whose template is not a web address stay out of the menu', async () => {
    const { page, context } = await chatPage();
    await data(page, (d) => {
      d.addons = [{ file: 'x.json', name: 'X', devices: [], actions: [{ label: 'Addon script link', url: 'javascript:alert("{value}")', on: ['asn'] }] }];
      d.settings = { ...d.settings, lookups: false, actions: [
        { id: 'l1', label: 'Local file', on: ['asn'], type: 'link', url: 'file:///etc/{value}' },
        { id: 'l2', label: 'Graphs', on: ['asn'], type: 'link', url: 'https://graphs.acme.test/as/{value}?q="<' }] };
    });
    await page.locator('[data-dev="p:asn"]').first().click();
    const links = await menu(page).locator('[data-value-action="link"]').evaluateAll((as) => as.map((a) => [a.textContent, a.getAttribute('href')]));
    assert.deepEqual(links.slice(2), [['Graphs', 'https://graphs.acme.test/as/AS64500?q="<']]);
    await context.close();
  });

  test('the menu stays inside the window', async () => {
    const { page, context } = await chatPage();
    await data(page, (d) => { d.settings = { ...d.settings, lookups: true }; });
    const pos = await page.evaluate(() => {
      const d = window.Alpine.$data(document.body);
      const b = document.createElement('button');
      b.dataset.dev = 'p:asn';
      b.dataset.val = 'AS1';
      b.style.cssText = `position:fixed;left:${innerWidth - 20}px;top:${innerHeight - 10}px;width:10px;height:5px`;
      document.body.append(b);
      d.devClick(b);
      const p = d.devMenu.pos;
      b.remove();
      return { p, w: innerWidth, h: innerHeight, n: d.devMenu.actions.length };
    });
    assert.equal(pos.p.left, pos.w - 300);
    assert.equal(pos.p.top, pos.h - 120 - 34 * pos.n - 130);
    await context.close();
  });
});

describe('add-on summaries', () => {
  const ADDON = { file: 'tickets.json', name: 'Tickets', devices: [], actions: [], triggers: [
    { id: 'tickets.json:t', name: 'Ticket', pattern: 'ticket number is (\\d+)', url: 'https://tickets.acme.test/{value}', enabled: true, hasSummary: true },
    { id: 'tickets.json:bad', name: 'Bad', pattern: '(', url: '', enabled: true, hasSummary: true },
  ] };

  test('a card under a message and above the draft, asked once per value; none where it does not belong', async () => {
    const { page, context, problems } = await chatPage();
    const asked = [];
    let answer = (v) => ({ json: { title: 'Printer on floor ' + v.slice(-1) + ' jams', facts: ['Open', 'P2'], site: 'Tickets', url: v === '1111111' ? 'javascript:alert(1)' : 'https://tickets.acme.test/view/' + v } });
    await page.route((u) => u.pathname === '/api/trigger/summary', (route) => {
      const body = route.request().postDataJSON();
      asked.push(body);
      const a = answer(body.value);
      return route.fulfill({ status: a.status || 200, json: a.json });
    });
    await data(page, (d, addon) => { d.addons = [addon]; }, ADDON);
    const card = page.locator('.mrow [data-summary-card]');
    await card.waitFor();
    assert.equal(await card.locator('[data-summary-title]').textContent(), 'Printer on floor 8 jams');
    assert.equal(await card.locator('[data-summary-title]').getAttribute('href'), 'https://tickets.acme.test/view/7265998');
    assert.deepEqual(asked, [{ id: 'tickets.json:t', value: '7265998' }]);

    const rows = await page.evaluate(async () => {
      const d = window.Alpine.$data(document.body);
      const now = new Date().toISOString();
      const old = new Date(Date.now() - 8 * 86400e3).toISOString();
      const base = { uid: 'x1', from: 'alice', body: 'the ticket number is 7265998', ts: now };
      const cases = {
        plain: base, retracted: { ...base, deleted: true }, system: { ...base, system: true }, ai: { ...base, ai: true },
        old: { ...base, ts: old }, fenced: { ...base, body: 'the ticket number is 7265998\n```\nx\n```' },
        automated: { ...base, device: 'sw1' }, command: { ...base, body: '/me the ticket number is 7265998' },
      };
      const out = {};
      for (const [k, m] of Object.entries(cases)) out[k] = !!d.sumOf(m, d.cur());
      d.sumHide(base);
      out.hidden = !!d.sumOf(base, d.cur());
      return out;
    });
    assert.deepEqual(rows, { plain: true, retracted: false, system: false, ai: false, old: false, fenced: false, automated: false, command: false, hidden: false });

    // the draft: a link that isn't a web address gives way to the builder's template
    await data(page, (d) => d.setDraft('about the ticket number is 1111111'));
    const draft = page.locator('[data-draft-summary] [data-summary-title]');
    await draft.waitFor();
    assert.equal(await draft.getAttribute('href'), 'https://tickets.acme.test/1111111');
    // a failed summary shows nothing and is not asked again
    answer = () => ({ status: 400, json: { error: "couldn't reach the summary service" } });
    await data(page, (d) => d.setDraft('and the ticket number is 2222222'));
    await page.waitForFunction(() => Object.values(window.Alpine.$data(document.body).sumState).some((s) => s.s === 'err'));
    await data(page, (d) => d.setDraft('again the ticket number is 2222222'));
    await settle(page);
    assert.equal(await page.locator('[data-draft-summary]').count(), 0);
    assert.deepEqual(asked.map((a) => a.value), ['7265998', '1111111', '2222222']);
    await data(page, (d) => d.setDraft('/me the ticket number is 3333333'));
    await settle(page);
    assert.equal(asked.length, 3);
    assert.deepEqual(problems, []);
    await context.close();
  });
});
