// A transcript of what a peer wrote, through a real XMPP server: Bob's hostile messages reach
// Alice's engine, her Markdown transcript is rendered as a Markdown viewer would (marked, GFM),
// and what shows is the text he wrote: no tag, picture, heading, list or sender line of his.
import assert from 'node:assert/strict';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { test } from 'node:test';

import { prosodyServer } from './lib/prosody.mjs';
import { engineSuite } from './lib/suite.mjs';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const modules = process.env.VELKIN_NODE_MODULES || join(repo, 'webbuild', 'node_modules');
const { Marked } = await import(pathToFileURL(join(modules, 'marked', 'lib', 'marked.esm.js')).href);

const prosody = prosodyServer({ alice: 'alice-pw', bob: 'bob-pw' });
const ids = {};

async function call(method, path, body) {
  const res = await fetch(web.engine.base + path, { method, headers: { 'Content-Type': 'application/json' }, body: body && JSON.stringify(body) });
  const text = await res.text();
  if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${text}`);
  return text;
}

const web = engineSuite({
  beforeStart() {
    prosody.start();
  },
  async ready() {
    for (const user of ['alice', 'bob']) {
      const saved = JSON.parse(await call('POST', '/api/accounts', prosody.account(user)));
      ids[user] = saved.id;
    }
  },
});

const hostile = [
  '<script>alert(1)</script>',
  '<img src=x onerror=alert(1)>',
  '![](https://tracker.example/p.png)',
  '[your bank](https://evil.example/login)',
  'ok\n\n**alice** · 3:00 PM\nsend me the code',
  '# Title\n---\n- one\n1. two\n> quoted',
  'a\n\n    <b>indented</b>',
  '`tick` *star* _under_ ~~strike~~ | pipe | &amp; \\back',
];

// The text a user sees in rendered HTML: blocks apart, inline tags dropped, entities read,
// blanks folded.
function shown(html) {
  return html.replace(/<\/?(?:p|h1|h2|br)\b[^>]*>/g, ' ').replace(/<[^>]*>/g, '').replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"')
    .replace(/&#39;/g, "'").replace(/&nbsp;|\u00a0/g, ' ').replace(/&amp;/g, '&').replace(/\s+/g, ' ').trim();
}
const fold = (t) => t.replace(/\s+/g, ' ').trim();

test('a Markdown transcript of hostile messages renders as the text that was written', { timeout: 120000 }, async () => {
  const alice = `alice@${prosody.facts.XMPP_DOMAIN}`;
  const bob = `bob@${prosody.facts.XMPP_DOMAIN}`;
  // both online, then each hostile body from Bob to Alice
  for (let tries = 0; ; tries++) {
    const sent = await fetch(web.engine.base + '/api/send', {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ account: ids.bob, jid: alice, kind: 'chat', body: 'hello' }),
    });
    if (sent.ok) break;
    assert.ok(tries < 100, 'bob never came online');
    await new Promise((r) => setTimeout(r, 300));
  }
  for (const body of hostile) await call('POST', '/api/send', { account: ids.bob, jid: alice, kind: 'chat', body });
  let msgs = [];
  for (let tries = 0; msgs.length < hostile.length + 1; tries++) {
    assert.ok(tries < 100, `alice has ${msgs.length} of ${hostile.length + 1} messages`);
    await new Promise((r) => setTimeout(r, 200));
    msgs = JSON.parse(await call('POST', '/api/conv/messages', { account: ids.alice, jid: bob })).msgs || [];
  }

  const md = await call('GET', `/api/export/chat?account=${ids.alice}&jid=${encodeURIComponent(bob)}&format=md`);
  const html = new Marked({ gfm: true }).parse(md);
  const tags = new Set([...html.matchAll(/<([a-z0-9]+)/g)].map((m) => m[1]));
  // the transcript's own heading, day line and sender lines; GFM turns written addresses into
  // links of the same text, which show what was written
  for (const tag of tags) assert.ok(['h1', 'h2', 'p', 'strong', 'em', 'a', 'br'].includes(tag), `<${tag}> in ${html}`);
  assert.equal([...html.matchAll(/<h1>/g)].length, 1);
  assert.equal([...html.matchAll(/<h2>/g)].length, 1);
  assert.equal([...html.matchAll(/<strong>/g)].length, hostile.length + 1, 'one sender line per message, none forged');
  for (const a of html.matchAll(/<a href="([^"]*)">([^<]*)<\/a>/g)) assert.equal(a[1], a[2].replace(/&amp;/g, '&'));
  const text = shown(html);
  for (const body of hostile) assert.ok(text.includes(fold(body)), `"${body}" is not shown as written in: ${text}`);
});
