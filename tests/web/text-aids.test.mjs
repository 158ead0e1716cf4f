// The text aids in the message box and in what is shown, against the demo engine with the real
// dictionary worker: a typo fixed when its word is finished and Backspace giving it back, text
// shortcuts while typing and at send, the underline layer and its right-click menu, rude words
// masked, and the interface language.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { browserSuite, data, waitSettled } from './lib/suite.mjs';

const web = browserSuite({ args: ['-demo'], env: { DEMO_NODIGEST: '1' } });

// A page on Alice's chat with an empty box, the checker ready and the settings given.
async function open(settings = {}) {
  const opened = await web.open('/');
  const { page } = opened;
  await waitSettled(page);
  await page.waitForFunction(() => window.Spell.ready, null, { timeout: 30000 });
  await data(page, (d, s) => {
    for (const [k, v] of Object.entries(s)) d.settings[k] = { ...(d.settings[k] || {}), ...v };
    d.select('work', 'alice@acme.example');
  }, settings);
  const box = page.locator('[data-composer] textarea');
  await box.click();
  return { ...opened, box };
}
const value = (box) => box.inputValue();

describe('corrections while typing', () => {
  test('a typo is fixed as its word ends; Backspace gives it back once and the word is left alone after', async () => {
    const { page, box } = await open({ spell: { autocorrect: true } });
    await page.keyboard.type('I recieve ');
    await page.waitForFunction(() => document.querySelector('[data-composer] textarea').value === 'I receive ');
    await page.locator('[data-correction-hint]', { hasText: '"recieve" → "receive" · Backspace undoes it' }).waitFor();
    await page.keyboard.press('Backspace');
    assert.equal(await value(box), 'I recieve ');
    assert.equal(await box.evaluate((b) => b.selectionStart), 'I recieve '.length);
    assert.equal(await page.evaluate(() => window.Spell.ignored.has('recieve')), true, 'not flagged again on this page');
    await page.keyboard.press('Backspace');
    assert.equal(await value(box), 'I recieve', 'the second Backspace just deletes');

    // a change older than eight seconds: Backspace deletes the blank
    await box.fill('');
    await page.keyboard.type('teh ');
    await page.waitForFunction(() => document.querySelector('[data-composer] textarea').value === 'the ');
    await data(page, (d) => { d.lastCorrection.at -= 8001; });
    await page.keyboard.press('Backspace');
    assert.equal(await value(box), 'the');
    assert.equal(await data(page, (d) => d.lastCorrection), null);
  });

  test('nothing is corrected with autocorrect off', async () => {
    const { page, box } = await open({ spell: { autocorrect: false } });
    await page.keyboard.type('I recieve ');
    await page.waitForTimeout(800);
    assert.equal(await value(box), 'I recieve ');
  });

  test('shortcuts expand with the typed capitals, undo into a skip, and stay out of code and links', async () => {
    const { page, box, seen } = await open();
    const pending = [];
    const cases = [
      ['ok brb ', 'ok be right back '],
      ['Brb ', 'Be right back '],
      ['done. brb ', 'done. Be right back '],
      ['```\nbrb ', '```\nbrb '],
      ['see `brb ', 'see `brb '],
      ['at http://x.example/brb ', 'at http://x.example/brb '],
    ];
    for (const [typed, want] of cases) {
      await box.fill('');
      // a line break is Shift+Enter in the box (Enter sends)
      typed.split('\n').forEach((part, i) => { if (i) pending.push(() => page.keyboard.press('Shift+Enter')); pending.push(() => page.keyboard.type(part)); });
      while (pending.length) await pending.shift()();
      assert.equal(await value(box), want, typed);
    }
    await box.fill('');
    await page.keyboard.type('ok brb ');
    await page.keyboard.press('Backspace');
    assert.equal(await value(box), 'ok brb ');
    await page.keyboard.press('Backspace');
    await page.keyboard.type(' ');
    assert.equal(await value(box), 'ok brb ', 'the same word at the same place is not expanded again');

    // at send the last word is expanded too
    await box.fill('');
    await page.keyboard.type('see you, ttyl');
    await page.keyboard.press('Enter');
    let sent;
    for (let i = 0; i < 100 && !sent; i++) {
      sent = seen.calls.find((c) => c.path === '/api/send');
      if (!sent) await page.waitForTimeout(50);
    }
    assert.equal(sent.body.body, 'see you, talk to you later');
  });
});

describe('the underline layer', () => {
  test('underlines once the caret leaves the word; the menu offers suggestions and replaces', async () => {
    const { page, box } = await open();
    await page.keyboard.type('I recieve');
    await page.waitForTimeout(700);
    assert.equal(await page.locator('[data-spell-layer] .sp-err').count(), 0, 'not while the word is being typed');
    await page.keyboard.type(' it');
    const err = page.locator('[data-spell-layer] .sp-err');
    await err.waitFor({ state: 'attached' });
    assert.equal(await err.innerText(), 'recieve');

    // a right-click away from the word leaves the browser's menu
    const boxRect = await box.boundingBox();
    await page.mouse.click(boxRect.x + boxRect.width - 4, boxRect.y + boxRect.height / 2, { button: 'right' });
    assert.equal(await data(page, (d) => d.spellMenu), null);

    const r = await err.evaluate((el) => { const b = el.getBoundingClientRect(); return { x: b.x + b.width / 2, y: b.y + b.height / 2 }; });
    await page.mouse.click(r.x, r.y, { button: 'right' });
    const menu = page.locator('[data-spell-menu]');
    await menu.getByText('Not in the dictionary: recieve').waitFor();
    await menu.locator('[data-spell-sugg]', { hasText: /^receive$/ }).click();
    assert.equal(await value(box), 'I receive it');
    await page.waitForFunction(() => !document.querySelector('[data-spell-layer] .sp-err'));
  });
});

describe('what is shown', () => {
  test('rude words masked, revealed by a click, links and entities left alone', async () => {
    const { page } = await open({ profanity: { on: true, style: 'first', reveal: true } });
    const shown = await data(page, (d) => ({
      masked: d.body('well shit & more at https://x.example/shit'),
      stars: (d.settings.profanity.style = 'stars', d.body('shit')),
      hidden: (d.settings.profanity.reveal = false, d.body('shit')),
      off: (d.settings.profanity.on = false, d.body('shit')),
    }));
    assert.match(shown.masked, /<span class="prof" data-prof="shit" title="Click to show">s\*\*\*<\/span> &amp; more/);
    assert.ok(shown.masked.includes('https://x.example/shit'), 'the link stays as it is');
    assert.match(shown.stars, />\*\*\*\*</);
    assert.equal(shown.hidden, '****', 'without reveal only the mask');
    assert.equal(shown.off, 'shit');
  });

  test('a language without a catalog stays English', async () => {
    const { page } = await open();
    await data(page, (d) => { d.settings.language = 'xx-YY'; });
    await page.waitForFunction(() => document.documentElement.getAttribute('lang') === 'en');
    assert.equal(await data(page, (d) => [d.uiLang(), d.t('Send')].join('|')), 'en|Send');
  });
});
