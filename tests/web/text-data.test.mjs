// The data scripts as the page loads them: the emoji table and emoticons, the text shortcuts
// and the profanity lists.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { browserSuite } from './lib/suite.mjs';

// one page for every case here; closing the browser closes it
let page;
browserSuite({ args: ['-demo'], ready: async (web) => { ({ page } = await web.open('/')); } });

describe('emoji', () => {
  test('seven categories, 348 entries, 34 emoticons; every short code finds its emoji', async () => {
    const got = await page.evaluate(() => ({
      cats: window.EMOJI_CATS.map((c) => [c.name, c.list.length]),
      flat: window.EMOJI_FLAT.length,
      emoticons: Object.keys(window.EMOTICONS).length,
      codes: ['+1', 'joy', 'thinking', 'arrows_counterclockwise', 'fire', '100'].map((w) => window.EMOJI_SHORT[w]),
      aliases: ['thumbsup', 'laugh', 'hmm', 'refresh'].map((w) => window.EMOJI_SHORT[w]),
      unique: new Set(window.EMOJI_FLAT.map((e) => e.name)).size,
    }));
    assert.deepEqual(got.cats, [['Smileys', 98], ['People', 46], ['Hearts', 17], ['Nature', 52], ['Food', 36], ['Things', 66], ['Symbols', 33]]);
    assert.equal(got.flat, 348);
    assert.equal(got.unique, 348, 'every entry has its own short code');
    assert.equal(got.emoticons, 34);
    assert.deepEqual(got.codes, ['👍', '😂', '🤔', '🔄', '🔥', '💯']);
    assert.deepEqual(got.aliases, ['👍', '😂', '🤔', '🔄']);
  });

  test('emojify', async () => {
    const cases = [
      ['a :) between blanks', 'a 🙂 between blanks'],
      ['at the end :D', 'at the end 😃'],
      ['after punctuation ;)!', 'after punctuation 😉!'],
      ['mail me at x:)', 'mail me at x:)'],
      ['a word8) stays', 'a word8) stays'],
      ['</3 and <3', '💔 and ❤️'],
      [':fire: works', '🔥 works'],
      [':nonexistent: stays', ':nonexistent: stays'],
      ['(:+1:)', '(👍)'],
      ['`:) :fire:` stays', '`:) :fire:` stays'],
      ['```\n:)\n``` then :)', '```\n:)\n``` then 🙂'],
    ];
    const got = await page.evaluate((cs) => cs.map(([t]) => window.emojify(t)), cases);
    assert.deepEqual(got, cases.map((c) => c[1]));
    const end = await page.evaluate(() => [window.EMOTICON_END_RE.test('hi :) '), window.EMOTICON_END_RE.test('hi :)  '), window.EMOTICON_END_RE.test('hi :)')]);
    assert.deepEqual(end, [true, false, false]);
  });
});

describe('text shortcuts', () => {
  test('groups, per-entry switches and custom entries', async () => {
    const got = await page.evaluate(() => {
      const T = window.TextShortcuts;
      return {
        sizes: [T.entries.filter((e) => e.group === 'abbr').length, T.entries.filter((e) => e.group === 'typos').length],
        plain: [T.table({}).btw, T.table({}).lol, T.table({}).dont, T.table({}).i],
        groupOff: [T.table({ abbr: false }).btw, T.table({ typos: false }).dont],
        entryOn: T.table({ set: { lol: true, btw: false } }),
        custom: T.table({ custom: [{ from: 'BTW', to: 'by the by', on: true }, { from: 'x', to: '', on: true }, { from: 'off', to: 'gone', on: false }] }),
      };
    });
    assert.deepEqual(got.sizes, [41, 58]);
    assert.deepEqual(got.plain, ['by the way', undefined, "don't", 'I']);
    assert.deepEqual(got.groupOff, [undefined, undefined]);
    assert.equal(got.entryOn.lol, 'laugh out loud');
    assert.equal(got.entryOn.btw, undefined);
    assert.equal(got.custom.btw, 'by the by', 'a custom entry replaces the built-in one');
    assert.equal(got.custom.x, undefined);
    assert.equal(got.custom.off, undefined);
  });

  test('capital letters follow the typed word and the sentence', async () => {
    const cases = [
      ['Afaik', false, 'As far as I know'],
      ['AFAIK', false, 'as far as I know'],
      ['AFAIK', true, 'As far as I know'],
      ['afaik', true, 'As far as I know'],
      ['afaik', false, 'as far as I know'],
      ['I', false, "I'm"],
    ];
    const got = await page.evaluate((cs) => cs.map(([w, start]) => window.TextShortcuts.apply(w, w === 'I' ? "I'm" : 'as far as I know', start)), cases);
    assert.deepEqual(got, cases.map((c) => c[2]));
  });
});

describe('profanity', () => {
  test('list sizes, whole words with English endings, allow and block lists, masks', async () => {
    const got = await page.evaluate(() => {
      const P = window.PROFANITY;
      const hide = (text, cfg) => text.replace(P.regex(cfg), (w) => P.mask(w));
      return {
        sizes: Object.fromEntries(Object.entries(P.words).map(([k, v]) => [k, v.length])),
        names: Object.keys(P.names).length,
        whole: hide('classic assignment, damned shitstorm', {}),
        endings: hide('fucking fuckers', {}),
        spaced: hide('son  of a bitch', {}),
        allowed: hide('damn it', { allow: ['damn'] }),
        blocked: hide('that is Brocolli', { block: ['brocolli'] }),
        skipped: hide('kurwa', { skipLangs: ['pl'] }),
        none: P.regex({ skipLangs: Object.keys(P.words) }),
        masks: ['first', 'stars', 'symbols', 'hide', 'other'].map((s) => P.mask('damn', s)),
        unicode: P.mask('жопа', 'first'),
      };
    });
    assert.deepEqual(got.sizes, { en: 52, es: 28, fr: 21, de: 21, it: 17, pt: 16, nl: 17, ru: 23, pl: 13, tr: 12, sv: 10 });
    assert.equal(got.names, 11);
    assert.equal(got.whole, 'classic assignment, d***** shitstorm');
    assert.equal(got.endings, 'f****** f******');
    assert.equal(got.spaced, 's' + '*'.repeat(14), 'blanks in a listed phrase match any run of white space');
    assert.equal(got.allowed, 'damn it');
    assert.equal(got.blocked, 'that is B*******');
    assert.equal(got.skipped, 'kurwa');
    assert.equal(got.none, null);
    assert.deepEqual(got.masks, ['d***', '****', '$#@%', '[censored]', 'd***']);
    assert.equal(got.unicode, 'ж***');
  });
});
