// Phone notifications in headless chromium against the demo engine. A real PushManager
// subscription can't be made here (headless chromium refuses it and the vendors' push services
// are out of reach), so VelkinPush.env is replaced by a fake whose subscription carries a key
// pair made by the test and an allow-listed endpoint; the engine takes it for real. The real
// sw.js is fed pushes through DevTools (ServiceWorker.deliverPushMessage) and its notifications
// read back with registration.getNotifications(). The page core's browser alerts run with the
// Notification and AudioContext constructors replaced by recorders.
import assert from 'node:assert/strict';
import { createECDH, randomBytes } from 'node:crypto';
import { describe, test } from 'node:test';

import { notificationsWhen, pushDelivery } from './lib/push.mjs';
import { browserSuite, data, waitSettled } from './lib/suite.mjs';

const web = browserSuite({ args: ['-demo'], env: { DEMO_NODIGEST: '1' } });
const endpoint = 'https://updates.push.services.mozilla.com/wpush/v2/phone-test';
const iPhone = 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.4 Mobile/15E148 Safari/604.1';

function browserKeys() {
  const ecdh = createECDH('prime256v1');
  ecdh.generateKeys();
  return { p256dh: ecdh.getPublicKey().toString('base64url'), auth: randomBytes(16).toString('base64url') };
}

async function phone(contextOptions = {}, how = {}) {
  const opened = await web.open('/m', { contextOptions: { viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true, ...contextOptions }, ...how });
  await waitSettled(opened.page);
  return opened;
}

// Installs a fake env in the page: `fake` names what differs from a supported browser with
// permission "default" and no subscription.
const fakeEnv = (page, fake) => page.evaluate(([f, sub]) => {
  const record = (window.pushCalls = []);
  const subscription = {
    endpoint: sub.endpoint,
    toJSON: () => ({ endpoint: sub.endpoint, expirationTime: null, keys: { p256dh: sub.p256dh, auth: sub.auth } }),
    unsubscribe: async () => { record.push('unsubscribe'); window.pushSubscribed = false; return true; },
  };
  window.pushSubscribed = !!f.subscribed;
  window.pushPermission = f.permission || 'default';
  window.VelkinPush.registration = null;
  window.VelkinPush.env = {
    supported: () => f.supported !== false,
    permission: () => window.pushPermission,
    ask: async () => { record.push('ask'); window.pushPermission = f.answer || 'granted'; return window.pushPermission; },
    register: async () => { record.push('register'); if (f.registerFails) throw new Error('no worker'); return { fake: true }; },
    current: async () => (window.pushSubscribed ? subscription : null),
    subscribe: async (reg, key) => { record.push('subscribe ' + key.length + ' ' + (key instanceof Uint8Array)); window.pushSubscribed = true; return subscription; },
  };
}, [fake, { endpoint, ...browserKeys() }]);

const row = (page, id) => data(page, (d, which) => {
  const it = window.VelkinMobile.items('settingsRow', d).find((r) => r.id === which);
  return it ? d.itemLabel(it) : null;
}, id);
const runRow = (page, id) => page.evaluate((which) => {
  const d = window.Alpine.$data(document.body);
  const it = window.VelkinMobile.items('settingsRow', d).find((r) => r.id === which);
  return it.run(d);
}, id);
const refresh = (page) => page.evaluate(() => window.VelkinPush.refresh(window.Alpine.$data(document.body)));
const toasts = (page) => data(page, (d) => d.toasts.map((t) => `${t.kind}: ${t.text}`));
const subscriptions = (page) => data(page, async (d) => (await d.api('GET', '/api/push/key')).subscriptions);

describe('the phone notifications row', () => {
  test('states, hints, turning on and off, the test row', async () => {
    const { page, context } = await phone();
    const rows = await data(page, (d) => window.VelkinMobile.items('settingsRow', d).map((it) => `${it.id} ${it.order} ${it.icon}`));
    assert.deepEqual(rows.slice(0, 1), ['push 5 bell-ring'], 'the push row leads the Settings rows');

    const cases = [
      [{ supported: false }, 'unsupported', 'Phone notifications: Unavailable',
        "info: This browser can't receive notifications while closed. Velkin also needs to be served over HTTPS."],
      [{ registerFails: true }, 'unsupported', 'Phone notifications: Unavailable', null],
      [{ permission: 'denied' }, 'blocked', 'Phone notifications: Unavailable',
        "info: Notifications are blocked for Velkin. Allow them in your phone's settings."],
      [{}, 'off', 'Phone notifications: Off', null],
    ];
    for (const [fake, state, label, hint] of cases) {
      await fakeEnv(page, fake);
      await refresh(page);
      assert.equal(await data(page, (d) => d.pushState), state, JSON.stringify(fake));
      assert.equal(await row(page, 'push'), label, JSON.stringify(fake));
      assert.equal(await row(page, 'push-test'), null, 'the test row shows only when on');
      if (hint) {
        await runRow(page, 'push');
        assert.ok((await toasts(page)).includes(hint), JSON.stringify(await toasts(page)));
      }
    }
    await data(page, (d) => { d.pushState = 'unknown'; });
    assert.equal(await row(page, 'push'), 'Phone notifications: …');
    await runRow(page, 'push');
    assert.ok((await toasts(page)).includes('info: Checking…'));

    // a refused permission: nothing subscribed, the error toast
    await fakeEnv(page, { answer: 'denied' });
    await refresh(page);
    await runRow(page, 'push');
    assert.equal(await data(page, (d) => d.pushState), 'blocked');
    assert.ok((await toasts(page)).includes("error: Notifications were not allowed. You can change that in your phone's settings."));

    // turning on: the server key as 65 bytes, the subscription sent with its label
    await fakeEnv(page, {});
    await refresh(page);
    const sent = page.waitForRequest((r) => r.url().endsWith('/api/push/subscribe'));
    await runRow(page, 'push');
    const body = JSON.parse((await sent).postData());
    assert.equal(body.endpoint, endpoint);
    assert.equal(body.label, 'Phone browser', 'a user agent that names no known phone');
    assert.ok(body.keys.p256dh && body.keys.auth);
    assert.deepEqual(await page.evaluate(() => window.pushCalls), ['register', 'ask', 'subscribe 65 true']);
    assert.equal(await data(page, (d) => d.pushState), 'on');
    assert.equal(await row(page, 'push'), 'Phone notifications: On');
    assert.ok((await toasts(page)).includes('ok: Phone notifications are on.'));
    assert.equal(await subscriptions(page), 1);

    // on: the test row sends a test, and a refresh sends the subscription again
    assert.equal(await row(page, 'push-test'), 'Send a test notification');
    const tested = page.waitForRequest((r) => r.url().endsWith('/api/push/test') && r.method() === 'POST');
    await runRow(page, 'push-test');
    await tested;
    assert.ok((await toasts(page)).includes('ok: Sent. It should arrive in a moment.'));
    // the refresh's copy is held on its way; turning off straight away must not
    // let it land after the unsubscribe
    await page.route('**/api/push/subscribe', async (route) => {
      await new Promise((r) => setTimeout(r, 400));
      await route.continue();
    });
    const again = page.waitForRequest((r) => r.url().endsWith('/api/push/subscribe'));
    const answered = page.waitForResponse((r) => r.url().endsWith('/api/push/subscribe'));
    await refresh(page);
    await again;

    // turning off
    const gone = page.waitForRequest((r) => r.url().endsWith('/api/push/unsubscribe'));
    await runRow(page, 'push');
    assert.deepEqual(JSON.parse((await gone).postData()), { endpoint });
    assert.ok((await page.evaluate(() => window.pushCalls)).includes('unsubscribe'));
    assert.equal(await data(page, (d) => d.pushState), 'off');
    assert.ok((await toasts(page)).includes('ok: Phone notifications are off.'));
    await answered;
    assert.equal(await subscriptions(page), 0);
    await context.close();
  });

  test('the hooks: boot and resume refresh the state, resume and online reconnect a stale stream', async () => {
    const { page, context } = await phone();
    await fakeEnv(page, { subscribed: true });
    const after = (hook) => page.evaluate(async (name) => {
      const d = window.Alpine.$data(document.body);
      let reconnects = 0;
      const own = d.reconnectIfStale;
      d.reconnectIfStale = () => { reconnects++; };
      d.pushState = 'unknown';
      d.hook(name);
      for (let i = 0; i < 100 && d.pushState === 'unknown'; i++) await new Promise((r) => setTimeout(r, 20));
      d.reconnectIfStale = own;
      return [d.pushState, reconnects];
    }, hook);
    assert.deepEqual(await after('boot'), ['on', 0]);
    assert.deepEqual(await after('resume'), ['on', 1]);
    assert.deepEqual(await after('online'), ['unknown', 1], 'online reconnects and leaves the state alone');
    await context.close();
  });

  test('an iPhone in the browser is asked to install first', async () => {
    const { page, context } = await phone({ userAgent: iPhone });
    await fakeEnv(page, { supported: false });
    await refresh(page);
    assert.equal(await data(page, (d) => d.pushState), 'needs-install');
    assert.equal(await row(page, 'push'), 'Phone notifications: Unavailable');
    await runRow(page, 'push');
    assert.ok((await toasts(page)).includes('info: On an iPhone, add Velkin to your Home Screen first (Share, then Add to Home Screen), then open it from there.'));
    assert.equal(await page.evaluate(() => window.VelkinPush.label()), 'iPhone browser');
    await context.close();
  });
});

describe('the service worker', () => {
  test('shows every push and opens the conversation in the open page', async () => {
    const { page, context } = await phone();
    await context.grantPermissions(['notifications'], { origin: web.base });
    // The phone page may have registered the worker at its start already.
    const workerStarted = context.waitForEvent('serviceworker').catch(() => null);
    await page.evaluate(async () => {
      window.VelkinPush.registration = await window.VelkinPush.env.register();
      window.VelkinPush.listen();
    });
    const worker = context.serviceWorkers()[0] || await workerStarted;
    const deliver = await pushDelivery(context, page, web.base);
    const shown = async (data) => {
      await page.evaluate(async () => { for (const n of await (await navigator.serviceWorker.ready).getNotifications()) n.close(); });
      await deliver(data);
      return notificationsWhen(page, (n) => n > 0);
    };
    const hash = 'demo|ann@example.org';
    assert.deepEqual(await shown(JSON.stringify({ title: 'Ann', body: 'lunch?', hash, tag: hash, test: false })),
      [{ title: 'Ann', body: 'lunch?', tag: hash, data: hash, icon: '/icons/icon-192.png' }]);
    const defaults = { title: 'Velkin', body: '', tag: '', data: '', icon: '/icons/icon-192.png' };
    assert.deepEqual(await shown(''), [defaults], 'no payload');
    assert.deepEqual(await shown('{"body":7,"hash":{"x":1}}'), [defaults], 'JSON without title, odd members');
    assert.deepEqual(await shown('plain words'), [{ ...defaults, body: 'plain words' }], 'not JSON');
    assert.deepEqual(await shown('[1,2]'), [{ ...defaults, body: '[1,2]' }], 'JSON but no object');

    // a tap inside the worker: the open page is told, and opens the conversation
    await shown(JSON.stringify({ title: 'Ann', body: 'lunch?', hash, tag: 'ann' }));
    await worker.evaluate(async () => {
      const [n] = await self.registration.getNotifications();
      self.dispatchEvent(new NotificationEvent('notificationclick', { notification: n }));
    });
    await page.waitForFunction((h) => decodeURIComponent(location.hash) === '#' + h, hash);
    await notificationsWhen(page, (n) => n === 0);
    await context.close();
  });
});

describe('browser alerts of an open page', () => {
  // The recorders, installed before the page's own scripts.
  const recorders = () => {
    window.made = [];
    window.tones = [];
    class Param {
      constructor(log) { this.log = log; this.value = 0; }
      setValueAtTime(v, t) { this.log.push(['set', v, t]); }
      exponentialRampToValueAtTime(v, t) { this.log.push(['exp', v, t]); }
    }
    window.AudioContext = class {
      constructor() { this.currentTime = 5; this.destination = {}; window.audioContexts = (window.audioContexts || 0) + 1; }
      createOscillator() {
        const tone = { frequency: { value: 0 }, connect() {}, start(t) { tone.start = t; }, stop(t) { tone.stop = t; } };
        window.tones.push(tone);
        return tone;
      }
      createGain() { const log = []; window.tones[window.tones.length - 1].gain = log; return { gain: new Param(log), connect() {} }; }
    };
    window.realNotification = window.Notification;
  };

  test('the beep: pitches, start times and gains', async () => {
    const { page, context } = await phone({}, { prepare: (p) => p.addInitScript(recorders) });
    const beep = (name, volume) => data(page, (d, [n, v]) => {
      window.tones = [];
      d.beep(n, v);
      return window.tones.map((t) => {
        const start = t.start;
        return [Math.round(t.frequency.value * 100) / 100, +(start - 5).toFixed(3), +(t.stop - start).toFixed(3),
          t.gain.map(([k, v, at]) => [k, +v.toFixed(4), +(at - start).toFixed(3)])];
      });
    }, [name, volume]);
    const gains = (peak) => [['set', 0.0001, 0], ['exp', peak, 0.01], ['exp', 0.0001, 0.25]];
    assert.deepEqual(await beep('Ping', 50), [[1046, 0, 0.3, gains(0.15)], [1307.5, 0.12, 0.3, gains(0.15)]]);
    const pitches = { Glass: 880, Pop: 660, Tink: 1320, Hero: 523, Sosumi: 740, Nothing: 880 };
    for (const [name, pitch] of Object.entries(pitches)) {
      const tones = await beep(name, 100);
      assert.deepEqual(tones.map((t) => t[0]), [pitch, pitch * 1.25], name);
      assert.equal(tones[0][3][1][1], 0.3, name);
    }
    assert.equal((await beep('Glass'))[0][3][1][1], 0.21, 'volume 70 by default');
    assert.equal((await beep('Glass', 0))[0][3][1][1], 0.001, 'never below 0.001');
    assert.equal(await page.evaluate(() => window.audioContexts), 1, 'one audio context per page');
    await context.close();
  });

  test('pop-ups as browser notifications, with the fallbacks', async () => {
    const { page, context } = await phone({}, { prepare: (p) => p.addInitScript(recorders) });
    const notifyReports = [];
    page.on('request', (r) => { if (r.url().endsWith('/api/notify/browser')) notifyReports.push(JSON.parse(r.postData())); });
    const useNotification = (kind) => page.evaluate((k) => {
      window.made = [];
      window.Notification = class {
        static get permission() { return k === 'denied' ? 'denied' : 'granted'; }
        constructor(title, options) {
          if (k === 'throws') throw new TypeError('Illegal constructor');
          window.made.push({ title, ...options });
          this.closed = false;
        }
        close() { this.closed = true; }
      };
    }, kind);

    // a sound without a pop-up: a beep and an activity note, nothing shown
    await useNotification('granted');
    await data(page, (d) => { window.tones = []; d.onAlert({ sound: 'Pop', volume: 40, title: 'Ann', body: 'just a sound', hash: 'demo|ann@example.org' }); });
    assert.equal(await page.evaluate(() => window.tones.length), 2);
    assert.deepEqual(await page.evaluate(() => window.made), []);
    assert.deepEqual(await data(page, (d) => { const n = d.nlog[0]; return [n.kind, n.text, n.hash, n.title]; }),
      ['alert', 'just a sound', 'demo|ann@example.org', 'Ann']);

    // permission granted (and newly so: reported): the notification with its tag, a click opens the chat
    await data(page, (d) => { d.notifyPerm = 'default'; });
    notifyReports.length = 0;
    await data(page, (d) => d.onAlert({ popup: true, title: 'Ann', body: 'hi', hash: 'demo|ann@example.org', tag: 'ann' }));
    assert.deepEqual(await page.evaluate(() => window.made), [{ title: 'Ann', body: 'hi', tag: 'ann', renotify: true }]);
    assert.equal(await data(page, (d) => d.notifyPerm), 'granted');
    for (let i = 0; i < 100 && !notifyReports.length; i++) await page.waitForTimeout(50);
    assert.deepEqual(notifyReports, [{ on: true }]);

    // showing fails: the error toast, and the engine is told to show its own
    await useNotification('throws');
    const fellBack = page.waitForRequest((r) => r.url().endsWith('/api/notify/browser'));
    await data(page, (d) => d.onAlert({ popup: true, title: 'Ann', body: 'hi' }));
    assert.deepEqual(JSON.parse((await fellBack).postData()), { on: false });
    assert.ok((await toasts(page)).includes("error: Couldn't show a notification: Illegal constructor"));

    // not allowed: nothing shown; a test alert says why
    await useNotification('denied');
    await data(page, (d) => d.onAlert({ popup: true, title: 'Velkin', body: 'Alerts are working.', tag: 'test', test: true }));
    assert.deepEqual(await page.evaluate(() => window.made), []);
    assert.ok((await toasts(page)).includes('info: Pop-ups are off for this window. Turn on notifications in Settings → Alerts, or choose macOS notifications there.'));

    // asking for permission reports the answer
    await page.evaluate(() => { window.Notification = class { static get permission() { return 'default'; } static async requestPermission() { return 'denied'; } }; });
    const asked = page.waitForRequest((r) => r.url().endsWith('/api/notify/browser'));
    await data(page, (d) => d.requestNotify());
    assert.deepEqual(JSON.parse((await asked).postData()), { on: false });
    assert.equal(await data(page, (d) => d.notifyPerm), 'denied');
    await page.evaluate(() => { delete window.Notification; });
    await data(page, (d) => d.requestNotify());
    assert.ok((await toasts(page)).includes('error: This browser does not support notifications'));
    await context.close();
  });
});
