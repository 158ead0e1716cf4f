// The server-mode sign-in page in chromium against the real engine in server mode and a
// throwaway Prosody: what each sign-in mode shows, the button, the engine's refusals in the
// error line, a real sign-in, and the one-column layout of narrow windows.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { launchBrowser, openPage } from './lib/browser.mjs';
import { startEngine } from './lib/engine.mjs';
import { prosodyServer } from './lib/prosody.mjs';

const xmpp = prosodyServer({ alice: 'alice-pw' });
let engine = null;
let browser = null;

before(async () => {
  xmpp.start();
  const f = xmpp.facts;
  engine = await startEngine({
    args: ['-server', '-domains', f.XMPP_DOMAIN, '-xmpp-server', `${f.XMPP_DOMAIN}=${f.XMPP_HOST}:${f.XMPP_C2S_PORT}`],
    env: { SSL_CERT_FILE: f.XMPP_CA },
  });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await engine?.stop();
});

// The page, with the session answer changed by `patch` (the hosted sign-in modes, which need
// the hosted service to be configured).
async function welcome({ patch = null, viewport = undefined } = {}) {
  const opened = await openPage(browser, engine.base + '/', viewport ? { viewport } : {}, {
    prepare: async (page) => {
      if (!patch) return;
      await page.route('**/api/session', async (route) => {
        const res = await route.fetch();
        const body = await res.json();
        await route.fulfill({ response: res, json: { ...body, ...patch } });
      });
    },
  });
  // The page is not "ready" before a sign-in: it waits on the welcome page.
  await opened.page.getByLabel('Welcome to Velkin').waitFor();
  return opened;
}

const hostedCard = (page) => page.locator('[data-hosted-card]');
const jabberCard = (page) => page.locator('[data-jabber-card]');

test('each sign-in mode shows its cards', async () => {
  const cases = [
    { name: 'Jabber sign-in only', patch: null, hosted: false, jabber: 'Sign in with your existing Jabber account.' },
    { name: 'both', patch: { authMode: 'both', loginUrl: '/auth/login' }, hosted: true,
      jabber: 'Use your Jabber login to open your existing Velkin history.' },
    { name: 'hosted sign-in only', patch: { authMode: 'tarnu', loginUrl: '/auth/login' }, hosted: true, jabber: null },
  ];
  for (const c of cases) {
    const { page, context, problems } = await welcome({ patch: c.patch });
    assert.equal(await hostedCard(page).isVisible(), c.hosted, c.name);
    if (c.hosted) {
      const link = page.getByRole('link', { name: 'Continue with Tarnu' });
      assert.equal(await link.getAttribute('href'), '/auth/login', c.name);
    }
    assert.equal(await jabberCard(page).isVisible(), c.jabber !== null, c.name);
    if (c.jabber) {
      assert.equal(await jabberCard(page).locator('.velkin-welcome-desc').textContent(), c.jabber, c.name);
      assert.equal(await page.getByLabel('Jabber address').getAttribute('placeholder'), `you@${xmpp.facts.XMPP_DOMAIN}`);
      assert.match(await jabberCard(page).innerText(), new RegExp(`This hosted service accepts: ${xmpp.facts.XMPP_DOMAIN}\n`));
    }
    assert.equal(await page.getByRole('link', { name: 'Desktop downloads ↗' }).getAttribute('href'),
      (await page.evaluate(() => window.Alpine.$data(document.body).session.productUrl)) + '#desktop');
    assert.deepEqual(problems, [], c.name);
    await page.screenshot({ path: `${process.env.TMPDIR || '/tmp'}/velkin-sign-in-${c.name.replace(/ /g, '-')}.png`, fullPage: true });
    await context.close();
  }
});

test('the button waits for both fields, refusals show the engine\'s text, a sign-in opens the app', async () => {
  const { page, context, problems } = await welcome();
  const domain = xmpp.facts.XMPP_DOMAIN;
  const button = page.getByRole('button', { name: 'Sign in to Velkin' });
  const address = page.getByLabel('Jabber address');
  const password = page.getByLabel('Password');
  assert.equal(await page.evaluate(() => document.activeElement?.name), 'jid', 'the address field has the focus');
  assert.equal(await button.isDisabled(), true);
  await address.fill(`alice@${domain}`);
  assert.equal(await button.isDisabled(), true);
  await password.fill('wrong');
  assert.equal(await button.isDisabled(), false);

  const alert = page.getByRole('alert');
  await button.click();
  await alert.filter({ hasText: "Couldn't sign in. Check your address and password." }).waitFor();
  await address.fill('alice@example.org');
  await button.click();
  await alert.filter({ hasText: `This server only accepts sign-ins from: ${domain}` }).waitFor();

  await address.fill(`alice@${domain}`);
  await password.fill('alice-pw');
  await button.click();
  await page.getByLabel('Welcome to Velkin').waitFor({ state: 'hidden' });
  const state = await page.evaluate(() => {
    const d = window.Alpine.$data(document.body);
    return { open: d.loginOpen, jid: d.session.jid, password: d.loginForm.password };
  });
  assert.deepEqual(state, { open: false, jid: `alice@${domain}`, password: '' });
  // The refused tries are the engine's answers, nothing else went wrong.
  assert.deepEqual(problems, []);
  await context.close();
});

test('below 800 pixels the page is one column without the picture', async () => {
  const wide = await welcome();
  assert.equal(await wide.page.locator('.velkin-welcome-preview').isVisible(), true);
  const columnsWide = await wide.page.locator('.velkin-welcome-layout').evaluate((el) => getComputedStyle(el).gridTemplateColumns.split(' ').length);
  assert.equal(columnsWide, 2);
  await wide.context.close();

  const narrow = await welcome({ viewport: { width: 640, height: 900 } });
  assert.equal(await narrow.page.locator('.velkin-welcome-preview').isVisible(), false);
  const layout = narrow.page.locator('.velkin-welcome-layout');
  assert.equal(await layout.evaluate((el) => getComputedStyle(el).gridTemplateColumns.split(' ').length), 1);
  assert.ok((await layout.boundingBox()).width <= 540);
  await narrow.page.screenshot({ path: `${process.env.TMPDIR || '/tmp'}/velkin-sign-in-narrow.png`, fullPage: true });
  await narrow.context.close();
});
