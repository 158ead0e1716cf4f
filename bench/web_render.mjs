// How long the page takes to draw a long chat, measured in headless chromium against the real
// engine (velkin-server -demo): opening a chat of 2,000 messages (the first window, 60 units),
// widening the window by 100 as scrolling up does, drawing all 2,000, and taking 200 earlier
// messages in at the top while the reader stays put. Each figure is printed beside its anchor
// from the same run: the same rows built in the same page from one template with plain DOM
// calls (the body formatted by the page's own formatter, as the rows show it), and the ratio.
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
// webbuild/node_modules) say where the engine and playwright-core are. Prints figures only;
// the goals stand beside them.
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

// The anchor: the same rows built in the same page with one <template> and plain DOM calls, no
// framework: the row's markup (day line, picture or initials, name and time, the body as the
// page formats it, reactions; a folded run as its summary line) cloned and filled per row, into
// a list that stands where the log's rows stand (those are hidden meanwhile), timed to the same
// two painted frames. `before` rows are in the list first, untimed; `added` rows are then built
// at its top (all of them when there were none).
const ANCHOR = `(() => {
  const tpl = document.createElement('template');
  tpl.innerHTML = '<div><div class="my-3 flex items-center gap-3 text-[11px] font-medium text-zinc-400" data-day><span class="h-px flex-1 bg-zinc-200 dark:bg-zinc-800"></span><span></span><span class="h-px flex-1 bg-zinc-200 dark:bg-zinc-800"></span></div>' +
    '<div class="mrow group relative flex gap-3 rounded-md px-2 hover:bg-zinc-50 dark:hover:bg-zinc-900"><div class="av-col w-9 shrink-0"><span class="flex h-9 w-9 items-center justify-center rounded-full text-xs font-semibold text-white"></span></div>' +
    '<div class="min-w-0 flex-1"><div class="msg-head flex items-baseline gap-2"><span class="nick text-sm font-semibold"></span><span class="text-[11px] text-zinc-400"></span></div>' +
    '<div class="msg-body chat-text flex flex-wrap items-baseline gap-x-1.5 text-sm break-words"><div class="msg-html min-w-0 max-w-full"></div></div><div class="mt-1 flex flex-wrap gap-1"></div></div></div></div>';
  const proto = tpl.content.firstElementChild;
  window.__anchorRow = (d, c, r) => {
    const el = proto.cloneNode(true);
    const day = el.firstChild;
    const row = day.nextSibling;
    if (r.newDay) day.children[1].textContent = d.dayLabel(r.m); else day.remove();
    if (r.burst) {
      row.className = 'my-1 flex w-full flex-wrap items-center gap-1.5 rounded-md border border-dashed border-zinc-300 px-2 py-1 text-left text-xs text-zinc-500';
      row.textContent = r.m.from + ' ' + r.count + ' automated lines · ' + d.burstSpan(r);
      return el;
    }
    row.dataset.uid = r.m.uid;
    row.title = d.fullStamp(r.m);
    row.classList.add(r.m.out ? 'mout' : 'min');
    if (r.cont) row.classList.add('mcont', 'py-0.5'); else row.classList.add('mt-2', 'pt-1.5', 'pb-0.5');
    const av = row.firstChild.firstChild;
    const main = row.lastChild;
    const head = main.firstChild;
    if (r.cont) { av.remove(); head.remove(); } else {
      av.textContent = r.m.out ? 'Me' : d.initials(d.senderName(r.m));
      head.firstChild.textContent = d.senderName(r.m);
      head.lastChild.textContent = d.msgClock(r.m);
    }
    main.children[r.cont ? 0 : 1].firstChild.innerHTML = d.render(r.m, c);
    const reactions = main.lastChild;
    for (const x of d.reactionList(r.m)) {
      const b = document.createElement('button');
      b.className = 'flex items-center gap-1 rounded-full border px-2 text-xs';
      b.textContent = x.emoji + ' ' + x.count;
      reactions.appendChild(b);
    }
    return el;
  };
})();`;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (xs) => `median ${median(xs).toFixed(1)} ms (min ${Math.min(...xs).toFixed(1)}, max ${Math.max(...xs).toFixed(1)})`;

const engine = await startEngine({ args: ['-demo'], env: { DEMO_NODIGEST: '1' } });
const browser = await launchBrowser();
const figures = { open: [], grow: [], all: [], prepend: [], shift: [], plain: [], valued: [] };
const anchors = { open: [], grow: [], all: [], prepend: [] };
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

    await page.evaluate(ANCHOR);
    // the anchor for the rows on screen now: `before` of them built first, untimed, then the rest
    const anchored = (before) => page.evaluate(async (before) => {
      const d = window.Alpine.$data(document.body);
      const c = d.cur();
      const rows = d.rows();
      const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
      const real = document.querySelector('[data-rows]');
      const list = document.createElement('div');
      list.className = real.className;
      real.style.display = 'none';
      real.after(list);
      const added = rows.length - before;
      for (const r of rows.slice(added)) list.appendChild(window.__anchorRow(d, c, r));
      await frame();
      await frame();
      const t0 = performance.now();
      const made = document.createDocumentFragment();
      for (const r of rows.slice(0, added)) made.appendChild(window.__anchorRow(d, c, r));
      list.prepend(made);
      await frame();
      await frame();
      const ms = performance.now() - t0;
      list.remove();
      real.style.display = '';
      return ms;
    }, before);

    const last = chat(200, 2000);
    // a folded bot line has no row of its own: wait for the newest and oldest plain lines
    const plain = last.filter((m) => !m.device);
    figures.open.push(await timed(
      `d.handle('conv-msgs', { account: 'work', jid: '${ROOM}', msgs: a });`,
      `return document.querySelector('.mrow[data-uid="${plain[plain.length - 1].uid}"]') !== null;`, last));
    drawn.open = await page.locator('[data-rows] > div').count();
    anchors.open.push(await anchored(0));

    // scrolling up near the top widens the window by 100 units at a time
    const shown = await page.locator('.mrow').count();
    figures.grow.push(await timed(
      `d.winOf(d.akey()).n += d.STEP;`,
      `return document.querySelectorAll('.mrow').length > ${shown};`, null));
    anchors.grow.push(await anchored(drawn.open));

    figures.all.push(await timed(
      `d.winOf(d.akey()).n = 5000;`,
      `return document.querySelector('.mrow[data-uid="${plain[0].uid}"]') !== null;`, null));
    drawn.all = await page.locator('[data-rows] > div').count();
    anchors.all.push(await anchored(0));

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
    anchors.prepend.push(await anchored(drawn.all));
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

const cpus = (await import('node:os')).cpus();
const build = /release/i.test(process.env.VELKIN_SERVER) ? 'Release' : /debug/i.test(process.env.VELKIN_SERVER) ? 'Debug' : 'unknown';
console.log(`web render, ${rounds} rounds, headless chromium (1280x800), ${cpus.length} cores (${cpus[0].model.trim()}), engine ${process.env.VELKIN_SERVER} (${build} build)`);
console.log(`2,000 messages: ${drawn.open} rows in the first window, ${drawn.all} drawn in all, ${drawn.prepend} after 200 earlier`);
console.log('each figure: from the change to two painted frames after the rows stand; the anchor builds the same rows from one template without the framework, in the same page');
const line = (label, key, goal) => {
  const ratio = median(figures[key]) / median(anchors[key]);
  console.log(`  ${label.padEnd(42)} ${fmt(figures[key])}; anchor ${median(anchors[key]).toFixed(1)} ms; ratio ${ratio.toFixed(2)} (goal at most 3${goal ? '; ' + goal : ''})`);
};
line('open a 2,000-message chat (first window):', 'open', 'and at most 100 ms');
line('widen the window by 100 (scrolling up):', 'grow');
line('draw all 2,000 messages:', 'all');
line('take in 200 earlier messages at the top:', 'prepend', 'and at most 150 ms');
console.log(`  reading position moved by:                 ${fmt(figures.shift).replace(/ ms/g, ' px')} (goal: it never moves)`);
console.log(`  router chat drawn whole, no clickable values: ${fmt(figures.plain)}`);
console.log(`  the same with nine kinds and an add-on kind:  ${fmt(figures.valued)} (${buttons} value buttons)`);
console.log(`  ratio (goal at most 1.25):                    ${(median(figures.valued) / median(figures.plain)).toFixed(2)}`);
