// Headless chromium through playwright-core. The browser is the system's chromium (found on
// PATH or named by VELKIN_CHROMIUM); playwright never downloads one.
import { execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { join } from 'node:path';

import { launchCookieReady, launchOf, watchLaunchToken } from './engine.mjs';

function chromiumPath() {
  if (process.env.VELKIN_CHROMIUM) return process.env.VELKIN_CHROMIUM;
  for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim();
    } catch { /* try the next name */ }
  }
  throw new Error('no chromium found on PATH (set VELKIN_CHROMIUM)');
}

// `args`: more chromium switches, for a test that needs them (a proxy).
export async function launchBrowser({ args = [] } = {}) {
  const modules = process.env.VELKIN_NODE_MODULES;
  if (!modules) throw new Error('VELKIN_NODE_MODULES is not set (run through ctest)');
  const require = createRequire(join(modules, 'noop.js'));
  const { chromium } = require('playwright-core');
  return chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage', '--font-render-hinting=none', ...args],
  });
}

// A fresh browser context with the settings every page test shares: a fixed locale and time
// zone, reduced motion (no animations in screenshots), and a trap that refuses and records every
// request to a host other than the engine.
export async function newContext(browser, base, options = {}) {
  const context = await browser.newContext({
    viewport: { width: 1280, height: 800 },
    locale: 'en-US',
    timezoneId: 'UTC',
    reducedMotion: 'reduce',
    ...options,
  });
  const origin = new URL(base).origin;
  // What opening the token address leaves in the browser: the page cookie, and the token in the
  // page's own storage (put there before any page script runs, as the address's fragment would).
  const launch = launchOf(base);
  if (launch) {
    const addCookie = (cookie) => context.addCookies([{ ...cookie, url: origin + '/', httpOnly: true, sameSite: 'Lax' }]);
    await addCookie(launch.cookie);
    await context.addInitScript(({ at, key, token }) => {
      try {
        if (window.location.origin === at && !window.localStorage.getItem(key)) window.localStorage.setItem(key, token);
      } catch { /* no storage here */ }
    }, { at: origin, key: 'velkin.launch', token: launch.token });
    // An engine started again with another token: the pages already open still hold the old
    // one, which the engine would refuse; their calls take the new one on the way.
    const unwatch = watchLaunchToken(base, (next) => addCookie(next.cookie).catch(() => {}));
    context.on('close', unwatch);
  }
  context.outside = [];
  await context.route('**/*', async (route) => {
    const url = route.request().url();
    if (url.startsWith(origin + '/') || url === origin) {
      await launchCookieReady(origin);
      const sent = route.request().headers().authorization;
      const now = launchOf(base);
      if (now && sent && sent !== `Bearer ${now.token}`) {
        return route.continue({ headers: { ...route.request().headers(), authorization: `Bearer ${now.token}` } });
      }
      return route.continue();
    }
    if (url.startsWith('data:')) return route.continue();
    context.outside.push(url);
    return route.abort();
  });
  return context;
}

// An address as the page drew it, without the ticket the page puts last on every address of the
// engine's data (web/js/launch-token.js).
export function withoutTicket(address) {
  return address == null ? address : String(address).replace(/[?&]ticket=[0-9a-f]+$/, '');
}

// Records what a page reports: console errors, page errors and CSP violations, the API calls it
// makes, the routes the engine does not have yet (the page server answers those with a
// plain-text 404 or 405) and the calls the engine refused with a JSON error. The browser logs
// both kinds as failed loads; the page handles them, so they are kept apart from the problems.
export function watch(page) {
  const seen = { problems: [], calls: [], missing: new Set(), failed: [] };
  const missingUrls = new Set();
  const failedUrls = new Set();
  page.on('response', async (res) => {
    const url = new URL(res.url());
    if (!url.pathname.startsWith('/api/')) return;
    const type = res.headers()['content-type'] || '';
    if ((res.status() === 404 || res.status() === 405) && !type.includes('json')) {
      missingUrls.add(res.url());
      seen.missing.add(`${res.request().method()} ${url.pathname}`);
    } else if (res.status() >= 400 && type.includes('json')) {
      // an operation the engine refused with its sentence; the page shows or ignores it
      failedUrls.add(res.url());
      seen.failed.push(`${res.request().method()} ${url.pathname} ${res.status()}`);
    }
  });
  page.on('request', (req) => {
    const url = new URL(req.url());
    if (url.pathname.startsWith('/api/')) {
      let body;
      try { body = req.postDataJSON(); } catch { body = req.postData(); }
      seen.calls.push({ method: req.method(), path: url.pathname, body });
    }
  });
  page.on('console', (msg) => {
    if (msg.type() !== 'error') return;
    const where = msg.location()?.url || '';
    if (/^Failed to load resource/.test(msg.text()) && (missingUrls.has(where) || failedUrls.has(where))) return;
    seen.problems.push(`console: ${msg.text()} ${where}`);
  });
  page.on('pageerror', (err) => seen.problems.push(`page error: ${err.message}`));
  return seen;
}

export async function trapCsp(page) {
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      console.error(`CSP violation: ${e.violatedDirective} ${e.blockedURI}`);
    });
  });
}

// Opens a page and records every console error, page error and CSP violation on it. `options`
// are the new context's; `context` reuses an open one instead, `prepare(page, context)` runs
// before the page loads (routes, storage, substituted snapshots).
export async function openPage(browser, url, options = {}, { context = null, prepare = null, waitUntil = 'networkidle' } = {}) {
  const ctx = context || await newContext(browser, url, options);
  const page = await ctx.newPage();
  const seen = watch(page);
  await trapCsp(page);
  if (prepare) await prepare(page, ctx);
  const response = await page.goto(url, { waitUntil });
  return { page, context: ctx, response, problems: seen.problems, seen };
}

export async function waitReady(page) {
  await page.waitForFunction(() => window.Alpine && window.Alpine.$data(document.body).ready === true, null, { timeout: 15000 });
}
