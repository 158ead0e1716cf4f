// A throwaway Prosody for one test file, through scripts/prosody-fixture: its users are
// registered and it is started before the engine (call start() from the suite's beforeStart),
// and it is stopped and its folder removed when the file's tests are done.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after } from 'node:test';

import { waitReady } from './browser.mjs';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..', '..');
const fixture = process.env.VELKIN_PROSODY_FIXTURE || join(repo, 'scripts', 'prosody-fixture');

// The fixture script's KEY=value facts; values may be single-quoted for the shell.
function facts(text) {
  const out = {};
  for (const line of text.split('\n')) {
    const m = /^(XMPP_[A-Z0-9_]+)=(.*)$/.exec(line);
    if (m) out[m[1]] = m[2].startsWith("'") ? m[2].slice(1, -1).replace(/'\\''/g, "'") : m[2];
  }
  return out;
}

const run = (...args) => execFileSync(fixture, args, {
  encoding: 'utf8', timeout: 60000, env: { ...process.env, XMPP_WATCH_PID: String(process.pid), XMPP_MAX_LIFETIME: '600' },
});

// users: { name: password }. `facts` holds the XMPP_* facts once started; `account(name)` is
// the body of POST /api/accounts for one of the users.
export function prosodyServer(users) {
  const server = {
    dir: null,
    facts: null,
    start() {
      server.dir = mkdtempSync(join(tmpdir(), 'velkin-xmpp-'));
      for (const [user, password] of Object.entries(users)) run('register', server.dir, user, password);
      server.facts = facts(run('start', server.dir));
    },
    account(user) {
      const f = server.facts;
      return {
        jid: `${user}@${f.XMPP_DOMAIN}`, password: users[user], server: `${f.XMPP_HOST}:${f.XMPP_C2S_PORT}`,
        caCert: readFileSync(f.XMPP_CA, 'utf8'), enabled: true,
      };
    },
  };
  after(() => {
    if (!server.dir) return;
    try { run('stop', server.dir); } catch { /* already gone */ }
    rmSync(server.dir, { recursive: true, force: true });
  });
  return server;
}

// Opens a page with `open()` (which resolves to what openPage does) and the chat of `acct` with
// `peer` in it, once the account is online and the composer is there.
export async function openChatPage(open, acct, peer) {
  const opened = await open();
  const { page } = opened;
  await waitReady(page);
  await page.waitForFunction((id) => {
    const r = window.Alpine.$data(document.body).rt[id];
    return r && r.state === 'online';
  }, acct, { timeout: 30000 });
  await page.evaluate(([a, j]) => window.Alpine.$data(document.body).openChat(a, j), [acct, peer]);
  await page.waitForFunction(([a, j]) => {
    const d = window.Alpine.$data(document.body);
    return d.active && d.active.acct === a && d.active.jid === j && d.cur();
  }, [acct, peer]);
  await page.locator('[data-composer] textarea').waitFor();
  return opened;
}
