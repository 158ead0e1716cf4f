// Headless chromium through playwright-core. The browser is the system's chromium (found on
// PATH or named by VELKIN_CHROMIUM); playwright never downloads one.
import { execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { join } from 'node:path';

function chromiumPath() {
  if (process.env.VELKIN_CHROMIUM) return process.env.VELKIN_CHROMIUM;
  for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim();
    } catch { /* try the next name */ }
  }
  throw new Error('no chromium found on PATH (set VELKIN_CHROMIUM)');
}

export async function launchBrowser() {
  const modules = process.env.VELKIN_NODE_MODULES;
  if (!modules) throw new Error('VELKIN_NODE_MODULES is not set (run through ctest)');
  const require = createRequire(join(modules, 'noop.js'));
  const { chromium } = require('playwright-core');
  return chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage'],
  });
}

// Opens a page and records every console error, page error and CSP violation on it.
export async function openPage(browser, url) {
  const page = await browser.newPage();
  const problems = [];
  page.on('console', (msg) => { if (msg.type() === 'error') problems.push(`console: ${msg.text()}`); });
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      console.error(`CSP violation: ${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  const response = await page.goto(url, { waitUntil: 'networkidle' });
  return { page, response, problems };
}
