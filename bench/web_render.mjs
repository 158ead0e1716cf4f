// How long the page takes to draw a long chat, measured in headless chromium against the real
// engine (velkin-server -demo): opening a chat of 2,000 messages (the first window, 60 units),
// widening the window by 100 as scrolling up does, drawing all 2,000, and taking 200 earlier messages in at the top while the reader stays put.
// Then the cost of clickable values: drawing all of a 2,000-message chat with router output
// with the nine built-in kinds and an add-on device kind on, beside the same chat with none
// (the goal is at most 1.25 times the undecorated time).
// The messages reach the page the way the engine sends a conversation's list ("conv-msgs"); the
// demo has no chat that long, so this script makes one: mostly plain lines, with links, code,
// Markdown, reactions and runs of bot lines mixed in as a busy work chat has them.
//
//   node bench/web_render.mjs [rounds]      (from the source folder, after building)
//
// VELKIN_SERVER (default build/velkin-server) and VELKIN_NODE_MODULES (default
// webbuild/node_modules) say where the engine and playwright-core are. Prints figures only.
import { existsSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
process.env.VELKIN_SERVER ||= join(root, 'build', 'velkin-server');
process.env.VELKIN_NODE_MODULES ||= join(root, 'webbuild', 'node_modules');
if (!existsSync(process.env.VELKIN_SERVER)) {
  console.error(`no engine at ${process.env.VELKIN_SERVER} (build it, or set VELKIN_SERVER)`);
  process.exit(2);
}
const { launchBrowser, openPage, waitReady } = await import(join(root, 'tests/web/lib/browser.mjs'));
const { startEngine } = await import(join(root, 'tests/web/lib/engine.mjs'));

const rounds = Math.max(1, Number(process.argv[2]) || 5);
const ROOM = 'ops@conference.acme.example';
const NICKS = ['alice', 'bob', 'carol', 'jordan'];
const start = Date.UTC(2026, 11, 1, 8, 0, 0);

function message(i) {
  const nick = NICKS[i % 7 === 0 ? 3 : i % 3];
  const m = { uid: 'u' + String(i).padStart(6, '0'), id: 'id' + i, from: nick, fromJid: ROOM + '/' + nick, out: nick === 'jordan', ts: new Date(start + i * 47000).toISOString(), body: '' };
  if (i % 50 >= 44) return { ...m, from: 'probe', fromJid: ROOM + '/probe', out: false, device: 'sw' + (i % 5), body: `sw${i % 5} port ${i % 48} flapped ${i} times` };
  switch (i % 11) {
    case 0: return { ...m, body: 'See https://wiki.acme.example/runbooks/' + i + ' for the steps.' };
    case 3: return { ...m, body: '```\nkubectl get pods -n api\napi-' + i + '   1/1   Running   0   3d\n```' };
    case 5: return { ...m, md: true, body: '**Status** ' + i + '\n\n- deploy\n- verify\n- `rollback` if needed' };
    case 7: return { ...m, body: 'Deploy ' + i + ' is green.', reactions: { '👍': ['bob', 'carol'] } };
    case 9: return { ...m, body: '{"build":' + i + ',"ok":true,"stage":"canary"}' };
    default: return { ...m, body: 'Line ' + i + ' about the cache tier, the queue depth and who is on call tonight.' };
  }
}
const chat = (from, n) => Array.from({ length: n }, (_, k) => message(from + k));

// the same chat with router output in every fourth message: addresses, prefixes, AS numbers,
// MAC addresses, host names, CVE and RFC numbers, and the add-on's switch names
const ROUTER = (i) => '```\nedge-rtr-' + (i % 9) + '#show bgp neighbor 192.0.2.' + (i % 250) + '\n' +
  ' description uplink to transit AS' + (64500 + (i % 20)) + ' via sw' + (i % 7) + '\n' +
  ' ipv4 address 198.51.100.' + (i % 250) + ' 255.255.255.252\n ipv6 address 2001:db8:' + (i % 99) + '::1/64\n' +
  ' route 10.' + (i % 200) + '.0.0/16 next hop core1.fra1.example.net\n' +
  ' arp 00:11:22:33:44:' + String(i % 90).padStart(2, '0') + ' see CVE-2024-3094 and RFC 7432\n```';
const routerChat = (n) => chat(200, n).map((m, k) => (k % 4 === 1 ? { ...m, md: false, body: ROUTER(k) } : m));
const ALL_KINDS = ['ipv4', 'ipv4prefix', 'ipv6', 'ipv6prefix', 'asn', 'mac', 'domain', 'cve', 'rfc'];
const ADDON = { file: 'bench.json', name: 'Bench', devices: [{ name: 'switch', pattern: '\\b(sw\\d+)\\b', actions: [] }], actions: [], triggers: [] };

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (xs) => `median ${median(xs).toFixed(1)} ms (min ${Math.min(...xs).toFixed(1)}, max ${Math.max(...xs).toFixed(1)})`;

const engine = await startEngine({ args: ['-demo'], env: { DEMO_NODIGEST: '1' } });
const browser = await launchBrowser();
const figures = { open: [], grow: [], all: [], prepend: [], shift: [], plain: [], valued: [] };
let buttons = 0;
let drawn = {};
try {
  for (let round = 0; round < rounds; round++) {
    const { page, context } = await openPage(browser, engine.base + '/');
    await waitReady(page);
    await page.evaluate((room) => window.Alpine.$data(document.body).select('work', room), ROOM);
    await page.locator('[data-rows] .mrow').first().waitFor();

    // Runs `change` in the page and waits until the rows satisfy `done` and two frames have
    // been painted after that: the time a reader waits for the chat to stand still.
    const timed = (change, done, arg) => page.evaluate(async ([changeSrc, doneSrc, a]) => {
      const d = window.Alpine.$data(document.body);
      const change = new Function('d', 'a', changeSrc);
      const done = new Function('d', 'a', doneSrc);
      const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
      const t0 = performance.now();
      change(d, a);
      for (let i = 0; i < 2000 && !done(d, a); i++) await frame();
      await frame();
      await frame();
      return performance.now() - t0;
    }, [change, done, arg]);

    const last = chat(200, 2000);
    // a folded bot line has no row of its own: wait for the newest and oldest plain lines
    const plain = last.filter((m) => !m.device);
    figures.open.push(await timed(
      `d.handle('conv-msgs', { account: 'work', jid: '${ROOM}', msgs: a });`,
      `return document.querySelector('.mrow[data-uid="${plain[plain.length - 1].uid}"]') !== null;`, last));
    drawn.open = await page.locator('[data-rows] > div').count();

    // scrolling up near the top widens the window by 100 units at a time
    const shown = await page.locator('.mrow').count();
    figures.grow.push(await timed(
      `d.winOf(d.akey()).n += d.STEP;`,
      `return document.querySelectorAll('.mrow').length > ${shown};`, null));

    figures.all.push(await timed(
      `d.winOf(d.akey()).n = 5000;`,
      `return document.querySelector('.mrow[data-uid="${plain[0].uid}"]') !== null;`, null));
    drawn.all = await page.locator('[data-rows] > div').count();

    // the reader is at the top when the earlier messages come in; what they read must not move
    const earlier = chat(0, 200).concat(last);
    await page.evaluate(() => { const log = document.querySelector('.chat-log'); log.dispatchEvent(new WheelEvent('wheel')); log.scrollTop = 0; });
    const anchor = plain[0].uid;
    const before = await page.evaluate((u) => document.querySelector(`.mrow[data-uid="${u}"]`).getBoundingClientRect().top, anchor);
    figures.prepend.push(await timed(
      `const log = d.$refs.log; const h = log.scrollHeight, top = log.scrollTop;
       d.handle('conv-msgs', { account: 'work', jid: '${ROOM}', msgs: a });
       d.$nextTick(() => { log.scrollTop = top + (log.scrollHeight - h); });`,
      `return document.querySelector('.mrow[data-uid="u000000"]') !== null;`, earlier));
    const afterTop = await page.evaluate((u) => document.querySelector(`.mrow[data-uid="${u}"]`).getBoundingClientRect().top, anchor);
    figures.shift.push(Math.abs(afterTop - before));
    drawn.prepend = await page.locator('[data-rows] > div').count();
    await context.close();

    // the router chat drawn whole, without and with clickable values; alternating which goes
    // first keeps the browser's warming up out of the ratio
    for (const on of round % 2 ? [true, false] : [false, true]) {
      const opened = await openPage(browser, engine.base + '/');
      const p = opened.page;
      await waitReady(p);
      await p.evaluate(([on, kinds, addon]) => {
        const d = window.Alpine.$data(document.body);
        d.settings = { ...d.settings, detectors: on ? kinds : [], triggers: [] };
        d.addons = on ? [addon] : [];
      }, [on, ALL_KINDS, ADDON]);
      await p.evaluate((room) => window.Alpine.$data(document.body).select('work', room), ROOM);
      await p.locator('[data-rows] .mrow').first().waitFor();
      const msgs = routerChat(2000);
      const lastPlain = msgs.filter((m) => !m.device);
      const ms = await p.evaluate(async ([msgs, oldest, newest]) => {
        const d = window.Alpine.$data(document.body);
        const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
        const t0 = performance.now();
        d.handle('conv-msgs', { account: 'work', jid: 'ops@conference.acme.example', msgs });
        d.winOf(d.akey()).n = 5000;
        for (let i = 0; i < 4000 && !(document.querySelector(`.mrow[data-uid="${oldest}"]`) && document.querySelector(`.mrow[data-uid="${newest}"]`)); i++) await frame();
        await frame();
        await frame();
        return performance.now() - t0;
      }, [msgs, lastPlain[0].uid, lastPlain[lastPlain.length - 1].uid]);
      (on ? figures.valued : figures.plain).push(ms);
      if (on) buttons = await p.locator('[data-rows] [data-dev]').count();
      await opened.context.close();
    }
  }
} finally {
  await browser.close();
  await engine.stop();
}

console.log(`web render, ${rounds} rounds, headless chromium, 2,000 messages (${drawn.open} rows in the first window, ${drawn.all} drawn in all, ${drawn.prepend} after 200 earlier)`);
console.log(`  open a 2,000-message chat (first window):  ${fmt(figures.open)}`);
console.log(`  widen the window by 100 (scrolling up):    ${fmt(figures.grow)}`);
console.log(`  draw all 2,000 messages:                   ${fmt(figures.all)}`);
console.log(`  take in 200 earlier messages at the top:   ${fmt(figures.prepend)}`);
console.log(`  reading position moved by:                 ${fmt(figures.shift).replace(/ ms/g, ' px')}`);
console.log(`  router chat drawn whole, no clickable values: ${fmt(figures.plain)}`);
console.log(`  the same with nine kinds and an add-on kind:  ${fmt(figures.valued)} (${buttons} value buttons)`);
console.log(`  ratio (goal at most 1.25):                    ${(median(figures.valued) / median(figures.plain)).toFixed(2)}`);
