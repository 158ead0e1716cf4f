// The launch token in the page: the first script of both pages, before the layout picker.
//
// Browsers hand cookies to every port of a host, so on a desktop engine no cookie opens the
// user's data: the page keeps the token in its own storage (its origin's, port included) and
// sends it as "Authorization: Bearer" on every call of its own. What cannot carry a header (the
// event stream, pictures, avatars, downloads) carries a ticket in its address instead: the page
// buys one with the token, keeps it alive while it is open, and every address of the engine's
// data that goes into the document gets it, however it goes in (a bound attribute, a property,
// a piece of HTML). Opening "/?token=…" brings the token here, in the fragment "#launch=…".
// Without a token (server mode, whose sign-in is its own) the page is left as it is.
(function () {
  "use strict";

  var KEY = "velkin.launch";
  var TOKEN_TEXT = /^[A-Za-z0-9_-]{32,256}$/;
  // paths that hold the user's data; the page and its files need no ticket
  var GUARDED = /^\/(?:api|avatars|f)\//;
  var KEEP_EVERY = 120000;

  function stored() {
    try {
      return window.localStorage.getItem(KEY) || "";
    } catch (e) {
      return "";
    }
  }
  function store(value) {
    try {
      if (value) window.localStorage.setItem(KEY, value);
      else window.localStorage.removeItem(KEY);
    } catch (e) {
      // a refusing browser keeps the token for this page only
    }
  }

  var token = "";
  var hash = window.location.hash || "";
  if (hash.indexOf("#launch=") === 0) {
    var given = hash.slice("#launch=".length);
    if (TOKEN_TEXT.test(given)) {
      token = given;
      store(given);
    }
    try {
      window.history.replaceState(window.history.state, "", window.location.pathname + window.location.search);
    } catch (e) {
      // the address keeps the fragment; the token is taken all the same
    }
  }
  if (!token) token = stored();
  if (!TOKEN_TEXT.test(token)) token = "";

  var nativeFetch = window.fetch.bind(window);
  var ticket = "";

  function sameOrigin(url) {
    return url.origin === window.location.origin;
  }

  // The address with the page's ticket in place of any it had, written in the form it came in
  // (a path stays a path); anything but an address of the engine's data is left alone.
  function withTicket(value) {
    if (!ticket || typeof value !== "string" || !value) return value;
    var url;
    try {
      url = new URL(value, window.location.href);
    } catch (e) {
      return value;
    }
    if (!sameOrigin(url) || !GUARDED.test(url.pathname)) return value;
    var parts = url.search ? url.search.slice(1).split("&") : [];
    parts = parts.filter(function (p) { return p && p.indexOf("ticket=") !== 0; });
    parts.push("ticket=" + ticket);
    var absolute = /^[a-z][a-z0-9+.-]*:/i.test(value) || value.indexOf("//") === 0;
    return (absolute ? url.origin : "") + url.pathname + "?" + parts.join("&") + url.hash;
  }

  // The same over the src and href values of a piece of HTML.
  var HTML_URL = /(\s(?:src|href)\s*=\s*)(["'])([^"']*)\2/gi;
  function htmlWithTicket(html) {
    if (!ticket || typeof html !== "string" || html.indexOf("/") < 0) return html;
    return html.replace(HTML_URL, function (whole, lead, quote, value) {
      var plain = value.replace(/&amp;/g, "&");
      var next = withTicket(plain);
      return next === plain ? whole : lead + quote + next.replace(/&/g, "&amp;") + quote;
    });
  }

  // The token no longer opens this engine (its file was replaced, or this is another engine on
  // the same port): a token another tab brought meanwhile is taken, else the page shows how to
  // open Velkin.
  var lostOnce = false;
  function lost() {
    if (lostOnce) return;
    lostOnce = true;
    var now = stored();
    if (now && now !== token) {
      window.location.reload();
      return;
    }
    store("");
    window.location.replace("/?token=");
  }

  function refused(res) {
    return res.status === 401 && /^bearer/i.test(res.headers.get("WWW-Authenticate") || "");
  }

  function retagOne(el) {
    for (var n = 0; n < 2; n++) {
      var name = n ? "href" : "src";
      var was = el.getAttribute(name);
      if (was === null) continue;
      var next = withTicket(was);
      if (next !== was) nativeSetAttribute.call(el, name, next);
    }
  }
  function retagAll(root) {
    if (!ticket || !root || !root.querySelectorAll) return;
    if (root.nodeType === 1) retagOne(root);
    var found = root.querySelectorAll("[src], [href]");
    for (var i = 0; i < found.length; i++) retagOne(found[i]);
  }

  // Buys a ticket, or keeps the one held alive; a new one is put into the document at once.
  var buying = null;
  function renew() {
    if (!token) return Promise.resolve();
    if (buying) return buying;
    buying = nativeFetch("/api/ticket", {
      method: "POST",
      cache: "no-store",
      headers: { "Content-Type": "application/json", Authorization: "Bearer " + token },
      body: JSON.stringify({ keep: ticket }),
    })
      .then(function (res) {
        if (refused(res)) lost();
        return res.ok ? res.json() : null;
      })
      .then(function (data) {
        if (data && typeof data.ticket === "string" && data.ticket && data.ticket !== ticket) {
          ticket = data.ticket;
          retagAll(document);
        }
      })
      .catch(function () {
        // the engine is not answering; the next keep or reconnect tries again
      })
      .then(function () {
        buying = null;
      });
    return buying;
  }

  var nativeSetAttribute = Element.prototype.setAttribute;
  var ready = token ? renew() : Promise.resolve();

  window.VelkinLaunch = {
    has: function () { return !!token; },
    url: withTicket,
    renew: renew,
    ready: function () { return ready; },
  };
  if (!token) return;

  setInterval(renew, KEEP_EVERY);

  // Every call of the page's own carries the token, once the first ticket is in, so nothing it
  // draws from the answers goes out without one.
  window.fetch = function (input, init) {
    var url;
    try {
      url = new URL(input instanceof Request ? input.url : String(input), window.location.href);
    } catch (e) {
      return nativeFetch(input, init);
    }
    if (!sameOrigin(url)) return nativeFetch(input, init);
    return ready.then(function () {
      var headers = new Headers((init && init.headers) || (input instanceof Request ? input.headers : undefined));
      if (!headers.has("Authorization")) headers.set("Authorization", "Bearer " + token);
      return nativeFetch(input, Object.assign({}, init || {}, { headers: headers })).then(function (res) {
        if (refused(res)) lost();
        return res;
      });
    });
  };

  Element.prototype.setAttribute = function (name, value) {
    var lower = String(name).toLowerCase();
    if (lower === "src" || lower === "href") value = withTicket(String(value));
    return nativeSetAttribute.call(this, name, value);
  };

  function wrapSetter(type, prop, change) {
    if (!type) return;
    var d = Object.getOwnPropertyDescriptor(type.prototype, prop);
    if (!d || !d.set) return;
    Object.defineProperty(type.prototype, prop, {
      configurable: true,
      enumerable: d.enumerable,
      get: d.get,
      set: function (v) { d.set.call(this, change(v)); },
    });
  }
  var url = function (v) { return withTicket(String(v)); };
  wrapSetter(window.HTMLImageElement, "src", url);
  wrapSetter(window.HTMLAnchorElement, "href", url);
  wrapSetter(window.HTMLMediaElement, "src", url);
  wrapSetter(window.HTMLSourceElement, "src", url);
  wrapSetter(window.Element, "innerHTML", function (v) { return htmlWithTicket(v); });

  // Elements added without those setters (a cloned template's links) are tagged as they are inserted.
  new MutationObserver(function (records) {
    for (var i = 0; i < records.length; i++) {
      var added = records[i].addedNodes;
      for (var j = 0; j < added.length; j++) {
        var node = added[j];
        if (node.nodeType === 1) retagAll(node);
      }
    }
  }).observe(document.documentElement, { childList: true, subtree: true });
})();
