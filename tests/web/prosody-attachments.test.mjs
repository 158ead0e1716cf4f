// Pictures and files the user sends, through a real XMPP server's upload service: one engine
// with Alice's and Bob's accounts on a throwaway Prosody, Alice's page. What she pastes or picks
// goes out as the upload service's address, and her own copy of the message shows the picture
// she pasted and a card for the file she picked, also after a reload.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { withoutTicket } from './lib/browser.mjs';
import { callJSON } from './lib/engine.mjs';
import { openChatPage, prosodyServer } from './lib/prosody.mjs';
import { browserSuite } from './lib/suite.mjs';

const prosody = prosodyServer({ alice: 'alice-pw', bob: 'bob-pw' });
const ids = {};

const web = browserSuite({
  beforeStart() {
    prosody.start();
  },
  async ready() {
    for (const user of ['alice', 'bob']) {
      const saved = await callJSON(web.base, 'POST', '/api/accounts', prosody.account(user));
      ids[user] = saved.id;
    }
  },
});

// A 64 × 48 picture drawn in the page, pasted into the message box as a clipboard file.
const pastePicture = (page) => page.locator('[data-composer] textarea').evaluate(async (el) => {
  const canvas = Object.assign(document.createElement('canvas'), { width: 64, height: 48 });
  const g = canvas.getContext('2d');
  g.fillStyle = '#3355aa';
  g.fillRect(0, 0, 64, 48);
  const blob = await new Promise((r) => canvas.toBlob(r, 'image/png'));
  const dt = new DataTransfer();
  dt.items.add(new File([blob], 'pasted-image.png', { type: 'image/png' }));
  el.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
});

// The own rows of the open chat whose text is the address of something sent, by their text.
const ownRows = (page) => page.evaluate(() => {
  const d = window.Alpine.$data(document.body);
  return (d.cur().msgs || []).filter((m) => m.out && /^(https?|aesgcm):\/\//.test(m.body)).map((m) => {
    const row = document.querySelector(`.mrow[data-uid="${m.uid}"]`);
    const img = row && row.querySelector('[data-lightbox] img');
    const chip = row && row.querySelector('[data-file-chip]');
    return {
      body: m.body,
      shown: !!row,
      picture: img ? { src: img.getAttribute('src'), loaded: img.complete && img.naturalWidth > 0 } : null,
      askToShow: !!(row && row.querySelector('[data-showimg]')),
      file: chip ? { name: chip.querySelector('.font-medium').textContent, note: chip.querySelector('.text-xs').textContent, href: chip.getAttribute('href') } : null,
    };
  });
});

test('the own pasted picture shows as itself and a sent file as a card with its name and size, also after a reload', { timeout: 150000 }, async () => {
  const domain = prosody.facts.XMPP_DOMAIN;
  const opened = await openChatPage(() => web.open('/'), ids.alice, `bob@${domain}`);
  const { page, context } = opened;
  const box = page.locator('[data-composer] textarea');
  const strip = page.locator('[data-attachment]');

  await pastePicture(page);
  await strip.locator('img').waitFor();
  await box.press('Enter');
  await strip.waitFor({ state: 'detached' });

  // a text file of 41 bytes waits in the strip under its size in bytes
  const text = 'forty-one bytes of notes for Bob, really\n';
  assert.equal(Buffer.byteLength(text), 41);
  await page.locator('[data-file-pick]').setInputFiles({ name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from(text) });
  // (read once the strip is drawn: before that its text is the template's, blanks and all)
  await page.waitForFunction(() => document.querySelector('[data-attachment]')?.innerText.replace(/\s+/g, ' ').trim() === 'notes.txt · 41 bytes');
  assert.equal((await strip.innerText()).replace(/\s+/g, ' ').trim(), 'notes.txt · 41 bytes');
  await box.press('Enter');
  await strip.waitFor({ state: 'detached' });

  const uploads = (await callJSON(web.base, 'GET', '/api/uploads')).uploads;
  assert.equal(uploads.length, 1);
  const own = uploads[0];
  for (const when of ['at once', 'after a reload']) {
    if (when !== 'at once') {
      await page.reload({ waitUntil: 'load' });
      await openChatPage(async () => opened, ids.alice, `bob@${domain}`);
    }
    // both own messages drawn, the picture loaded or the file's card there
    const drawn = await page.waitForFunction(() => {
      const msgs = (window.Alpine.$data(document.body).cur().msgs || []).filter((m) => m.out);
      return msgs.length === 2 && msgs.every((m) => {
        const row = document.querySelector(`.mrow[data-uid="${m.uid}"]`);
        const img = row && row.querySelector('[data-lightbox] img');
        return row && (row.querySelector('[data-file-chip]') || (img && img.complete && img.naturalWidth > 0));
      });
    }, null, { timeout: 30000 }).then(() => true, () => false);
    const rows = await ownRows(page);
    assert.ok(drawn, `${when}: ${JSON.stringify(rows)}`);
    const [picture, file] = rows;
    assert.match(picture.body, /^https?:\/\/.*\/pasted-image\.png$/, 'the picture goes out as the upload service\'s address');
    assert.equal(withoutTicket(picture.picture.src), `/api/uploads/${own.id}/thumb`, `${when}: the engine's own copy shows`);
    assert.equal(picture.askToShow, false);
    assert.match(file.body, /^https?:\/\/.*\/notes\.txt$/);
    assert.deepEqual(file.file, { name: 'notes.txt', note: '41 bytes · download', href: file.body }, when);
  }
  assert.deepEqual(opened.problems, []);
  assert.deepEqual(context.outside, []);
  await context.close();
});
