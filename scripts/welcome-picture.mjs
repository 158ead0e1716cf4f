// Makes web/welcome-chat.png, the picture on the server-mode sign-in page: the desktop layout
// of `velkin-server -demo` at 1200 × 760 in headless chromium, with a conversation open.
//
//   VELKIN_SERVER=build/debug/velkin-server VELKIN_NODE_MODULES=webbuild/node_modules \
//     node scripts/welcome-picture.mjs
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { launchBrowser, newContext } from '../tests/web/lib/browser.mjs';
import { startEngine } from '../tests/web/lib/engine.mjs';
import { waitSettled } from '../tests/web/lib/suite.mjs';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const engine = await startEngine({ args: ['-demo'] });
const browser = await launchBrowser();
try {
  const context = await newContext(browser, engine.base, { viewport: { width: 1200, height: 760 } });
  const page = await context.newPage();
  await page.goto(engine.base + '/', { waitUntil: 'networkidle' });
  await waitSettled(page);
  // The demo's "While you were away" dialog is closed: the picture shows the conversation.
  await page.evaluate(() => window.Alpine.$data(document.body).closeModal());
  await page.waitForTimeout(500);
  await page.screenshot({ path: join(repo, 'web', 'welcome-chat.png') });
} finally {
  await browser.close();
  await engine.stop();
}
