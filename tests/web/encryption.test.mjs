// Encryption in the page: the lock button of a one-to-one chat and the "Encryption" dialog, over
// the fixture's chats with the work account's OMEMO and OpenPGP switched on. The six encryption
// routes are stood in by the test (a contact with two OMEMO devices, one with a refused device,
// one with nothing published, one with only an OpenPGP key, and the account's encryption log);
// every request the page sends is recorded and checked.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, test } from 'node:test';

import { snapshot } from './lib/fixture.mjs';
import { browserSuite, data, waitSettled } from './lib/suite.mjs';

const shots = process.env.VELKIN_SHOTS || join(tmpdir(), 'velkin-shots');
mkdirSync(shots, { recursive: true });

const web = browserSuite({ args: ['-demo'], env: { DEMO_NODIGEST: '1' } });

const ALICE = 'alice@work.example';
const BOB = 'bob@work.example';
const CAROL = 'carol@work.example';
const ERIN = 'erin@work.example';
const DAVE = 'dave@work.example';
const OPS = 'ops@conference.work.example';
const OCCUPANT = OPS + '/carol';
const MOM = 'mom@home.example';

const OWN = {
  deviceId: 4242, fp: '0a1b2c3d 4e5f6071 8293a4b5 c6d7e8f9 0a1b2c3d 4e5f6071 8293a4b5 c6d7e8f9',
  deviceId1: 77, fp1: '05aa11bb 22cc33dd 44ee55ff 66007711 88229933 aa44bb55 cc66dd77 ee88ff99',
};
const OWN_PGP = '0123456789ABCDEF0123456789ABCDEF01234567';
const ALICE_KEY = 'ABCD EF01 2345 6789 ABCD  EF01 2345 6789 ABCD EF01';

// The engine's answers of GET /api/omemo, by address.
function infos() {
  const pgp = (keys, supported = keys.length > 0) => ({ enabled: true, supported, fp: OWN_PGP, keys });
  return {
    [ALICE]: {
      enabled: true, supported: true, mode: '', active: true, proto: 'omemo', pgp: pgp([{ fp: ALICE_KEY, level: 'auto' }]), ...OWN,
      devices: [
        { id: 1111, proto: 'omemo', label: 'Phone', fp: 'aa11aa11 bb22bb22 cc33cc33 dd44dd44 ee55ee55 ff66ff66 00770077 11881188', level: 'verified' },
        { id: 2222, proto: 'omemo1', fp: '99009900 88118811 77227722 66336633 55445544 44554455 33663366 22772277', level: 'auto' },
      ],
    },
    [CAROL]: {
      enabled: true, supported: true, mode: 'off', active: false, pgp: pgp([]), ...OWN,
      devices: [
        { id: 3333, proto: 'omemo', label: 'Laptop', fp: 'c0c0c0c0 c1c1c1c1 c2c2c2c2 c3c3c3c3 c4c4c4c4 c5c5c5c5 c6c6c6c6 c7c7c7c7', level: 'untrusted' },
        { id: 3334, proto: 'omemo', level: '' },
      ],
    },
    [BOB]: { enabled: true, supported: false, mode: '', active: false, pgp: pgp([]), ...OWN, devices: [] },
    // An account that has not connected since its OMEMO keys were made: none to show yet.
    [DAVE]: { enabled: true, supported: true, mode: '', active: false, pgp: pgp([]), keysPending: true,
      devices: [{ id: 4444, proto: 'omemo', fp: 'd0d0d0d0 d1d1d1d1 d2d2d2d2 d3d3d3d3 d4d4d4d4 d5d5d5d5 d6d6d6d6 d7d7d7d7', level: 'auto' }] },
    [ERIN]: {
      enabled: true, supported: false, mode: 'openpgp', active: true, proto: 'openpgp', ...OWN, devices: [], error: 'the device list could not be fetched',
      pgp: pgp([{ fp: '1111 2222 3333 4444 5555  6666 7777 8888 9999 0000', level: 'verified' }]),
    },
  };
}

// The account's encryption log as the engine answers it: newest first.
const LOG = [
  { id: 3, time: '2026-12-21T11:58:00Z', acct: 'work', dir: 'recv', proto: 'omemo', jid: ALICE, status: 'ok', text: 'decrypted' },
  { id: 2, time: '2026-12-21T11:57:30Z', acct: 'work', dir: 'send', proto: 'omemo+omemo1', jid: ALICE, status: 'info', text: 'encrypted element',
    raw: '<encrypted xmlns="urn:xmpp:omemo:2">\n<header sid="4242"/>\n</encrypted>' },
  { id: 1, time: '2026-12-21T11:57:00Z', acct: 'work', dir: 'keys', proto: '', jid: CAROL, status: 'fail', text: 'no bundle for device 3334' },
];

// Stands in for the six encryption routes. A change is applied to the answers, so the page's
// next load shows it; `failNext` makes the next change or log request fail with that text,
// `failLoad` makes every GET /api/omemo fail.
async function standIn(page) {
  const st = { infos: infos(), log: structuredClone(LOG), loads: [], logLoads: [], posts: [], failNext: '', failLoad: false };
  const refuse = (route) => {
    const error = st.failNext;
    st.failNext = '';
    return route.fulfill({ status: 400, json: { error } });
  };
  await page.route((u) => u.pathname === '/api/omemo', (route) => {
    const u = new URL(route.request().url());
    st.loads.push({ account: u.searchParams.get('account'), jid: u.searchParams.get('jid') });
    if (st.failLoad) return route.fulfill({ status: 400, json: { error: 'the account is not online' } });
    return route.fulfill({ json: st.infos[u.searchParams.get('jid')] || st.infos[BOB] });
  });
  await page.route((u) => u.pathname === '/api/encryption/log', (route) => {
    st.logLoads.push(new URL(route.request().url()).searchParams.get('account'));
    if (st.failNext) return refuse(route);
    return route.fulfill({ json: st.log });
  });
  const changes = {
    '/api/omemo/mode': (b) => { st.infos[b.jid].mode = b.mode; },
    '/api/omemo/trust': (b) => { st.infos[b.jid].devices.find((d) => d.id === b.device && d.proto === b.proto).level = b.level; },
    '/api/openpgp/trust': (b) => { st.infos[b.jid].pgp.keys.find((k) => k.fp === b.fp).level = b.level; },
    '/api/encryption/log/clear': () => { st.log = []; },
  };
  for (const [path, apply] of Object.entries(changes)) {
    await page.route((u) => u.pathname === path, (route) => {
      const body = route.request().postDataJSON();
      st.posts.push({ path, body });
      if (st.failNext) return refuse(route);
      apply(body);
      return route.fulfill({ json: { ok: true } });
    });
  }
  return st;
}

// The fixture with OMEMO and OpenPGP on for the work account (the home account has neither),
// chats with each stood-in contact and a private chat with a room participant.
function encSnapshot() {
  const snap = snapshot();
  Object.assign(snap.accounts[0], { omemo: true, openpgp: true });
  const chat = (jid, name) => ({ jid, kind: 'chat', name, subject: '', joined: true, nick: '', notify: '', unread: 0, mentions: 0, occupants: [], msgs: [] });
  snap.state[0].convs.push(chat(BOB, 'Bob Ortega'), chat(CAROL, 'Carol Diaz'), chat(ERIN, 'Erin Walsh'), chat(DAVE, 'Dave Kim'), chat(OCCUPANT, 'carol'));
  snap.state[1].convs.push(chat(MOM, 'Mom'));
  return snap;
}

// A page on the fixture with the routes stood in and the clipboard recorded; `session` is laid
// over the engine's session answer.
async function encPage({ session = null } = {}) {
  let st;
  const { page, context, seen } = await web.open('/', {
    prepare: async (p) => {
      st = await standIn(p);
      await p.addInitScript(() => {
        Object.defineProperty(navigator, 'clipboard', {
          configurable: true,
          value: { writeText: (text) => (window.__clipRefuse ? Promise.reject(new Error('refused')) : ((window.__clip = text), Promise.resolve())) },
        });
      });
      if (session) {
        await p.route('**/api/session', async (route) => {
          const res = await route.fetch();
          await route.fulfill({ response: res, json: { ...(await res.json()), ...session } });
        });
      }
    },
  });
  // (settled: the launch screen is gone, so the header's buttons can be seen and clicked)
  await waitSettled(page);
  await page.evaluate((s) => window.Alpine.$data(document.body).handle('snapshot', s), encSnapshot());
  return { page, context, seen, st };
}

const selectChat = async (page, acct, jid) => {
  await page.evaluate(([a, j]) => window.Alpine.$data(document.body).select(a, j), [acct, jid]);
  await page.waitForFunction(([a, j]) => {
    const d = window.Alpine.$data(document.body);
    return d.active && d.active.acct === a && d.active.jid === j && document.querySelector('[data-conversation]');
  }, [acct, jid]);
};
// Waits until the page has every load it asked for answered and drawn.
const settle = (page) => page.evaluate(() => new Promise((r) => setTimeout(r, 50)).then(() => new Promise((r) => requestAnimationFrame(r))));
const lock = (page) => page.locator('[data-enc-lock]');
const dialog = (page) => page.locator('[data-dialog="omemo"]');
// Which of the two locks an icon element draws.
const iconOf = (loc) => loc.locator('svg').evaluate((svg) => {
  const same = (name) => window.lucide.createElement(window.lucide.icons[name]).innerHTML === svg.innerHTML;
  return same('Lock') ? 'lock' : same('LockOpen') ? 'lock-open' : null;
});
const norm = (s) => String(s).replace(/[\u202f\u00a0]/g, ' ');

async function openDialog(page, jid) {
  await selectChat(page, 'work', jid);
  await lock(page).waitFor({ state: 'visible' });
  await lock(page).click();
  await dialog(page).waitFor({ state: 'visible' });
}

describe('the lock button', () => {
  test('shows whether the chat is encrypted and with what, and only on chats that can be', async () => {
    const { page, context, seen, st } = await encPage();
    const cases = [
      { jid: ALICE, tip: 'Encrypted (OMEMO 2) · click for details', icon: 'lock', green: true },
      { jid: ERIN, tip: 'Encrypted (OpenPGP) · click for details', icon: 'lock', green: true },
      { jid: CAROL, tip: 'Not encrypted · click to turn it on', icon: 'lock-open', green: false },
      { jid: BOB, tip: 'This contact has not published encryption keys', icon: 'lock-open', green: false },
    ];
    for (const c of cases) {
      await selectChat(page, 'work', c.jid);
      await page.waitForFunction((tip) => document.querySelector('[data-enc-lock]')?.getAttribute('data-tip') === tip, c.tip);
      assert.equal(await lock(page).isVisible(), true, c.jid);
      const cls = await lock(page).getAttribute('class');
      assert.equal(cls.includes('text-emerald-600'), c.green, c.jid + ': ' + cls);
      assert.equal(cls.includes('text-zinc-400'), !c.green, c.jid + ': ' + cls);
      assert.equal(await iconOf(lock(page)), c.icon, c.jid);
    }
    assert.deepEqual(st.loads, cases.map((c) => ({ account: 'work', jid: c.jid })));

    // a room, a room participant's address and an account without encryption: no lock, no question
    for (const [acct, jid] of [['work', OPS], ['work', OCCUPANT], ['home', MOM]]) {
      await selectChat(page, acct, jid);
      await settle(page);
      await lock(page).waitFor({ state: 'hidden' });
    }
    assert.equal(st.loads.length, cases.length, JSON.stringify(st.loads));
    assert.deepEqual(seen.problems, []);
    await context.close();
  });

  test('in server mode there is no lock and no question to the engine', async () => {
    const { page, context, seen, st } = await encPage({ session: { serverMode: true, loggedIn: true } });
    assert.equal(await data(page, (d) => d.session.serverMode), true);
    for (const jid of [ALICE, CAROL]) {
      await selectChat(page, 'work', jid);
      await settle(page);
      assert.equal(await lock(page).isVisible(), false, jid);
    }
    await data(page, (d) => d.handle('omemo', { account: 'work', jid: 'alice@work.example' }));
    await settle(page);
    assert.deepEqual(st.loads, []);
    assert.equal(seen.calls.filter((c) => c.path.startsWith('/api/omemo') || c.path.startsWith('/api/encryption')).length, 0);
    await context.close();
  });

  test('a live "omemo" event reloads the chats the page shows; a failed load is silent and keeps the lock', async () => {
    const { page, context, seen, st } = await encPage();
    await selectChat(page, 'work', CAROL);
    await selectChat(page, 'work', ALICE);
    await page.waitForFunction(() => document.querySelector('[data-enc-lock]')?.getAttribute('data-tip').startsWith('Encrypted'));
    assert.equal(st.loads.length, 2);

    // the open chat's keys changed: it is no longer encrypted
    st.infos[ALICE] = { ...st.infos[ALICE], active: false, proto: '' };
    await data(page, (d) => d.handle('omemo', { account: 'work', jid: 'alice@work.example' }));
    await page.waitForFunction(() => document.querySelector('[data-enc-lock]').getAttribute('data-tip') === 'Not encrypted · click to turn it on');
    assert.match(await lock(page).getAttribute('class'), /text-zinc-400/);
    // a chat loaded before is reloaded too; one the page never showed is not asked about, nor
    // the same address under another account
    await data(page, (d) => d.handle('omemo', { account: 'work', jid: 'carol@work.example' }));
    await data(page, (d) => d.handle('omemo', { account: 'work', jid: 'dave@work.example' }));
    await data(page, (d) => d.handle('omemo', { account: 'home', jid: 'alice@work.example' }));
    await settle(page);
    assert.deepEqual(st.loads.slice(2), [{ account: 'work', jid: ALICE }, { account: 'work', jid: CAROL }]);

    // the engine cannot answer: nothing is said and the lock stays as it was
    st.failLoad = true;
    st.infos[ALICE] = { ...st.infos[ALICE], active: true, proto: 'omemo' };
    await data(page, (d) => d.handle('omemo', { account: 'work', jid: 'alice@work.example' }));
    await selectChat(page, 'work', ALICE);
    await settle(page);
    assert.equal(st.loads.length, 6);
    assert.equal(await lock(page).getAttribute('data-tip'), 'Not encrypted · click to turn it on');
    assert.equal(await page.locator('[data-toast]').count(), 0);
    assert.deepEqual(seen.problems, []);
    await context.close();
  });
});

describe('the dialog', () => {
  test('shows the chat, the mode, the devices and keys with their trust, and the own keys', async () => {
    const { page, context, seen, st } = await encPage();
    await openDialog(page, ALICE);
    const dlg = dialog(page);
    assert.equal(await page.locator('[data-dialog-fallback]').isVisible(), false);
    assert.equal(await dlg.locator('h2').innerText(), 'Encryption');
    assert.equal(await dlg.locator('[data-enc-line]').innerText(), 'Messages in this chat are end-to-end encrypted with OMEMO 2.');
    assert.equal(await dlg.locator('[data-enc-mode] .set-title').innerText(), 'For this chat');
    assert.equal(await dlg.locator('select').inputValue(), '');
    assert.deepEqual(await dlg.locator('select option').allInnerTexts(), ['Encrypt whenever possible', 'Always encrypt (refuse to send plain)',
      'Always use OMEMO', 'Always use OpenPGP', 'Never encrypt']);
    assert.equal(await dlg.locator('[data-enc-mode] .set-note').innerText(), 'Each message tries OMEMO 2 first, then the original OMEMO, then OpenPGP. ' +
      'If none of them works the message goes out unencrypted (and without a lock), unless you chose to always encrypt. ' +
      "Replies, edits and reactions can't travel in the original OMEMO.");

    const devices = dlg.locator('[data-enc-device]');
    assert.equal(await devices.count(), 2);
    const phone = devices.nth(0);
    assert.match(await phone.innerText(), /^Phone\s+#1111\s+OMEMO 2\s+Verified\s+aa11aa11 bb22bb22/);
    assert.match(await phone.locator('[data-badge]').getAttribute('class'), /text-emerald-700/);
    assert.deepEqual(await phone.locator('button').allInnerTexts(), ["Don't trust"]);
    const second = devices.nth(1);
    assert.match(await second.innerText(), /^Device 2222\s+OMEMO\s+Trusted on first use\s+99009900/);
    assert.deepEqual(await second.locator('button').allInnerTexts(), ['I checked this fingerprint', "Don't trust"]);
    assert.match(await dlg.locator('[data-enc-devices]').innerText(), /Compare these fingerprints with the other person by some other route \(in person, by phone\)\. Once you verify one of their devices, new devices of theirs are not used until you trust them\./);

    const keys = dlg.locator('[data-enc-key]');
    assert.equal(await keys.count(), 1);
    assert.equal(await keys.locator('[data-fp]').innerText(), ALICE_KEY);
    assert.match(await keys.innerText(), /^Key\s+Trusted on first use/);
    assert.deepEqual(await keys.locator('button').allInnerTexts(), ['I checked this fingerprint', "Don't trust"]);

    const own = await dlg.locator('[data-enc-own] .font-mono').allTextContents();
    assert.deepEqual(own, ['OMEMO 2  ' + OWN.fp, 'OMEMO  ' + OWN.fp1, 'OpenPGP  0123 4567 89AB CDEF 0123 4567 89AB CDEF 0123 4567']);
    assert.equal(await dlg.locator('[data-enc-error]:visible').count(), 0);
    await page.screenshot({ path: join(shots, 'encryption-dialog.png') });

    // opening reloads the chat's information
    assert.equal(st.loads.length, 2);
    await dlg.getByRole('button', { name: 'Done' }).click();
    await dlg.waitFor({ state: 'hidden' });
    assert.equal(await data(page, (d) => d.modal), null);
    assert.deepEqual(seen.problems, []);
    await context.close();
  });

  test('a refused device, a device without keys, a contact with nothing, and a problem to show', async () => {
    const { page, context, seen } = await encPage();
    await openDialog(page, CAROL);
    const dlg = dialog(page);
    assert.equal(await dlg.locator('[data-enc-line]').innerText(), 'This contact can use encryption, but it is off (or unavailable) for this chat.');
    assert.equal(await dlg.locator('select').inputValue(), 'off');
    const [laptop, unseen] = [dlg.locator('[data-enc-device]').nth(0), dlg.locator('[data-enc-device]').nth(1)];
    assert.match(await laptop.innerText(), /Not trusted/);
    assert.match(await laptop.locator('[data-badge]').getAttribute('class'), /text-red-700/);
    assert.deepEqual(await laptop.locator('button').allInnerTexts(), ['I checked this fingerprint', 'Trust again']);
    assert.equal(await unseen.locator('[data-fp]').innerText(), 'keys not seen yet');
    assert.match(await unseen.innerText(), /^Device 3334\s+OMEMO 2\s+Trusted on first use/);
    assert.match(await dlg.locator('[data-enc-keys]').innerText(), /^Their OpenPGP keys\s+None published\.$/);
    await page.screenshot({ path: join(shots, 'encryption-refused.png') });
    await page.keyboard.press('Escape');
    await dlg.waitFor({ state: 'hidden' });

    await openDialog(page, BOB);
    assert.equal(await dlg.locator('[data-enc-line]').innerText(),
      'This contact has not published OMEMO or OpenPGP keys, so messages can only be sent unencrypted.');
    await dlg.locator('[data-enc-mode]').waitFor({ state: 'hidden' });
    assert.match(await dlg.locator('[data-enc-devices]').innerText(), /^Their OMEMO devices\s+None published\./);
    assert.match(await dlg.locator('[data-enc-keys]').innerText(), /^Their OpenPGP keys\s+None published\.$/);
    await page.keyboard.press('Escape');

    // Keys not made for good yet: the panel says when they will be, and shows only the OpenPGP one.
    await openDialog(page, DAVE);
    assert.deepEqual(await dlg.locator('[data-enc-own] .font-mono').allTextContents(),
      ['OpenPGP  0123 4567 89AB CDEF 0123 4567 89AB CDEF 0123 4567']);
    assert.equal(await dlg.locator('[data-enc-keys-later]').innerText(),
      "This device's OMEMO keys will be made when this account first connects.");
    await page.keyboard.press('Escape');
    await dlg.waitFor({ state: 'hidden' });
    await openDialog(page, ALICE);
    assert.equal(await dlg.locator('[data-enc-keys-later]').isVisible(), false);
    await page.keyboard.press('Escape');
    await dlg.waitFor({ state: 'hidden' });

    await openDialog(page, ERIN);
    assert.equal(await dlg.locator('[data-enc-line]').innerText(), 'Messages in this chat are end-to-end encrypted with OpenPGP.');
    assert.equal(await dlg.locator('select').inputValue(), 'openpgp');
    assert.deepEqual(await dlg.locator('[data-enc-key] button').allInnerTexts(), ["Don't trust"]);
    assert.equal(await dlg.locator('[data-enc-error]:visible').innerText(), 'the device list could not be fetched');
    assert.deepEqual(seen.problems, []);
    await context.close();
  });

  test('each change sends its request and redraws; a refused one shows the engine\'s text', async () => {
    const { page, context, seen, st } = await encPage();
    await openDialog(page, ALICE);
    const dlg = dialog(page);
    const posts = () => st.posts.map((p) => [p.path, p.body]);

    const n = st.loads.length;
    await dlg.locator('select').selectOption('on');
    await page.waitForFunction(() => window.Alpine.$data(document.body).omemoView.mode === 'on');
    assert.equal(await dlg.locator('select').inputValue(), 'on');
    assert.ok(st.loads.length > n, 'the dialog is drawn from a fresh answer');

    const second = dlg.locator('[data-enc-device]').nth(1);
    await second.getByRole('button', { name: 'I checked this fingerprint' }).click();
    await second.locator('[data-badge]', { hasText: 'Verified' }).waitFor();
    assert.deepEqual(await second.locator('button').allInnerTexts(), ["Don't trust"]);

    const phone = dlg.locator('[data-enc-device]').nth(0);
    await phone.getByRole('button', { name: "Don't trust" }).click();
    await phone.locator('[data-badge]', { hasText: 'Not trusted' }).waitFor();
    await phone.getByRole('button', { name: 'Trust again' }).click();
    await phone.locator('[data-badge]', { hasText: 'Trusted on first use' }).waitFor();

    const key = dlg.locator('[data-enc-key]');
    await key.getByRole('button', { name: 'I checked this fingerprint' }).click();
    await key.locator('[data-badge]', { hasText: 'Verified' }).waitFor();

    await dlg.locator('select').selectOption('');
    await page.waitForFunction(() => window.Alpine.$data(document.body).omemoView.mode === '');

    const body = { account: 'work', jid: ALICE };
    assert.deepEqual(posts(), [
      ['/api/omemo/mode', { ...body, mode: 'on' }],
      ['/api/omemo/trust', { ...body, device: 2222, proto: 'omemo1', level: 'verified' }],
      ['/api/omemo/trust', { ...body, device: 1111, proto: 'omemo', level: 'untrusted' }],
      ['/api/omemo/trust', { ...body, device: 1111, proto: 'omemo', level: 'auto' }],
      ['/api/openpgp/trust', { ...body, fp: ALICE_KEY, level: 'verified' }],
      ['/api/omemo/mode', { ...body, mode: '' }],
    ]);
    assert.equal(await dlg.locator('[data-enc-fail]').isVisible(), false);

    // refused: the engine's text in the dialog, the dialog open, the controls as they were
    st.failNext = 'that device has not been seen yet';
    await phone.getByRole('button', { name: "Don't trust" }).click();
    await dlg.locator('[data-enc-fail]').waitFor({ state: 'visible' });
    assert.equal(await dlg.locator('[data-enc-fail]').innerText(), 'that device has not been seen yet');
    assert.equal(await phone.locator('[data-badge]').innerText(), 'Trusted on first use');
    st.failNext = 'mode is on, off, omemo, openpgp or empty';
    await dlg.locator('select').selectOption('off');
    await dlg.locator('[data-enc-fail]', { hasText: 'mode is on, off, omemo, openpgp or empty' }).waitFor();
    assert.equal(await dlg.locator('select').inputValue(), '', 'the choice goes back to the chat\'s mode');
    assert.equal(await data(page, (d) => d.modal), 'omemo');
    assert.equal(await page.locator('[data-toast]').count(), 0);
    await page.screenshot({ path: join(shots, 'encryption-refused-change.png') });
    // a later success clears the text
    await phone.getByRole('button', { name: 'I checked this fingerprint' }).click();
    await phone.locator('[data-badge]', { hasText: 'Verified' }).waitFor();
    await dlg.locator('[data-enc-fail]').waitFor({ state: 'hidden' });
    assert.deepEqual(seen.problems, []);
    await context.close();
  });

  test('diagnostics: the log newest first, raw data on request, copied oldest first, refreshed and cleared', async () => {
    const { page, context, seen, st } = await encPage();
    await openDialog(page, ALICE);
    const dlg = dialog(page);
    const toggle = dlg.locator('[data-enc-diag-toggle]');
    assert.equal(await toggle.innerText(), 'Show diagnostics');
    assert.equal(await dlg.getByRole('button', { name: 'Copy all' }).isVisible(), false);
    assert.deepEqual(st.logLoads, []);
    await toggle.click();
    const entries = dlg.locator('[data-enc-entry]');
    await entries.first().waitFor();
    assert.equal(await toggle.innerText(), 'Hide diagnostics');
    assert.deepEqual(st.logLoads, ['work']);
    assert.match(await dlg.locator('[data-enc-diag]').innerText(), /Encrypted parts only; never what was written\./);
    assert.deepEqual(await entries.evaluateAll((els) => els.map((e) => e.getAttribute('data-id'))), ['3', '2', '1']);
    const shown = (i) => entries.nth(i).evaluate((e) => [...e.querySelectorAll('span'), e.querySelector('div > div + div')].map((x) => x.textContent));
    assert.deepEqual((await shown(0)).map(norm), ['Dec 21, 2026, 11:58:00 AM', 'recv', 'OMEMO 2', ALICE, 'ok', 'decrypted']);
    assert.deepEqual((await shown(1)).map(norm), ['Dec 21, 2026, 11:57:30 AM', 'send', 'OMEMO 2 + OMEMO', ALICE, 'info', 'encrypted element']);
    assert.deepEqual((await shown(2)).map(norm), ['Dec 21, 2026, 11:57:00 AM', 'keys', 'no encryption', CAROL, 'fail', 'no bundle for device 3334']);
    assert.match(await entries.nth(0).locator('[data-status]').getAttribute('class'), /text-emerald-600/);
    assert.match(await entries.nth(2).locator('[data-status]').getAttribute('class'), /text-red-600/);
    assert.equal(await entries.nth(0).getByRole('button', { name: 'show data' }).count(), 0);
    const raw = entries.nth(1).locator('pre');
    assert.equal(await raw.isVisible(), false);
    await entries.nth(1).getByRole('button', { name: 'show data' }).click();
    await raw.waitFor({ state: 'visible' });
    assert.equal(await raw.textContent(), LOG[1].raw);
    await page.screenshot({ path: join(shots, 'encryption-diagnostics.png') });
    await entries.nth(1).getByRole('button', { name: 'hide data' }).click();
    await raw.waitFor({ state: 'hidden' });

    await dlg.getByRole('button', { name: 'Copy all' }).click();
    await page.locator('[data-toast]', { hasText: 'Copied' }).waitFor();
    assert.deepEqual(norm(await page.evaluate(() => window.__clip)).split('\n'), [
      'Dec 21, 2026, 11:57:00 AM keys - carol@work.example FAIL: no bundle for device 3334',
      'Dec 21, 2026, 11:57:30 AM send omemo+omemo1 alice@work.example INFO: encrypted element',
      '    <encrypted xmlns="urn:xmpp:omemo:2">',
      '    <header sid="4242"/>',
      '    </encrypted>',
      'Dec 21, 2026, 11:58:00 AM recv omemo alice@work.example OK: decrypted',
    ]);
    await page.evaluate(() => { window.__clipRefuse = true; });
    await dlg.getByRole('button', { name: 'Copy all' }).click();
    await page.locator('[data-toast]', { hasText: 'Could not copy' }).waitFor();

    // Refresh asks again; a refused request shows its text; Clear empties the list
    st.log = [LOG[0]];
    await dlg.getByRole('button', { name: 'Refresh' }).click();
    await page.waitForFunction(() => document.querySelectorAll('[data-enc-entry]').length === 1);
    st.failNext = 'unknown account';
    await dlg.getByRole('button', { name: 'Refresh' }).click();
    await dlg.locator('[data-enc-fail]', { hasText: 'unknown account' }).waitFor();
    await dlg.getByRole('button', { name: 'Clear' }).click();
    await dlg.getByText('Nothing recorded yet. Send or receive an encrypted message, then Refresh.').waitFor();
    assert.equal(await entries.count(), 0);
    assert.deepEqual(st.logLoads, ['work', 'work', 'work']);
    assert.deepEqual(st.posts, [{ path: '/api/encryption/log/clear', body: { account: 'work' } }]);

    await toggle.click();
    assert.equal(await toggle.innerText(), 'Show diagnostics');
    await dlg.getByRole('button', { name: 'Refresh' }).waitFor({ state: 'hidden' });
    assert.deepEqual(seen.problems, []);
    await context.close();
  });
});
