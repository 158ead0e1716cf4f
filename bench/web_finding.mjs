// How fast the page's finding tools answer in a big page state, measured in headless chromium
// against the real engine (velkin-server -demo): a keystroke in the quick switcher until it is
// painted, beside the same keystroke into a plain input in the same page; and 100 search hits
// of 2,000 characters drawn with their snippets and highlights, beside the same rows built as
// escaped text by a bare loop. The page state is fed as the engine feeds it: 5,000 contacts,
// 300 open chats and 200 saved rooms on one account.
//
//   node bench/web_finding.mjs [rounds]      (from the source folder, after building)
//
// VELKIN_SERVER (default build/velkin-server) and VELKIN_NODE_MODULES (default
// webbuild/node_modules) say where the engine and playwright-core are. Prints figures only.
import { existsSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import os from 'node:os';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
process.env.VELKIN_SERVER ||= join(root, 'build', 'velkin-server');
process.env.VELKIN_NODE_MODULES ||= join(root, 'webbuild', 'node_modules');
if (!existsSync(process.env.VELKIN_SERVER)) {
  console.error(`no engine at ${process.env.VELKIN_SERVER} (build it, or set VELKIN_SERVER)`);
  process.exit(2);
}
const { launchBrowser, openPage } = await import(join(root, 'tests/web/lib/browser.mjs'));
const { startEngine } = await import(join(root, 'tests/web/lib/engine.mjs'));
const { waitSettled } = await import(join(root, 'tests/web/lib/suite.mjs'));

const rounds = Math.max(1, Number(process.argv[2]) || 5);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const fmt = (xs) => `median ${median(xs).toFixed(2)} ms (min ${Math.min(...xs).toFixed(2)}, max ${Math.max(...xs).toFixed(2)})`;

const engine = await startEngine({ args: ['-demo'], env: { DEMO_NODIGEST: '1' } });
const browser = await launchBrowser();
const figures = { switcher: [], plainInput: [], hits: [], bareHits: [] };
try {
  for (let round = 0; round < rounds; round++) {
    const { page, context } = await openPage(browser, engine.base + '/');
    await waitSettled(page);
    await page.evaluate(() => {
      const d = window.Alpine.$data(document.body);
      const r = d.rt.work;
      const words = ['alpha', 'bravo', 'carol', 'delta', 'echo', 'fox', 'golf', 'hotel', 'india', 'juliet'];
      r.contacts = Array.from({ length: 5000 }, (_, i) => ({ jid: `user${i}@acme.example`, name: `${words[i % 10]} ${words[(i * 7) % 10]} ${i}`, show: 'available', avatar: '' }));
      const convs = {};
      const order = [];
      for (let i = 0; i < 300; i++) {
        const jid = `user${i * 3}@acme.example`;
        convs[jid] = { jid, kind: 'chat', name: r.contacts[i * 3].name, msgs: [], occupants: [], unread: i % 4, mentions: 0 };
        order.push('work|' + jid);
      }
      r.convs = { ...r.convs, ...convs };
      d.order = order;
      d.accounts[0].rooms = Array.from({ length: 200 }, (_, i) => ({ jid: `room${i}@conference.acme.example`, nick: 'jordan' }));
    });

    // a keystroke until two frames are painted after it
    const keystroke = (selector) => page.evaluate(async (sel) => {
      const el = document.querySelector(sel);
      el.focus();
      const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
      await frame();
      const t0 = performance.now();
      el.value += 'e';
      el.dispatchEvent(new Event('input', { bubbles: true }));
      await frame();
      await frame();
      return performance.now() - t0;
    }, selector);

    await page.evaluate(() => window.Alpine.$data(document.body).openSwitcher());
    await page.locator('[data-switcher-q]').waitFor();
    await page.evaluate(() => {
      const plain = document.createElement('input');
      plain.id = 'bench-plain';
      document.body.appendChild(plain);
    });
    for (let k = 0; k < 3; k++) {
      figures.switcher.push(await keystroke('[data-switcher-q]'));
      figures.plainInput.push(await keystroke('#bench-plain'));
    }

    // 100 hits of 2,000 characters, the search word near the end of each
    const hitTimes = await page.evaluate(async () => {
      const d = window.Alpine.$data(document.body);
      const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
      const body = (i) => ('the queue depth on shard ' + i + ' & <node> grew; ').repeat(40).slice(0, 1900) + ' needle ' + 'x'.repeat(93);
      const hits = Array.from({ length: 100 }, (_, i) => ({ account: 'work', jid: 'user3@acme.example', name: 'Alpha', kind: 'chat',
        msg: { uid: 'h' + i, ts: new Date().toISOString(), body: body(i), from: 'alpha' } }));
      d.closeModal();
      await frame();
      d.openSearch('all');
      await frame();
      const t0 = performance.now();
      d.search.ran = 'needle';
      d.search.results = hits;
      for (let i = 0; i < 200 && document.querySelectorAll('[data-hit]').length < 100; i++) await frame();
      await frame();
      const page = performance.now() - t0;

      const box = document.createElement('div');
      document.body.appendChild(box);
      await frame();
      const t1 = performance.now();
      const esc = (s) => s.replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
      let html = '';
      for (const h of hits) html += '<div><b>' + esc(h.name) + '</b><div>' + esc(h.msg.body) + '</div></div>';
      box.innerHTML = html;
      await frame();
      await frame();
      const bare = performance.now() - t1;
      box.remove();
      return { page, bare };
    });
    figures.hits.push(hitTimes.page);
    figures.bareHits.push(hitTimes.bare);
    await context.close();
  }
} finally {
  await browser.close();
  await engine.stop();
}

const ratio = (a, b) => (median(a) / median(b)).toFixed(2);
console.log(`web finding, ${rounds} rounds, headless chromium, ${os.cpus().length} cores; 5,000 contacts, 300 open chats, 200 rooms`);
console.log(`  switcher keystroke to paint:          ${fmt(figures.switcher)}`);
console.log(`  plain input keystroke to paint:       ${fmt(figures.plainInput)}   ratio ${ratio(figures.switcher, figures.plainInput)} (goal <= 3)`);
console.log(`  100 search hits drawn:                ${fmt(figures.hits)}`);
console.log(`  the same rows as escaped text:        ${fmt(figures.bareHits)}   ratio ${ratio(figures.hits, figures.bareHits)} (goal <= 2)`);
