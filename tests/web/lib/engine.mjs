// Starts the real velkin-server on a free loopback port with a throwaway data folder and
// stops it when the test is done.
//
// What holds the user's data on a desktop-mode engine opens only with the launch token the engine
// keeps in the file "launch-token" of its data folder, sent as "Authorization: Bearer"; its page
// and files need the page cookie that opening the token address sets. The helpers read the token
// there (or, with -demo, which makes a data folder of its own, from the "open Velkin at …" line
// the engine prints) and send it: `fetch` to a started engine's address carries it (unless the
// request names an Authorization itself; `plainFetch` sends none), and so do openStream and the
// browser contexts of browser.mjs, whose pages hold the token as opening the token address
// leaves it.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { request } from 'node:http';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

// The launch tokens of the engines started here, by origin ("http://127.0.0.1:PORT"), and who
// wants to hear of a new one (an engine with -demo started again makes a new data folder and
// with it a new token).
const tokens = new Map();
const tokenWatchers = new Map();

// Calls `fn(launch)` whenever the engine at `base` is started again with another token.
export function watchLaunchToken(base, fn) {
  const origin = new URL(base).origin;
  if (!tokenWatchers.has(origin)) tokenWatchers.set(origin, new Set());
  tokenWatchers.get(origin).add(fn);
  return () => tokenWatchers.get(origin).delete(fn);
}

// Origins of engines being started (again): until their token is known, the browser contexts
// hold their requests back (see launchCookieReady), so a page that reconnects to a restarted
// engine does not get in with the old token's refusal first.
const starting = new Map();

function startingOver(origin) {
  let done;
  const ready = new Promise((resolve) => { done = resolve; });
  starting.set(origin, ready);
  return () => { if (starting.get(origin) === ready) starting.delete(origin); done(); };
}

// Resolves once the engine at `origin` is not being started, its token (if any) known.
export function launchCookieReady(origin) {
  return starting.get(origin) ?? Promise.resolve();
}

// The page cookie of each token, as the engine's token address sets it.
const pageCookies = new Map();

async function pageCookieOf(origin, token) {
  const res = await plainFetch(`${origin}/?token=${token}`, { redirect: 'manual' });
  const set = res.headers.get('set-cookie') || '';
  const pair = set.split(';')[0];
  const at = pair.indexOf('=');
  if (res.status !== 303 || at < 0) throw new Error(`the token address answered ${res.status} without the page cookie`);
  return { name: pair.slice(0, at), value: pair.slice(at + 1) };
}

async function setToken(origin, token) {
  const before = tokens.get(origin);
  pageCookies.set(origin, await pageCookieOf(origin, token));
  tokens.set(origin, token);
  if (before === undefined || before === token) return;
  for (const fn of tokenWatchers.get(origin) ?? []) await fn(launchOf(origin));
}

// What opening the token address of the engine at `base` leaves in a browser: the token the
// page keeps and the page cookie (name and value); null for an address not started here.
export function launchOf(base) {
  const url = new URL(base);
  const token = tokens.get(url.origin);
  return token ? { token, cookie: pageCookies.get(url.origin) } : null;
}

// "Authorization: Bearer TOKEN" for the engine at `base` (for programs a test runs, such as
// curl); '' for none.
export function launchAuthorizationHeader(base) {
  const token = launchToken(base);
  return token ? `Authorization: Bearer ${token}` : '';
}

// The token of the engine at `base`, for tests that open the token address themselves.
export function launchToken(base) {
  return tokens.get(new URL(base).origin) ?? null;
}

export const plainFetch = globalThis.fetch;

// A JSON request to the engine at `base` as the page makes it; the answer's JSON, or an error
// naming the call, its status and the answer.
export async function callJSON(base, method, path, body) {
  const res = await fetch(base + path, { method, headers: { 'Content-Type': 'application/json' }, body: body && JSON.stringify(body) });
  const answer = await res.json().catch(() => ({}));
  if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${JSON.stringify(answer)}`);
  return answer;
}

function hasAuthorization(headers) {
  if (!headers) return false;
  if (headers instanceof Headers) return headers.has('authorization');
  const names = Array.isArray(headers) ? headers.map(([k]) => k) : Object.keys(headers);
  return names.some((k) => k.toLowerCase() === 'authorization');
}

globalThis.fetch = (input, init = {}) => {
  const url = new URL(input instanceof Request ? input.url : String(input));
  const token = launchToken(url.origin);
  if (!token || hasAuthorization(init.headers) || (input instanceof Request && input.headers.has('authorization'))) {
    return plainFetch(input, init);
  }
  const headers = new Headers(init.headers ?? (input instanceof Request ? input.headers : undefined));
  headers.set('Authorization', `Bearer ${token}`);
  return plainFetch(input, { ...init, headers });
};

// The token the engine uses: its data folder's file, or the printed address when the engine made
// a data folder of its own (-demo).
function tokenOf(dataDir, log) {
  try {
    const kept = readFileSync(join(dataDir, 'launch-token'), 'utf8').trim();
    if (kept) return kept;
  } catch { /* not there: -demo */ }
  const printed = [...log.matchAll(/open Velkin at https?:\/\/\S+\/\?token=(\S+)\n/g)].at(-1);
  return printed ? printed[1] : null;
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// `port` names the port when a test must know the engine's address before it starts (a
// callback address in its environment); a free one otherwise.
export async function startEngine({ args = [], env = {}, port: given = 0 } = {}) {
  const binary = process.env.VELKIN_SERVER;
  if (!binary) throw new Error('VELKIN_SERVER is not set (run through ctest)');
  const dataDir = mkdtempSync(join(tmpdir(), 'velkin-web-'));
  let port = given || await freePort();
  let base = `http://127.0.0.1:${port}`;
  let log = '';
  let child = null;
  let exited = null;

  async function launch() {
    const ready = startingOver(new URL(base).origin);
    try {
      await run();
    } finally {
      ready();
    }
  }

  async function run() {
    const from = log.length;  // this run's lines only: a restarted -demo has another token
    child = spawn(binary, ['-addr', `127.0.0.1:${port}`, '-open', 'none', '-share-addr', 'off', ...args], {
      env: { ...process.env, JABBER_DATA_DIR: dataDir, HOME: dataDir, XDG_CONFIG_HOME: join(dataDir, '.config'), ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    child.stdout.on('data', (d) => { log += d; });
    child.stderr.on('data', (d) => { log += d; });
    const me = child;
    exited = new Promise((resolve) => me.on('exit', (code) => resolve(code)));
    // Long: a loaded machine can take many seconds to start a sanitizer build; the wait ends
    // as soon as the engine answers.
    const deadline = Date.now() + 60000;
    for (;;) {
      if (child.exitCode !== null) throw new Error(`engine exited with ${child.exitCode}:\n${log}`);
      try {
        await plainFetch(base + '/api/session', { signal: AbortSignal.timeout(1000) });
        const ours = log.slice(from);
        if (ours.includes('(server mode: true)')) return;  // its own sign-in, no launch token
        const token = tokenOf(dataDir, ours);
        if (!token) throw new Error('no launch token yet');
        await setToken(new URL(base).origin, token);
        return;
      } catch {
        if (Date.now() > deadline) {
          child.kill('SIGKILL');
          throw new Error(`engine did not answer within 60 s:\n${log}`);
        }
        await new Promise((r) => setTimeout(r, 100));
      }
    }
  }

  async function halt(signal) {
    if (child && child.exitCode === null && child.signalCode === null) {
      child.kill(signal);
      const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
      await exited;
      clearTimeout(timer);
    }
  }

  // The free port is found by listening and closing, so another program (a test running beside
  // this one) can take it before the engine does: then a new port, a few times. Restarts keep
  // the address the engine has.
  for (let attempt = 1; ; attempt++) {
    try {
      await launch();
      break;
    } catch (err) {
      if (given || attempt >= 3 || !/address already in use/.test(String(err && err.message))) throw err;
      port = await freePort();
      base = `http://127.0.0.1:${port}`;
    }
  }
  return {
    base,
    dataDir,
    log: () => log,
    // Kills the engine at once, as a crash would; the page's event stream breaks.
    kill: () => halt('SIGKILL'),
    // Starts it again on the same address with the same data folder.
    start: () => launch(),
    async stop() {
      await halt('SIGTERM');
      rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

// Opens the engine's event stream and resolves with the bytes of its first frame, keeping the
// response open; `req.destroy()` ends it.
export function openStream(base) {
  const token = launchToken(base);
  const headers = token ? { Authorization: `Bearer ${token}` } : {};
  return new Promise((resolve, reject) => {
    const req = request(base + '/api/events', { headers }, (res) => {
      let bytes = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => {
        bytes += chunk;
        const end = bytes.indexOf('\n\n');
        if (end >= 0) resolve({ res, req, headers: res.headers, first: bytes.slice(0, end + 2) });
      });
      res.on('error', reject);
    });
    req.on('error', reject);
    req.end();
  });
}
