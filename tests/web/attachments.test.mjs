// Pictures and files in chat and the two attachment dialogs against `velkin-server -demo` (its
// one stored picture, latency-graph.png): encrypted file links, previews from allowed hosts,
// the picture viewer, Attachments (kept previews) and Chat attachments (own uploads, sharing
// and its self test). The preview, keep and kept-list routes and the sharing self test are
// stood in by the test with the answers the engine gives, so every state can be set up in one
// page; the upload routes are the engine's. The real preview, keep and kept-list road runs in
// attachments.netns.mjs, the real sharing check in uploads-share.test.mjs.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { waitReady } from './lib/browser.mjs';
import { callJSON } from './lib/engine.mjs';
import { matchesReference } from './lib/reference.mjs';
import { browserSuite, data } from './lib/suite.mjs';

const web = browserSuite({ args: ['-demo'], env: { DEMO_NODIGEST: '1' } });
const DAY = 86400e3;
const HEX88 = 'ab'.repeat(44);
// a one-pixel PNG, so stood-in thumbnails load without a request
const PIXEL = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';

async function standIn(page) {
  const st = { calls: [], answers: {} };
  for (const path of ['/api/media/preview', '/api/media/keep', '/api/media', '/api/media/pin', '/api/media/delete', '/api/uploads/selftest']) {
    await page.route((u) => u.pathname === path, async (route) => {
      const req = route.request();
      const body = req.method() === 'GET' ? null : req.postDataJSON();
      st.calls.push({ path, body });
      const a = st.answers[path] ? await st.answers[path](body) : { json: { ok: true } };
      return route.fulfill({ status: a.status || 200, json: a.json });
    });
  }
  return st;
}

async function openApp({ own = 1 } = {}) {
  let st;
  const { page, context, problems } = await web.open('/', { prepare: async (p) => { st = await standIn(p); } });
  await waitReady(page);
  page.on('dialog', (d) => d.accept());
  if (own) await page.waitForFunction((n) => Object.keys(window.Alpine.$data(document.body).ownUploads).length === n, own);
  return { page, context, problems, st };
}

const settle = (page) => page.evaluate(() => new Promise((r) => setTimeout(r, 30)).then(() => new Promise((r) => requestAnimationFrame(r))));

describe('pictures and files in messages', () => {
  test('encrypted links, own uploads, allowed hosts and outside pictures', async () => {
    const { page, context, problems } = await openApp();
    const got = await page.evaluate(([hex, DAY]) => {
      const d = window.Alpine.$data(document.body);
      d.settings = { ...d.settings, media: { ...(d.settings.media || {}), hosts: ['*.pics.test', 'img.other.test'] } };
      const own = Object.values(d.ownUploads)[0];
      const shape = (text) => {
        const box = document.createElement('div');
        box.innerHTML = d.imageHtml(text);
        const el = box.firstElementChild;
        if (!el) return null;
        // the page's ticket on the engine's addresses is not what these rows are about
        const bare = (u) => u && u.replace(/[?&]ticket=[0-9a-f]+$/, '');
        if (el.hasAttribute('data-file-chip')) return ['chip', el.querySelector('.font-medium').textContent, bare(el.getAttribute('href')), box.querySelectorAll('img').length];
        if (el.hasAttribute('data-lightbox')) return ['card', el.dataset.name, el.dataset.medium, bare(el.querySelector('img').getAttribute('src'))];
        if (el.querySelector('[data-showimg]')) return ['show', el.querySelector('[data-showimg]').textContent];
        return ['other', box.textContent];
      };
      const enc = (s) => '/api/files/aesgcm?u=' + encodeURIComponent(s);
      const pdf = 'aesgcm://files.test/up/report%20Q3.pdf#' + hex;
      const jpg = 'aesgcm://files.test/up/IMG_1.JPG#' + hex;
      const hostile = 'aesgcm://files.test/up/%3Cimg%20src%3Dx%20onerror%3Dalert(1)%3E.pdf#' + hex;
      return {
        rows: [
          [pdf, shape(pdf), ['chip', 'report Q3.pdf', enc(pdf), 0]],
          [jpg, shape(jpg), ['card', 'IMG_1.JPG', enc(jpg), enc(jpg)]],
          ['hostile', shape(hostile), ['chip', '<img src=x onerror=alert(1)>.pdf', enc(hostile), 0]],
          ['short key', shape('aesgcm://files.test/a.pdf#' + hex.slice(1)), null],
          ['http variant', shape('aesgcm+http://files.test/a.png#' + hex)?.[0], 'card'],
          // the own upload linked from another computer's sharing address still shows itself
          ['own elsewhere', shape('http://10.9.8.7:8687/f/local/' + own.id + '/medium.jpg'), ['card', 'latency-graph.png', own.medium, own.thumb]],
          ['unknown own-looking link', shape('http://10.9.8.7:8687/f/local/' + 'f'.repeat(32) + '/medium.jpg'), ['show', 'Show image from 10.9.8.7:8687']],
          ['outside picture', shape('https://www.acme.example/a.png?x=1'), ['show', 'Show image from www.acme.example']],
          ['not a picture', shape('https://www.acme.example/a.html'), null],
          ['two words', shape('see https://www.acme.example/a.png'), null],
        ],
        allowed: ['https://a.pics.test/x.jpg', 'https://b.a.pics.test/x', 'http://a.pics.test/x.jpg', 'https://pics.test/x.jpg',
          'https://img.other.test/x', 'https://IMG.other.test/x', 'https://x.img.other.test/x', 'nonsense'].map((u) => d.mediaAllowed(u)),
        dims: [[640, 480], [100, 1000], [0, 10], [200, 100]].map(([w, h]) => d.imgDims(w, h)),
        sizes: [150, 999, 1500, 999499, 1000000, 1500000, 0, 1, 41].map((n) => d.fmtSize(n)),
        days: [1.5 * DAY, 0.1 * DAY, -DAY, 7 * DAY].map((ms) => d.daysLeft({ expires: new Date(Date.now() + ms).toISOString() })),
        // an encrypted file sent from this page also says its size
        sentNote: (() => {
          d.rememberSent(pdf, { name: 'report Q3.pdf', size: 41 });
          const box = document.createElement('div');
          box.innerHTML = d.imageHtml(pdf);
          return box.querySelector('[data-file-chip] .text-xs').textContent;
        })(),
      };
    }, [HEX88, DAY]);
    for (const [name, have, want] of got.rows) assert.deepEqual(have, want, name);
    assert.deepEqual(got.allowed, [true, true, false, false, true, true, false, false]);
    assert.deepEqual(got.dims, [{ w: 320, h: 240 }, { w: 24, h: 240 }, null, { w: 200, h: 100 }]);
    assert.deepEqual(got.sizes, ['150 bytes', '999 bytes', '2 KB', '999 KB', '1.0 MB', '1.5 MB', '0 bytes', '1 byte', '41 bytes']);
    assert.deepEqual(got.days, [2, 1, 0, 7]);
    assert.equal(got.sentNote, '41 bytes · encrypted · download');
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('a preview from an allowed host loads once, is kept on a click and opens the viewer', async () => {
    const { page, context, problems, st } = await openApp();
    const URL_OK = 'https://cdn.pics.test/racks/r1.jpg';
    const URL_BAD = 'https://cdn.pics.test/racks/gone.jpg';
    const item = { id: 'm1', name: 'r1.jpg', w: 640, h: 480, thumbUrl: PIXEL, mediumUrl: PIXEL, originalUrl: PIXEL, store: 'preview', source: URL_OK };
    st.answers['/api/media/preview'] = (b) => (b.url === URL_OK ? { json: item } : { status: 400, json: { error: 'that picture could not be fetched' } });
    st.answers['/api/media/keep'] = () => ({ json: { ...item, store: 'kept' } });
    await data(page, (d) => {
      d.settings = { ...d.settings, media: { ...(d.settings.media || {}), hosts: ['*.pics.test'] } };
    });
    const html = async (u) => page.evaluate((x) => window.Alpine.$data(document.body).imageHtml(x), u);
    assert.match(await html(URL_OK), /Loading preview from cdn\.pics\.test…/);
    await page.waitForFunction((u) => window.Alpine.$data(document.body).mediaState[u]?.s === 'ok', URL_OK);
    await html(URL_BAD);
    await page.waitForFunction((u) => window.Alpine.$data(document.body).mediaState[u]?.s === 'err', URL_BAD);
    assert.equal(await html(URL_BAD), `<a href="${URL_BAD}" target="_blank" rel="noopener noreferrer">${URL_BAD}</a>`);
    const card = await html(URL_OK);
    assert.match(card, /width="320" height="240"/);
    assert.match(card, /cdn\.pics\.test · click to keep/);
    await html(URL_OK);
    assert.equal(st.calls.filter((c) => c.path === '/api/media/preview').length, 2, 'asked once per address');

    // the card in a chat: a click keeps it and opens the viewer
    await page.evaluate((h) => {
      const log = document.querySelector('.chat-log');
      const box = document.createElement('div');
      box.id = 'probe';
      box.innerHTML = h;
      log.prepend(box);
    }, card);
    await page.locator('#probe [data-media]').click();
    await page.locator('[data-viewer]').waitFor();
    assert.deepEqual(st.calls.filter((c) => c.path === '/api/media/keep').map((c) => c.body), [{ id: 'm1' }]);
    assert.deepEqual(await data(page, (d) => ({ ...d.lightbox, src: d.lightbox.src.slice(0, 5) })),
      { open: true, src: 'data:', medium: PIXEL, original: PIXEL, name: 'r1.jpg', link: URL_OK, big: false });
    assert.match(await html(URL_OK), /in Attachments/);
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('[data-viewer]').count(), 0);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('an outside picture\'s card keeps its "link" inside its edge, beside the button', async () => {
    const { page, context } = await openApp();
    await data(page, (d) => d.select('work', 'alice@acme.example'));
    const got = await page.evaluate(() => {
      const log = document.querySelector('.chat-log');
      const box = document.createElement('div');
      box.className = 'msg-html';
      box.innerHTML = window.Alpine.$data(document.body).imageHtml('http://127.0.0.1:5280/share/pasted-image.png');
      log.prepend(box);
      const card = box.querySelector('.pic-card');
      const edge = getComputedStyle(card);
      const c = card.getBoundingClientRect();
      const l = box.querySelector('.pic-link').getBoundingClientRect();
      const b = box.querySelector('[data-showimg]').getBoundingClientRect();
      const inside = {
        left: l.left - (c.left + parseFloat(edge.borderLeftWidth)), right: (c.right - parseFloat(edge.borderRightWidth)) - l.right,
        top: l.top - (c.top + parseFloat(edge.borderTopWidth)), bottom: (c.bottom - parseFloat(edge.borderBottomWidth)) - l.bottom,
      };
      return { inside, beside: l.left >= b.right && l.top < b.bottom && l.bottom > b.top };
    });
    for (const [side, room] of Object.entries(got.inside)) assert.ok(room >= 1, `the link's ${side} is ${room}px inside the card's edge`);
    assert.equal(got.beside, true);
    await context.close();
  });

  test('the own picture in the chat opens the viewer with its medium and original', async () => {
    const { page, context } = await openApp();
    await data(page, (d) => d.select('work', 'alice@acme.example'));
    await page.locator('img.imgcard').first().click();
    await page.locator('[data-viewer]').waitFor();
    const lb = await data(page, (d) => d.lightbox);
    const own = await data(page, (d) => Object.values(d.ownUploads)[0]);
    assert.equal(lb.medium, own.medium);
    assert.equal(lb.original, own.original);
    assert.equal(lb.name, 'latency-graph.png');
    await context.close();
  });
});

describe('the attachment dialogs', () => {
  test('Attachments lists kept pictures, pins, copies and deletes them', async () => {
    const { page, context, problems, st } = await openApp();
    await context.grantPermissions(['clipboard-read', 'clipboard-write']);
    const now = Date.now();
    let items = [
      { id: 'k1', name: 'rack-a.jpg', created: new Date(now - 10 * DAY).toISOString(), size: 120000, thumbUrl: PIXEL, mediumUrl: PIXEL, originalUrl: PIXEL, pinned: false, store: 'kept', source: 'https://cdn.pics.test/rack-a.jpg' },
      { id: 'k2', name: 'rack-b.jpg', created: new Date(now - 2 * DAY).toISOString(), size: 2400000, thumbUrl: PIXEL, mediumUrl: PIXEL, originalUrl: PIXEL, pinned: true, store: 'kept', source: '' },
    ];
    st.answers['/api/media'] = () => ({ json: { items, total: items.reduce((n, i) => n + i.size, 0), cap: 500000000, days: 30 } });
    st.answers['/api/media/pin'] = (b) => { items = items.map((i) => (i.id === b.id ? { ...i, pinned: b.pinned } : i)); return { json: { ok: true } }; };
    st.answers['/api/media/delete'] = (b) => { items = items.filter((i) => i.id !== b.id); return { json: { ok: true } }; };
    await data(page, (d) => {
      d.mediaState = { 'https://cdn.pics.test/rack-a.jpg': { s: 'ok', item: { id: 'k1' } }, 'https://x.pics.test/other.jpg': { s: 'ok', item: { id: 'zz' } } };
      d.openAttachments();
    });
    const dlg = page.locator('[data-dialog="attach"]');
    await dlg.locator('[data-attach-item]').first().waitFor();
    assert.equal(await dlg.locator('[data-attach-usage]').textContent(), '2 images · 2.5 MB of 500.0 MB');
    assert.match(await dlg.textContent(), /They are deleted after 30 days unless pinned\. Allowed hosts are set in Settings → Media\./);
    const cards = dlg.locator('[data-attach-item]');
    assert.match(await cards.nth(0).textContent(), /rack-a\.jpg.*20 days left/s);
    assert.match(await cards.nth(1).textContent(), /Pinned/);
    assert.equal(await cards.nth(1).getByText('Copy source link').isVisible(), false);
    await page.screenshot({ path: '/tmp/velkin-attachments.png' });
    await matchesReference(page, await dlg.screenshot(), 'attachments-light');
    await data(page, () => document.documentElement.classList.add('dark'));
    await settle(page);
    await matchesReference(page, await dlg.screenshot(), 'attachments-dark');
    await data(page, () => document.documentElement.classList.remove('dark'));

    await cards.nth(0).getByText('Copy source link').click();
    await page.waitForFunction(() => window.Alpine.$data(document.body).toasts.some((t) => t.text === 'Source link copied'));
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'https://cdn.pics.test/rack-a.jpg');
    await cards.nth(0).locator('[data-attach-pin]').click();
    await page.waitForFunction(() => document.querySelectorAll('[data-dialog="attach"] [data-attach-item]')[0]?.textContent.includes('Pinned'));
    assert.deepEqual(st.calls.filter((c) => c.path === '/api/media/pin').map((c) => c.body), [{ id: 'k1', pinned: true }]);
    await cards.nth(0).getByText('Delete').click();
    await page.waitForFunction(() => document.querySelectorAll('[data-dialog="attach"] [data-attach-item]').length === 1);
    assert.deepEqual(await data(page, (d) => Object.keys(d.mediaState)), ['https://x.pics.test/other.jpg']);
    items = [];
    await data(page, (d) => d.loadMedia());
    await dlg.locator('[data-attach-empty]').waitFor();
    assert.equal(await dlg.locator('[data-attach-empty]').textContent(), 'Nothing yet. Click a preview in a chat to keep it here.');
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('Chat attachments: the own upload, the sharing self test in each state, copying and deleting', async () => {
    const { page, context, problems, st } = await openApp();
    await context.grantPermissions(['clipboard-read', 'clipboard-write']);
    let answer = { ok: true, enabled: true, base: 'http://192.168.1.20:8687', problem: '' };
    st.answers['/api/uploads/selftest'] = () => ({ json: answer });
    await data(page, (d) => d.openUploads());
    const dlg = page.locator('[data-dialog="uploads"]');
    await dlg.locator('[data-upload-item]').waitFor();
    const list = await data(page, (d) => d.uploads);
    const base = list.share.base;
    assert.equal(await dlg.locator('[data-uploads-count]').textContent(), '1 attachment');
    assert.match(await dlg.locator('[data-uploads-usage]').textContent(), /39 KB of 250\.0 MB used.*Chat attachments are deleted after 60 days.*When the limit is reached, the oldest images are removed to make room\./s);
    assert.match(await dlg.locator('[data-upload-item]').textContent(), /latency-graph\.png\s*1600×900 · 39 KB\s*Expires in 60 days/);
    await dlg.locator('[data-share-test][data-state="done"]').waitFor();
    assert.equal(await dlg.locator('[data-share-test] p').first().textContent(), 'Reachable from your network at ' + base);
    await matchesReference(page, await dlg.screenshot(), 'chat-attachments-light');
    await data(page, () => document.documentElement.classList.add('dark'));
    await settle(page);
    await matchesReference(page, await dlg.screenshot(), 'chat-attachments-dark');
    await data(page, () => document.documentElement.classList.remove('dark'));

    const states = [
      [{ ok: false, problem: 'refused' }, 'Nothing is answering at ' + base + '. Try switching sharing off and on.'],
      [{ ok: false, problem: 'port', detail: 'listen tcp :8687: address in use.' }, "Sharing couldn't start: listen tcp :8687: address in use. Another program may be using the port; change it with -share-addr."],
      [{ ok: false, problem: 'other' }, 'Something other than this app answered at ' + base + '. Another program may be using the port; change it with -share-addr.'],
      [{ ok: false, problem: 'silent', exe: '/opt/velkin/velkin server' }, "Other computers probably can't open your links yet. This computer connects to " + base + ' but gets no answer.'],
    ];
    for (const [a, text] of states) {
      answer = { enabled: true, base, ...a };
      await dlg.locator('[data-share-retest]').click();
      await page.waitForFunction((t) => document.querySelector('[data-dialog="uploads"] [data-share-test] p')?.textContent === t, text);
      assert.equal(await dlg.locator('[data-share-test]').getAttribute('data-problem'), a.problem);
    }
    assert.equal(await dlg.locator('[data-share-exe]').textContent(), '/opt/velkin/velkin server');
    st.answers['/api/uploads/selftest'] = () => ({ status: 400, json: { error: 'the listener is gone' } });
    await dlg.locator('[data-share-retest]').click();
    await page.waitForFunction(() => window.Alpine.$data(document.body).shareTest.detail === 'the listener is gone');
    assert.equal(await data(page, (d) => d.shareTest.problem), 'other');

    // switching sharing off saves it and tests nothing
    const tests = st.calls.filter((c) => c.path === '/api/uploads/selftest').length;
    await dlg.locator('[data-share-switch]').uncheck();
    await page.waitForFunction((b) => document.querySelector('[data-share-note]')?.textContent === 'Off: links only work on this computer (' + b + ').', base);
    assert.equal(await data(page, (d) => d.shareTest.state), 'idle');
    assert.equal(st.calls.filter((c) => c.path === '/api/uploads/selftest').length, tests);
    assert.equal((await callJSON(web.base, 'GET', '/api/uploads')).share.enabled, false);

    await dlg.locator('[data-upload-copy]').click();
    await page.waitForFunction(() => window.Alpine.$data(document.body).toasts.some((t) => t.text === 'Link copied'));
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), list.list[0].links.medium);
    await dlg.locator('[data-upload-full]').click();
    await page.waitForFunction(() => window.Alpine.$data(document.body).toasts.some((t) => t.text === 'Original link copied'));
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), list.list[0].links.original);

    await dlg.locator('[data-upload-delete]').click();
    await dlg.locator('[data-uploads-empty]').waitFor();
    assert.match(await dlg.locator('[data-uploads-empty]').textContent(), /No attachments yet\s*Paste or drag a file or picture into a chat\. The people in the chat receive a link\./);
    assert.equal(await dlg.locator('[data-uploads-clear]').isVisible(), false);
    assert.deepEqual(await data(page, (d) => d.ownUploads), {});
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe('pasting pictures', () => {
  test('five pasted pictures upload four through the engine; bytes that are no picture get the store\'s refusal; Delete all clears them', async () => {
    const { page, context, problems } = await openApp({ own: 0 });
    await data(page, (d) => d.select('work', 'alice@acme.example'));
    const before = (await data(page, (d) => d.api('GET', '/api/uploads'))).uploads.length;
    const paste = (specs) => page.locator('[data-composer] textarea').evaluate(async (el, list) => {
      const dt = new DataTransfer();
      for (const [name, colour, junk] of list) {
        if (junk) { dt.items.add(new File(['this is no picture'], name, { type: 'image/png' })); continue; }
        const c = document.createElement('canvas');
        c.width = 40;
        c.height = 30;
        const g = c.getContext('2d');
        g.fillStyle = colour;
        g.fillRect(0, 0, 40, 30);
        const blob = await new Promise((r) => c.toBlob(r, 'image/png'));
        dt.items.add(new File([blob], name, { type: 'image/png' }));
      }
      el.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
    }, specs);
    await paste([['a.png', '#f00'], ['b.png', '#0f0'], ['c.png', '#00f'], ['d.png', '#ff0'], ['e.png', '#0ff']]);
    await page.waitForFunction(() => { const a = window.Alpine.$data(document.body).attachments(); return a.length === 4 && a.every((x) => x.id); });
    const names = await data(page, (d) => d.attachments().map((a) => a.name));
    assert.deepEqual(names, ['a.png', 'b.png', 'c.png', 'd.png']);
    const list = await data(page, (d) => d.api('GET', '/api/uploads'));
    assert.equal(list.uploads.length, before + 4);
    assert.deepEqual(await data(page, (d) => Object.keys(d.ownUploads).length), before + 4);

    await paste([['junk.png', '', true]]);
    await page.waitForFunction(() => window.Alpine.$data(document.body).toasts.some((t) => t.kind === 'error'));
    assert.equal(await data(page, (d) => d.attachments().length), 4, 'the placeholder is gone again');
    assert.equal((await data(page, (d) => d.api('GET', '/api/uploads'))).uploads.length, before + 4, 'nothing stored');

    // "Delete all" clears the store through the engine
    await data(page, (d) => d.openUploads());
    const dlg = page.locator('[data-dialog="uploads"]');
    await page.waitForFunction((n) => document.querySelectorAll('[data-dialog="uploads"] [data-upload-item]').length === n, before + 4);
    assert.equal(await dlg.locator('[data-uploads-count]').textContent(), (before + 4) + ' attachments');
    await dlg.locator('[data-uploads-clear]').click();
    await dlg.locator('[data-uploads-empty]').waitFor();
    assert.deepEqual((await data(page, (d) => d.api('GET', '/api/uploads'))).uploads, []);
    assert.deepEqual(problems, []);
    await context.close();
  });
});
