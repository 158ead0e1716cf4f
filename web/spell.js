// The page's own spell checker for the message box: what is worth checking in a text (prose,
// not code, links, addresses, names or technical words), the answers of the dictionary worker
// (/spell/worker.js) kept per word, ranked suggestions and the one correction that can be made
// without asking.
(() => {
  const TECH = new Set(("netops devops ops sysadmin sysadmins noc config configs configuration traceroute ping pings " +
    "pinged subnet subnets uplink uplinks downlink peering transit failover failovers hostname hostnames username " +
    "usernames login logins logout backend frontend javascript typescript github gitlab bitbucket xmpp jabber ejabberd " +
    "prosody openfire muc mam omemo ssh sudo cron crontab daemon daemons stdout stderr stdin regex regexes api apis " +
    "json yaml toml csv tsv html css oauth oidc saml passkey passkeys webauthn totp wifi ethernet bgp ospf isis mpls " +
    "evpn vxlan vlan vrf lacp ecmp ipv4 ipv6 cidr asn asns dns dhcp nat snmp netflow sflow ipfix syslog mtu qos acl " +
    "acls linux macos ios iphone ipad android windows chrome firefox safari velkin quorvel tarnu readme changelog repo " +
    "repos url urls uri uris http https tcp udp icmp tls ssl vpn ip ips tbd fyi imo imho btw afaik eta plugin plugins " +
    "webhook webhooks app apps sync async dev prod staging localhost unhandled unmarshal email emails online offline " +
    "ok okay").split(" "));
  const CHECK_WAIT = 600;
  const SUGGEST_WAIT = 8000;
  const APOSTROPHES = /['\u2019]/g;

  // Regions never checked: fenced and inline code, links, e-mail addresses, mentions, emoji
  // short codes, and a slash command at the very start.
  const SKIP = [
    /```[\s\S]*?(?:```|$)/g,
    /`[^`\n]*(?:`|$)/gm,
    /https?:\/\/\S+/gi,
    /[^\s@]+@[^\s@]+\.[^\s@]+/g,
    /@\S+/g,
    /:[a-z0-9_+-]{2,}:/gi,
    /^\/\S*/g,
  ];
  const WORD = /[\p{L}\p{M}]+(?:['\u2019][\p{L}\p{M}]+)*/gu;
  const EDGE = /[0-9_@#/\\]/;

  // Edit distance with insertions, deletions, substitutions and a swap of neighbours at 1 each.
  function distance(a, b) {
    a = Array.from(a.toLowerCase());
    b = Array.from(b.toLowerCase());
    const d = Array.from({ length: a.length + 1 }, (_, i) => [i, ...new Array(b.length).fill(0)]);
    for (let j = 0; j <= b.length; j++) d[0][j] = j;
    for (let i = 1; i <= a.length; i++) {
      for (let j = 1; j <= b.length; j++) {
        const cost = a[i - 1] === b[j - 1] ? 0 : 1;
        d[i][j] = Math.min(d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost);
        if (i > 1 && j > 1 && a[i - 1] === b[j - 2] && a[i - 2] === b[j - 1]) d[i][j] = Math.min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
    return d[a.length][b.length];
  }
  const sameLetters = (a, b) => Array.from(a.toLowerCase()).sort().join("") === Array.from(b.toLowerCase()).sort().join("");
  const swapped = (word, s) => {
    if (word.length !== s.length || word.length < 3) return false;
    const a = word.toLowerCase();
    const b = s.toLowerCase();
    for (let i = 0; i + 1 < a.length; i++) {
      if (a[i] !== b[i]) return a[i] === b[i + 1] && a[i + 1] === b[i] && a.slice(i + 2) === b.slice(i + 2);
    }
    return false;
  };
  const isUpper = (c) => c !== c.toLowerCase() && c === c.toUpperCase();
  const isLower = (c) => c !== c.toUpperCase() && c === c.toLowerCase();

  const Spell = {
    lang: "",
    ready: false,
    worker: null,
    bad: new Map(),
    pending: new Set(),
    queued: new Set(),
    custom: new Set(),
    ignored: new Set(),
    names: () => [],
    onChange: () => {},
    suggestWaiters: new Map(),
    inflight: new Map(),
    seq: 0,

    start(lang) {
      if (this.worker && this.lang === lang) return;
      this.stop();
      this.lang = lang;
      try {
        this.worker = new Worker("/spell/worker.js");
      } catch {
        this.worker = null;
        return;
      }
      this.worker.onmessage = (e) => this.answer(e.data || {});
      this.worker.postMessage({ t: "load", lang });
    },
    stop() {
      if (this.worker) this.worker.terminate();
      this.worker = null;
      this.ready = false;
      this.bad = new Map();
      this.pending = new Set();
      this.queued = new Set();
      this.inflight = new Map();
      for (const done of this.suggestWaiters.values()) done([]);
      this.suggestWaiters = new Map();
    },
    answer(m) {
      if (m.t === "ready") {
        if (m.lang !== this.lang) return;
        this.ready = true;
        const waiting = Array.from(this.queued);
        this.queued = new Set();
        if (waiting.length) this.send(waiting);
      } else if (m.t === "checked") {
        const asked = this.inflight.get(m.id) || [];
        this.inflight.delete(m.id);
        const bad = new Set(m.bad || []);
        for (const w of asked) {
          this.pending.delete(w);
          this.bad.set(w, bad.has(w));
        }
        this.onChange();
      } else if (m.t === "suggested" || m.t === "error") {
        const done = this.suggestWaiters.get(m.id);
        if (done) {
          this.suggestWaiters.delete(m.id);
          done(m.t === "suggested" ? m.list || [] : []);
        }
        if (m.t === "error" && this.inflight.has(m.id)) {
          // a failed check leaves its words unanswered, so a later look may ask again
          for (const w of this.inflight.get(m.id)) this.pending.delete(w);
          this.inflight.delete(m.id);
        }
      }
    },
    send(words) {
      const id = ++this.seq;
      for (const w of words) this.pending.add(w);
      this.inflight.set(id, words);
      this.worker.postMessage({ t: "check", id, words });
    },

    setCustom(words) {
      this.custom = new Set((words || []).map((w) => String(w).toLowerCase()));
      this.onChange();
    },
    ignore(word) {
      this.ignored.add(String(word).toLowerCase());
      this.onChange();
    },

    request(words) {
      if (!this.worker) return;
      const fresh = [];
      for (const w of new Set(words)) {
        if (this.bad.has(w) || this.pending.has(w) || this.queued.has(w)) continue;
        fresh.push(w);
      }
      if (!fresh.length) return;
      if (!this.ready) {
        for (const w of fresh) this.queued.add(w);
        return;
      }
      this.send(fresh);
    },
    suggest(word) {
      if (!this.worker || !this.ready) return Promise.resolve([]);
      const id = ++this.seq;
      return new Promise((resolve) => {
        const timer = setTimeout(() => {
          this.suggestWaiters.delete(id);
          resolve([]);
        }, SUGGEST_WAIT);
        this.suggestWaiters.set(id, (list) => {
          clearTimeout(timer);
          resolve(this.rank(word, list));
        });
        this.worker.postMessage({ t: "suggest", id, word });
      });
    },
    isWrong(word) {
      if (this.bad.has(word)) return Promise.resolve(this.bad.get(word));
      this.request([word]);
      const started = Date.now();
      return new Promise((resolve) => {
        const look = () => {
          if (this.bad.has(word)) return resolve(this.bad.get(word));
          if (Date.now() - started >= CHECK_WAIT) return resolve(false);
          setTimeout(look, 25);
        };
        look();
      });
    },

    rank(word, suggestions) {
      const list = (suggestions || []).map((s, i) => ({ s, i, d: distance(word, s), same: sameLetters(word, s) }));
      list.sort((a, b) => a.d - b.d || Number(b.same) - Number(a.same) || a.i - b.i);
      return list.map((x) => x.s);
    },
    pick(word, suggestions) {
      const w = String(word || "");
      const seen = new Set();
      const cands = [];
      for (const s of suggestions || []) {
        if (!s || /[\s-]/.test(s)) continue;
        if (s.toLowerCase() === w.toLowerCase()) continue;
        if (Math.abs(Array.from(s).length - Array.from(w).length) > 2) continue;
        if (isLower(w[0] || "") && isUpper(s[0] || "")) continue;
        if (seen.has(s.toLowerCase())) continue;
        seen.add(s.toLowerCase());
        cands.push(s);
      }
      const only = (list) => (list.length === 1 ? list[0] : null);
      let chosen = null;
      const len = Array.from(w).length;
      if (len >= 3) chosen = only(cands.filter((s) => swapped(w, s)));
      if (!chosen && len >= 3) {
        chosen = only(cands.filter((s) => /['\u2019]/.test(s) && s.replace(APOSTROPHES, "").toLowerCase() === w.replace(APOSTROPHES, "").toLowerCase()));
      }
      if (!chosen && len >= 4) {
        const near = cands.filter((s) => distance(w, s) === 1);
        chosen = only(near);
        if (!chosen && len >= 7 && !near.length) chosen = only(cands.filter((s) => distance(w, s) === 2));
      }
      if (!chosen) return null;
      // "Teh" at the start of a sentence becomes "The"
      if (isUpper(w[0]) && w.slice(1) === w.slice(1).toLowerCase() && isLower(chosen[0])) chosen = chosen[0].toUpperCase() + chosen.slice(1);
      return chosen;
    },
    async correction(word) {
      return this.pick(word, await this.suggest(word));
    },

    candidates(text) {
      const t = String(text || "");
      const skip = [];
      // the fences first, and the rest looked for with them blanked out, so a fence's last
      // backtick does not open inline code that runs on to the line's end
      let rest = t;
      for (const re of SKIP) {
        for (const m of rest.matchAll(re)) skip.push([m.index, m.index + m[0].length]);
        if (re === SKIP[0]) rest = rest.replace(re, (m) => " ".repeat(m.length));
      }
      const inSkip = (i) => skip.some(([a, b]) => i >= a && i < b);
      const names = new Set(this.names() || []);
      const out = [];
      for (const m of t.matchAll(WORD)) {
        const word = m[0];
        const start = m.index;
        const end = start + word.length;
        if (Array.from(word).length < 3 || inSkip(start)) continue;
        const before = t[start - 1] || "";
        const after = t[end] || "";
        if (EDGE.test(before) || EDGE.test(after)) continue;
        if (after === "." && /[\p{L}\p{N}]/u.test(t[end + 1] || "")) continue;
        if (before === "." && /[\p{L}\p{N}]/u.test(t[start - 2] || "")) continue;
        if ((before === "-" && /\d/.test(t[start - 2] || "")) || (after === "-" && /\d/.test(t[end + 1] || ""))) continue;
        if (word === word.toUpperCase()) continue;
        if (/\p{Ll}\p{Lu}/u.test(word)) continue;
        const lower = word.toLowerCase();
        if (TECH.has(lower) || this.custom.has(lower) || this.ignored.has(lower) || names.has(lower)) continue;
        if (isUpper(word[0])) {
          const lead = t.slice(0, start).replace(/[\s"'\u2018\u2019\u201c\u201d([{]+$/u, "");
          const lineStart = /(^|\n)[ \t]*$/.test(t.slice(0, start));
          if (!(lineStart || lead === "" || /[.!?:\n]$/.test(lead))) continue;
        }
        out.push({ start, end, word });
      }
      return out;
    },
    misspellings(text, caret) {
      const all = this.candidates(text);
      this.request(all.map((c) => c.word));
      return all.filter((c) => this.bad.get(c.word) === true && !(caret >= c.start && caret <= c.end));
    },
  };

  window.Spell = Spell;
})();
