// Phone notifications end to end, inside network and mount namespaces of their own
// (tests/support/own-network --test-net; skipped elsewhere): the page turns notifications on with a fake
// browser subscription (a key pair made here, an allow-listed endpoint), the real engine sends
// its test notification to the stand-in push service (tests/support/push_service.py) on
// 203.0.113.10:443, which checks the VAPID token and decrypts the message with the fake
// browser's private key, and the plaintext it got is fed to the real sw.js through DevTools.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createECDH, randomBytes } from 'node:crypto';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';

import { launchBrowser, openPage } from './lib/browser.mjs';
import { startEngine } from './lib/engine.mjs';
import { notificationsWhen, pushDelivery } from './lib/push.mjs';
import { data, waitSettled } from './lib/suite.mjs';
import { inside, outsideOnly, outsideSites, siteAddress } from './lib/test-net.mjs';

const serviceHost = 'updates.push.services.mozilla.com';
const endpoint = `https://${serviceHost}/wpush/v2/netns-phone`;
const script = join(dirname(fileURLToPath(import.meta.url)), '..', 'support', 'push_service.py');

let sites = null;
const browserKey = createECDH('prime256v1');
browserKey.generateKeys();
const auth = randomBytes(16).toString('base64url');
let service = null;
const events = [];
let engine = null;
let browser = null;

// One command to the stand-in and its answer.
let seq = 0;
const answers = new Map();
function command(cmd) {
  const n = ++seq;
  service.stdin.write(JSON.stringify({ ...cmd, seq: n }) + '\n');
  return new Promise((resolve, reject) => answers.set(n, (a) => (a.ok ? resolve(a) : reject(new Error(a.error)))));
}
async function delivery(path) {
  for (let i = 0; i < 600; i++) {
    const found = events.find((e) => e.path === path);
    if (found) return found;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error('no delivery to ' + path);
}

before(async () => {
  if (!inside) return;
  sites = await outsideSites({ prefix: 'velkin-phone-push-', names: [serviceHost], cn: serviceHost });
  const { cert, key } = sites;
  service = spawn('/usr/bin/python3', [script], { stdio: ['pipe', 'pipe', 'inherit'] });
  createInterface({ input: service.stdout }).on('line', (line) => {
    const message = JSON.parse(line);
    if (message.event) events.push(message);
    else answers.get(message.seq)?.(message);
  });
  await command({ cmd: 'listen', address: siteAddress, port: 443, cert, key });
  await command({ cmd: 'browser', private: browserKey.getPrivateKey().toString('base64url'), auth });
  engine = await startEngine({ args: ['-demo'], env: { DEMO_NODIGEST: '1', SSL_CERT_FILE: cert } });
  browser = await launchBrowser();
});

after(async () => {
  if (!inside) return;
  await browser?.close();
  await engine?.stop();
  if (service) {
    service.stdin.end();
    await new Promise((resolve) => service.on('exit', resolve));
  }
  await sites?.close();
});

test('the test notification from the engine to the phone', { skip: outsideOnly, timeout: 120000 }, async () => {
  const { page, context } = await openPage(browser, engine.base + '/m',
    { viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true });
  await waitSettled(page);
  await context.grantPermissions(['notifications'], { origin: engine.base });
  // The phone page may have registered the worker at its start already.
  const workerStarted = context.waitForEvent('serviceworker').catch(() => null);
  // The real worker, with a fake push manager in front of it.
  await page.evaluate(async ([point, secret, address]) => {
    const P = window.VelkinPush;
    const real = P.env;
    const subscription = {
      endpoint: address,
      toJSON: () => ({ endpoint: address, expirationTime: null, keys: { p256dh: point, auth: secret } }),
      unsubscribe: async () => true,
    };
    let subscribed = false;
    P.env = { ...real, ask: async () => 'granted', current: async () => (subscribed ? subscription : null),
      subscribe: async () => { subscribed = true; return subscription; } };
    P.listen();
    await P.refresh(window.Alpine.$data(document.body));
  }, [browserKey.getPublicKey().toString('base64url'), auth, endpoint]);
  const worker = context.serviceWorkers()[0] || await workerStarted;
  assert.ok(worker);
  const run = (id) => page.evaluate((which) => {
    const d = window.Alpine.$data(document.body);
    return window.VelkinMobile.items('settingsRow', d).find((r) => r.id === which).run(d);
  }, id);
  assert.equal(await data(page, (d) => d.pushState), 'off');
  await run('push');
  assert.equal(await data(page, (d) => d.pushState), 'on');
  await run('push-test');

  const got = await delivery('/wpush/v2/netns-phone');
  assert.equal(got.error, undefined, got.error);
  assert.equal(got.status, 201);
  assert.equal(got.claims.aud, `https://${serviceHost}`);
  const payload = JSON.parse(got.payload);
  assert.deepEqual(payload, { title: 'Velkin', body: 'Phone notifications are working.', hash: '', tag: 'test', test: true });

  // what the push service carried, into the real worker
  const deliver = await pushDelivery(context, page, engine.base);
  await deliver(got.payload);
  const shown = await notificationsWhen(page, (n) => n > 0);
  assert.deepEqual(shown, [{ title: 'Velkin', body: 'Phone notifications are working.', tag: 'test', data: '', icon: '/icons/icon-192.png' }]);

  // tapped with the page open: no new window, the page stays where it is (the test names no chat)
  const pagesBefore = context.pages().length;
  await worker.evaluate(async () => {
    const [n] = await self.registration.getNotifications();
    self.dispatchEvent(new NotificationEvent('notificationclick', { notification: n }));
  });
  await notificationsWhen(page, (n) => n === 0);
  assert.equal(context.pages().length, pagesBefore);
  await context.close();
});
