/*
 * Builds the JavaScript the shell runs in pages and the text lines that report its results;
 * nothing is run here. The self test's bodies sit in a constant table and become complete scripts
 * through checkWrapper, while menuScript wraps a single call and extractionScript gives a bare
 * body. The line functions share padLabel, so labels and values stand in columns.
 */
#include "velkin-app/core/page_scripts.h"

#include <array>

#include <fmt/format.h>

#include "velkin-app/core/shell_text.h"

namespace velkin::shell {

namespace {


// Each body may await and must return a value that JSON can carry. The array's size is part of its
// type: a new row needs a larger number, and a number too large leaves rows with empty labels and
// scripts. Some checks change the page: one selects the first chat, another leaves "hello" in the
// message box.
const std::array<SelfTestCheck, 13> checks{{
    {"user agent", "return navigator.userAgent;"},
    {"page is Velkin and ready",
     "const a = Alpine.$data(document.body); "
     "return {title: document.title, ready: a.ready, accounts: (a.accounts || []).length, "
     "convs: Object.keys(a.rt || {}).length, shell: location.pathname};"},
    {"live event stream connected",
     "const a = Alpine.$data(document.body); await new Promise(r => setTimeout(r, 500)); "
     "let contacts = 0; for (const k of Object.keys(a.rt || {})) contacts += ((a.rt[k] || {}).contacts || []).length; "
     "return {offline: a.offline, contacts};"},
    {"css features",
     "const s = (t) => CSS.supports(t); "
     "return {colorMix: s('color: color-mix(in oklab, red, blue)'), has: s('selector(:has(a))'), "
     "dvh: s('height: 1dvh'), container: s('container-type: inline-size'), nesting: s('selector(&)')};"},
    {"js features",
     "let lookbehind = false; try { new RegExp('(?<=a)b'); lookbehind = true; } catch (e) {} "
     "return {structuredClone: typeof structuredClone, at: typeof [].at, fromEntries: typeof Object.fromEntries, "
     "replaceAll: typeof ''.replaceAll, hasWorker: typeof Worker, eventSource: typeof EventSource, "
     "resizeObserver: typeof ResizeObserver, lookbehind};"},
    {"storage",
     "localStorage.setItem('selftest', 'ok'); const v = localStorage.getItem('selftest'); "
     "localStorage.removeItem('selftest'); return v;"},
    {"spell worker",
     "const a = Alpine.$data(document.body); await new Promise(r => setTimeout(r, 1500)); "
     "const s = window.Spell; "
     "return {engine: a.spellEngine(), ready: !!(s && s.ready), bad: s ? await s.isWrong('recieve') : false};"},
    {"notifications / service worker",
     "return {Notification: typeof Notification, "
     "permission: typeof Notification !== 'undefined' ? Notification.permission : null, "
     "serviceWorker: 'serviceWorker' in navigator, push: 'PushManager' in window};"},
    {"clipboard api",
     "const c = navigator.clipboard; return {api: typeof c, write: c ? typeof c.writeText : 'undefined'};"},
    {"open About from the page",
     "const a = Alpine.$data(document.body); a.openAbout(); await new Promise(r => setTimeout(r, 500)); "
     "const open = a.modal === 'about'; a.modal = null; return open;"},
    {"open a chat and render messages",
     "const a = Alpine.$data(document.body); const t = a.tabs()[0]; if (!t) return 'no chats'; "
     "a.select(t.acct, t.jid); await new Promise(r => setTimeout(r, 800)); "
     "return {rows: document.querySelectorAll('[data-uid]').length};"},
    {"type into the message box",
     "const a = Alpine.$data(document.body); const box = a.$refs.composer; if (!box) return 'no box'; "
     "box.focus(); box.value = 'hello'; box.dispatchEvent(new Event('input', {bubbles: true})); "
     "await new Promise(r => setTimeout(r, 200)); return a.drafts[a.akey()];"},
    {"phone page (/m) loads", "const r = await fetch('/m'); return r.status;"},
}};

}  // namespace

// The call is inserted as code and can use `a`, as in "a.openAbout()". The enclosing function
// keeps that constant local, so a second script in the same page can declare it again.
std::string menuScript(std::string_view call) {
    return "(()=>{const a=Alpine.$data(document.body);" + std::string(call) + "})()";
}

// The span views the constant table, so it stays valid for the life of the program.
std::span<const SelfTestCheck> selfTestChecks() { return checks; }

// The inner function gives the body's return and await a place of their own; the outer one catches
// what it throws. window.__t changes only when the body has finished, so until then it still holds
// an earlier value. A body that returns undefined leaves it undefined, as JSON.stringify has no
// text for that.
std::string checkWrapper(std::string_view body) {
    return "(async () => { try { const v = await (async () => { " + std::string(body) +
           " })(); window.__t = JSON.stringify(v); } catch (e) { window.__t = JSON.stringify('ERROR ' + e.message); } })()";
}

// Waits up to 30 * 250 ms = 7.5 s for the document to load, then up to 24 * 350 ms = 8.4 s for its
// text to stop growing. Settled means three passes in a row with an unchanged length over 120; the
// first pass has nothing to compare with, so four are the least. A page with less text uses up all
// the passes.
std::string_view extractionScript() {
    // The title is the first heading of 8 to 140 characters with a blank in it, else the
    // document's title, else og:title. The description joins lines of 60 characters or more, falls
    // back to 30 when there are none, and is cut at 400.
    return R"js(
const sleep = (ms) => new Promise(r => setTimeout(r, ms));
for (let i = 0; i < 30 && document.readyState !== 'complete'; i++) await sleep(250);
let previous = -1, stable = 0;
for (let pass = 0; pass < 24; pass++) {
  const length = document.body ? document.body.innerText.length : 0;
  if (length === previous && length > 120) stable++; else stable = 0;
  previous = length;
  await sleep(350);
  if (stable >= 3) break;
}
const root = document.querySelector('main') || document.body;
const heads = [];
for (const h of document.querySelectorAll('h1, h2, [role="heading"]')) {
  const t = (h.innerText || '').trim();
  if (t.length >= 8 && t.length <= 140 && /\s/.test(t)) heads.push(t);
}
let title = heads[0] || document.title || '';
if (!title) {
  const og = document.querySelector('meta[property="og:title"]');
  title = og ? (og.getAttribute('content') || '') : '';
}
const lines = (root ? root.innerText : '').split('\n').map(l => l.trim())
  .filter(l => l !== title && !l.startsWith('http://') && !l.startsWith('https://'));
let prose = lines.filter(l => l.length >= 60);
if (prose.length === 0) prose = lines.filter(l => l.length >= 30);
return {title, description: prose.join(' ').slice(0, 400), heads: heads.slice(0, 3), lines: lines.slice(0, 6)};
)js";
}

std::string valueLine(std::string_view label, std::string_view value) {
    return padLabel(label) + " " + std::string(value);
}

std::string noAnswerLine(std::string_view label) { return padLabel(label) + " (no answer)"; }

std::string evalFailedLine(std::string_view label, std::string_view error) {
    return padLabel(label) + " eval failed: " + std::string(error);
}

// Four base64 characters carry three bytes, so a length of 8 gives 6; padding is counted too,
// which can add one or two. Title and description are quoted so that a line break in them can't
// split the line.
std::string renderLine(std::string_view title, std::string_view description, std::size_t base64Length) {
    return fmt::format("{} title={} description={} picture={} bytes", padLabel("page render"), quoted(title),
                       quoted(description), base64Length * 3 / 4);
}

}  // namespace velkin::shell
