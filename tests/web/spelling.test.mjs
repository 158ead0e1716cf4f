// The page's own spell checker with the real dictionary worker, against the demo engine: what
// is worth checking, the dictionary's answers, ranked suggestions, the corrections made without
// asking, the word under the caret, the user's own words kept by the engine, and switching the
// checker off.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { browserSuite, data, waitSettled } from './lib/suite.mjs';

const web = browserSuite({ args: ['-demo'], env: { DEMO_NODIGEST: '1' } });

async function open() {
  const opened = await web.open('/');
  await waitSettled(opened.page);
  await opened.page.waitForFunction(() => window.Spell.ready, null, { timeout: 30000 });
  return opened;
}
const words = (page, text) => page.evaluate((t) => window.Spell.candidates(t).map((c) => c.word), text);

describe('what is checked', () => {
  test('prose words only', async () => {
    const { page } = await open();
    const cases = [
      ['teh word recieve', ['teh', 'word', 'recieve']],
      ['see `wrnog` and ```\nbaad code\n``` then', ['see', 'and', 'then']],
      ['at https://exmple.com/pathh or mail bob@exmaple.org', ['mail']],
      ['hey @bobbb :smiel: /cmmd', ['hey']],
      ['/shrug at the start', ['the', 'start']],
      ['abc1 x_wrd wrd_x #tagg a/bcd bcd\\e', []],
      ['the host routr.example is up', ['the', 'host']],
      ['a 10-gbit uplnk-5 link', ['link']],
      ['BGP and iPhone and go', ['and', 'and']],
      ['We met Alice yesterday. Teh end', ['met', 'yesterday', 'Teh', 'end']],
      ['"Quoted start', ['Quoted', 'start']],
      ['first line\nSecond line', ['first', 'line', 'Second', 'line']],
      ['traceroute the prosody server', ['the', 'server']],
      ["don't can\u2019t", ["don't", 'can\u2019t']],
    ];
    for (const [text, want] of cases) assert.deepEqual(await words(page, text), want, text);

    // the user's words, ignored words and the names in the page are left alone too
    const names = await data(page, (d) => d.spellNames());
    assert.ok(names.includes('alice') && names.includes('chen'), names.join(' '));
    assert.deepEqual(await words(page, 'ask chen about frobnix and zorbit'), ['ask', 'about', 'frobnix', 'and', 'zorbit']
      .filter((w) => w !== 'chen'));
    await page.evaluate(() => { window.Spell.setCustom(['Frobnix']); window.Spell.ignore('zorbit'); });
    assert.deepEqual(await words(page, 'ask chen about frobnix and zorbit'), ['ask', 'about', 'and']);
  });
});

describe('the dictionary', () => {
  test('answers, suggestions and corrections', async () => {
    const { page } = await open();
    const got = await page.evaluate(async () => {
      const S = window.Spell;
      const out = {
        recieve: await S.isWrong('recieve'),
        receive: await S.isWrong('receive'),
        corrections: {},
        suggestions: (await S.suggest('recieve')).slice(0, 3),
      };
      for (const w of ['teh', 'recieve', 'dont', 'Teh']) out.corrections[w] = await S.correction(w);
      return out;
    });
    assert.equal(got.recieve, true);
    assert.equal(got.receive, false);
    assert.equal(got.suggestions[0], 'receive', got.suggestions.join(' '));
    assert.deepEqual(got.corrections, { teh: 'the', recieve: 'receive', dont: "don't", Teh: 'The' });
  });

  test('picking and ranking by the rules', async () => {
    const { page } = await open();
    const cases = await page.evaluate(() => {
      const S = window.Spell;
      return {
        nameOnly: S.pick('bobb', ['Bobb', 'Bob']),
        twoNear: S.pick('cart', ['care', 'card']),
        short: S.pick('fo', ['of']),
        swapBeatsDistance: S.pick('form', ['from', 'fork', 'foam']),
        hyphenAndBlank: S.pick('ice-cream', ['ice cream', 'ice-cream']),
        farLong: S.pick('accomodte', ['accommodate']),
        capital: S.pick('Recieve', ['receive']),
        rank: S.rank('recieve', ['relieve', 'receive', 'recieves', 'reprieve']),
      };
    });
    assert.equal(cases.nameOnly, null, 'a capitalised name is no correction for a lower-case word');
    assert.equal(cases.twoNear, null, 'two at distance 1: the user chooses');
    assert.equal(cases.short, null);
    assert.equal(cases.swapBeatsDistance, 'from');
    assert.equal(cases.hyphenAndBlank, null);
    assert.equal(cases.farLong, 'accommodate');
    assert.equal(cases.capital, 'Receive');
    assert.equal(cases.rank[0], 'receive');
  });

  test('the word under the caret waits until the caret leaves', async () => {
    const { page } = await open();
    const text = 'I recieve it';
    await page.evaluate((t) => window.Spell.misspellings(t, 0), text);
    await page.waitForFunction(() => window.Spell.bad.has('recieve'));
    const at = (caret) => page.evaluate(([t, c]) => window.Spell.misspellings(t, c).map((m) => m.word), [text, caret]);
    assert.deepEqual(await at(text.length), ['recieve']);
    assert.deepEqual(await at(9), [], 'at the end of the word');
    assert.deepEqual(await at(2), [], 'at its start');
    assert.deepEqual(await at(5), []);
  });
});

describe('the user\'s words and the engine in force', () => {
  test('an added word survives a reload; another engine stops the checker', async () => {
    const { page, context } = await open();
    assert.equal(await data(page, (d) => d.spellWord('zorbitron')), true);
    assert.deepEqual(await words(page, 'the zorbitron'), ['the']);
    const again = await context.newPage();
    await again.goto(web.base + '/');
    await waitSettled(again);
    await again.waitForFunction(() => window.Spell.custom.has('zorbitron'));
    assert.deepEqual(await words(again, 'the zorbitron'), ['the']);

    await data(again, (d) => { d.settings.spell = { ...(d.settings.spell || {}), engine: 'browser' }; });
    await again.waitForFunction(() => window.Spell.worker === null && !window.Spell.ready);
    assert.equal(await again.evaluate(() => window.Spell.suggest('recieve').then((l) => l.length)), 0);
    assert.equal(await data(again, (d) => d.spellEngine()), 'browser');
    await data(page, (d) => d.spellWord('zorbitron', false));
  });
});
