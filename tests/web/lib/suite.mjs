// The set-up a test file shares: one engine (and one browser) for the whole file, started in a
// `before` hook and stopped in an `after` hook, so a file asks for what it runs against and
// nothing more. The returned object is filled in once the hooks have run; read its fields inside
// tests, never at the top level of a file.
//
// node 20 starts a file's top-level `before` hooks together rather than one after the other, so
// set-up that needs the engine (or must come before it) goes in `beforeStart` and `ready`, which
// run in the suite's own hook: `beforeStart()` before the engine starts, `ready(suite)` once
// everything is up.
import { after, before } from 'node:test';

import { launchBrowser, newContext, openPage, waitReady } from './browser.mjs';
import { startEngine } from './engine.mjs';

// An engine for the file: `web.engine` (see startEngine) once `before` has run.
export function engineSuite({ args = [], env = {}, beforeStart = null, ready = null } = {}) {
  const suite = { engine: null };
  before(async () => {
    if (beforeStart) await beforeStart();
    suite.engine = await startEngine({ args, env });
    if (ready) await ready(suite);
  });
  after(async () => {
    await suite.engine?.stop();
  });
  return suite;
}

// An engine and a headless chromium for the file, with page helpers bound to both.
export function browserSuite({ args = [], env = {}, beforeStart = null, ready = null } = {}) {
  const suite = {
    engine: null,
    browser: null,
    get base() { return suite.engine.base; },
    // A fresh context (see newContext) for the engine, or for another one at `base`.
    context(options = {}, base = suite.base) {
      return newContext(suite.browser, base, options);
    },
    // Opens `path` on the engine, or on another one at `base` (see openPage for the rest).
    open(path = '/', { base = suite.base, contextOptions = {}, ...how } = {}) {
      return openPage(suite.browser, base + path, contextOptions, how);
    },
  };
  before(async () => {
    if (beforeStart) await beforeStart();
    suite.engine = await startEngine({ args, env });
    suite.browser = await launchBrowser();
    if (ready) await ready(suite);
  });
  after(async () => {
    await suite.browser?.close();
    await suite.engine?.stop();
  });
  return suite;
}

// The page once it has started and the launch screen is gone, as a user first sees it.
export async function waitSettled(page) {
  await waitReady(page);
  await page.waitForFunction(() => !window.Alpine.$data(document.body).splash);
  await page.locator('#boot').waitFor({ state: 'hidden' });
}

// Runs `fn(d, arg)` in the page against the app's state `d` and returns what it returns.
export const data = (page, fn, arg) => page.evaluate(([src, a]) => {
  const d = window.Alpine.$data(document.body);
  return eval(`(${src})`)(d, a);
}, [fn.toString(), arg]);
