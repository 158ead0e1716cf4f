// Message formatting: plain text with links, Markdown for senders who asked for it, code boxes
// for fenced or pasted code, and footer link lines. Everything a message brings is text until it
// has passed DOMPurify; the page's own classes and click markers are added afterwards, so a
// message can neither restyle the page nor plant markers the log's click handler acts on.
VelkinCoreParts.push(() => {
  const ESC = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };
  const esc = (t) => String(t == null ? "" : t).replace(/[&<>"']/g, (c) => ESC[c]);
  // an address runs to the next blank, angle bracket or double quote; trailing punctuation is
  // the sentence's, not the address's
  const URL_RE = /https?:\/\/[^\s<>"]+/g;
  const TRAIL_RE = /[.,;:!?)\]'"]+$/;
  const SAFE_HREF = /^(?:https?:|mailto:|xmpp:)/i;
  const FORBID_TAGS = ["img", "style", "form", "input", "button", "iframe", "svg", "math", "textarea", "select", "option", "video", "audio", "source", "object", "embed", "link", "meta", "base", "script", "template"];
  const AUTO_LANGS = ["javascript", "typescript", "python", "go", "java", "c", "cpp", "csharp", "rust", "php", "ruby", "bash", "css", "swift", "kotlin", "powershell", "json", "xml"];

  // The sanitiser is set up once, its settings with it: a rule on attributes run while it
  // sanitises (an "upon" hook) would make it copy its whole allow-lists on every call, and
  // settings given per call are read again each time; both cost more than the sanitising of
  // a short message.
  let purifyReady = false;
  function purify(html) {
    const P = window.DOMPurify;
    if (!P) return esc(html);
    if (!purifyReady) {
      P.addHook("afterSanitizeAttributes", (node) => {
        // A class survives only as a code block's language, which the code boxes read and
        // then replace; every other class, style, id and data-* attribute from a message is
        // dropped.
        if (node.hasAttribute && node.hasAttribute("class")) {
          if (!(node.nodeName === "CODE" && /^language-[\w+-]+$/.test(node.getAttribute("class")))) node.removeAttribute("class");
        }
        if (node.nodeName === "A") {
          const href = node.getAttribute("href");
          if (href && !SAFE_HREF.test(href.trim())) node.removeAttribute("href");
          if (node.hasAttribute("href")) {
            node.setAttribute("target", "_blank");
            node.setAttribute("rel", "noopener noreferrer");
          }
        }
      });
      P.setConfig({
        FORBID_TAGS,
        FORBID_ATTR: ["style", "id", "srcset", "action", "formaction", "xlink:href"],
        ALLOW_DATA_ATTR: false,
        ALLOW_ARIA_ATTR: false,
        ALLOWED_URI_REGEXP: SAFE_HREF,
        ADD_ATTR: ["target"],
      });
      purifyReady = true;
    }
    return P.sanitize(html);
  }

  // An xmpp: address written in the text is one link as it stands; without this marked's
  // e-mail autolink takes the part after "xmpp:" and links it as mailto:.
  const XMPP_URI_RE = /^xmpp:[^\s<>"`]+/i;
  const xmppLinks = {
    name: "xmppLink",
    level: "inline",
    start(src) {
      const at = src.search(/xmpp:/i);
      return at < 0 ? undefined : at;
    },
    tokenizer(src) {
      if (this.lexer.state.inLink) return undefined;
      const m = XMPP_URI_RE.exec(src);
      if (!m) return undefined;
      const href = m[0].replace(TRAIL_RE, "");
      if (href.length <= "xmpp:".length) return undefined;
      return { type: "xmppLink", raw: href, href };
    },
    renderer(token) {
      return '<a href="' + esc(token.href) + '">' + esc(token.href) + "</a>";
    },
  };

  // Raw HTML inside Markdown is shown as the text it is: it never reaches the HTML parser, so a
  // sender's tags and handlers are neither run nor even compiled (which the page's CSP would
  // otherwise report), and the sanitiser only ever sees what marked itself produced.
  let markdownInstance = null;
  function markdownParser(marked) {
    if (!markdownInstance) {
      markdownInstance = new marked.Marked({
        gfm: true,
        breaks: true,
        async: false,
        renderer: {
          html(token) {
            return esc(token.text ?? token.raw ?? "");
          },
        },
        extensions: [xmppLinks],
      });
    }
    return markdownInstance;
  }

  // Links found in the raw text; each piece is escaped on its own, so "<https://x.org>" links
  // to the address without the bracket and an escaped quote never runs into an address.
  function linkify(raw, piece = esc) {
    const text = String(raw || "");
    let out = "";
    let last = 0;
    for (const m of text.matchAll(URL_RE)) {
      const url = m[0].replace(TRAIL_RE, "");
      if (!url || url.length < 9) continue;
      out += piece(text.slice(last, m.index));
      out += '<a href="' + esc(url) + '" target="_blank" rel="noopener noreferrer">' + esc(url) + "</a>";
      last = m.index + url.length;
    }
    return out + piece(text.slice(last));
  }

  function hue(name) {
    let h = 0;
    for (const ch of String(name || "")) h = (h * 31 + ch.codePointAt(0)) % 360;
    return h;
  }

  const HEAD_RE = /^#{1,6}\s+\S/;
  const DELIM_RE = /^\s*\|?\s*:?-{3,}:?\s*(\|\s*:?-{3,}:?\s*)+\|?\s*$/;
  const LIST_RE = /^\s*(?:[-*]|\d+\.)\s+\S/;
  const BOLD_RE = /\*\*[^*\n]+\*\*/;

  function looksMarkdown(t) {
    const lines = String(t || "").split("\n");
    const heads = lines.filter((l) => HEAD_RE.test(l)).length;
    const table = lines.some((l) => DELIM_RE.test(l)) && lines.some((l) => /^\s*\|.*\|\s*$/.test(l));
    const list = lines.filter((l) => LIST_RE.test(l)).length >= 2;
    const bold = BOLD_RE.test(t);
    return table || heads >= 2 || (heads >= 1 && (list || bold)) || (list && bold);
  }

  function looksTerminal(lines) {
    const ls = lines.filter((l) => l.trim());
    if (ls.length < 2) return false;
    const prompt = ls.some((l) => /^\S{1,48}[#>$%] ?\S/.test(l) || /^<[\w.-]+>\S/.test(l) || /^[\w.-]+@[\w.-]+[:~]\S*[#$] /.test(l));
    if (prompt) return true;
    const NET = /\b\d{1,3}(\.\d{1,3}){3}\b|\b[0-9a-f]{4}\.[0-9a-f]{4}\.[0-9a-f]{4}\b|\b[0-9a-f]{2}([:-][0-9a-f]{2}){5}\b|\b(Gi|Te|Fa|Eth|Et|Po|Vl|Lo|Tu|Hu|xe|ge|ae|ethernet|loopback|vlan)[a-z]*\d+(\/\d+)*\b|line protocol|[KMG]bit\/sec|\b(BGP|OSPF|VLAN)\b/i;
    const share = (re) => ls.filter((l) => re.test(l)).length / ls.length;
    const net = ls.filter((l) => NET.test(l)).length;
    const aligned = share(/\S {2,}\S/);
    const kv = share(/^\s*[\w ./()-]{2,32}:\s+\S/);
    const indented = share(/^ {2}/);
    if (net >= 1 && (aligned >= 0.3 || kv >= 0.3 || indented >= 0.3 || net >= 2)) return true;
    return ls.length >= 3 && (aligned >= 0.6 || kv >= 0.6);
  }

  function parsesXml(t) {
    try {
      const doc = new DOMParser().parseFromString(t, "application/xml");
      return !doc.getElementsByTagName("parsererror").length;
    } catch {
      return false;
    }
  }

  function splitDelimited(line, sep) {
    const cells = [];
    let cur = "";
    let quoted = false;
    for (let i = 0; i < line.length; i++) {
      const ch = line[i];
      if (ch === '"') {
        if (quoted && line[i + 1] === '"') { cur += '"'; i++; } else quoted = !quoted;
      } else if (ch === sep && !quoted) {
        cells.push(cur);
        cur = "";
      } else cur += ch;
    }
    cells.push(cur);
    return cells;
  }

  const LINK_LINE_RE = /^\s*(?:([^:\n]{1,100}):\s+)?(https?:\/\/\S+)\s*$/;

  return {
    esc,
    hue,
    looksMarkdown,
    looksTerminal,
    linkify,

    // the text of a plain message: escaped, with its web addresses as links, its values
    // clickable and the quick builders' values linked
    body(text) {
      return this.maskHtml(this.decorate(linkify(text)));
    },
    emo(t) {
      if (this.settings && this.settings.emoji === false) return t;
      return typeof window.emojify === "function" ? window.emojify(t) : t;
    },
    mdSender(m) {
      const from = String((m && m.from) || "").toLowerCase();
      if (!from) return false;
      return ((this.settings && this.settings.markdownSenders) || []).some((s) => s && from.includes(String(s).toLowerCase()));
    },
    isMarkdownMsg(m) {
      const forced = this.mdForce[m.uid];
      if (forced !== undefined) return forced;
      return !!m.md || this.mdSender(m);
    },
    mdHint(m) {
      return !m.deleted && !m.out && !m.ai && !m.system && !m.md && !this.mdSender(m) && looksMarkdown(m.body || "");
    },
    setMdForce(m, on) {
      this.mdForce = { ...this.mdForce, [m.uid]: on };
    },
    alwaysMarkdown(m) {
      const from = m && m.from;
      if (!from) return;
      const list = [...((this.settings && this.settings.markdownSenders) || [])];
      if (!list.some((s) => String(s).toLowerCase() === from.toLowerCase())) list.push(from);
      const next = { ...this.settings, markdownSenders: list };
      this.act(async () => {
        await this.api("PUT", "/api/settings", next);
        this.settings = next;
      }, "Messages from " + from + " will be shown as Markdown");
    },
    autoFormat() {
      return !(this.settings && this.settings.autoFormat === false);
    },

    // The first Markdown message and the first code box a page draws cost over ten times what
    // the later ones do (the sanitiser, the Markdown reader and the highlighter running for the
    // first time). Formatting a small sample once while the page is idle after start keeps
    // that off the first chat the user opens.
    warmFormatter() {
      const run = () => {
        try {
          this.mdHtml("**Status** 1\n\n- one\n- `two` if needed");
          this.codeBlock("ls -l /tmp\nexit 0", "", true);
          this.codeBlock('{"build": 1, "ok": true}', "json", false);
        } catch {
          // only a warm-up: a real message shows any fault
        }
      };
      if (typeof window.requestIdleCallback === "function") window.requestIdleCallback(run, { timeout: 2000 });
      else setTimeout(run, 200);
    },

    // ---- the renderer ----
    render(m, c) {
      const text = String((m && m.body) || "");
      const me = /^\/me(\s|$)/i.exec(text);
      if (me) {
        const actor = m.out ? "You" : (m.real || m.from || "");
        return '<span class="italic text-zinc-500">* ' + esc(actor) + " " + this.body(this.emo(text.slice(me[0].length).replace(/^\s+/, ""))) + "</span>";
      }
      const pic = this.imageHtml(text);
      if (pic) return pic;
      const peeled = this.peelLinks(text, 2);
      if (peeled.links.length) return this.render({ ...m, body: peeled.main }, c) + this.linkLines(peeled);
      if (this.isMarkdownMsg(m)) {
        if (this.autoFormat() && !text.includes("```") && !looksMarkdown(text)) {
          const code = this.detectCode(text);
          if (code) return this.codeBlock(code.text, code.lang, true);
        }
        return this.mdHtml(text);
      }
      if (text.includes("```")) {
        const re = /```([\w+-]*)[ \t]*\n([\s\S]*?)```/g;
        let out = "";
        let last = 0;
        let found = false;
        for (const f of text.matchAll(re)) {
          found = true;
          let before = text.slice(last, f.index);
          if (!last) before = before.replace(/\n+$/, "");
          else before = before.replace(/^\n+/, "").replace(/\n+$/, "");
          if (before) out += '<div class="whitespace-pre-wrap">' + this.body(this.emo(before)) + "</div>";
          out += this.codeBlock(f[2].replace(/\n$/, ""), f[1].toLowerCase(), false);
          last = f.index + f[0].length;
        }
        if (found) {
          const after = text.slice(last).replace(/^\n+/, "");
          if (after) out += '<div class="whitespace-pre-wrap">' + this.body(this.emo(after)) + "</div>";
          return out;
        }
      }
      if (this.autoFormat()) {
        const code = this.detectCode(text);
        if (code) return this.codeBlock(code.text, code.lang, true);
      }
      return '<div class="whitespace-pre-wrap">' + this.body(this.emo(text)) + "</div>";
    },

    // A picture message: a single address of a picture or file. Encrypted files open through
    // the engine; the user's own pictures show at once; pictures from the allowed hosts come as
    // a preview the engine fetches; any other outside picture waits for a click, so that
    // reading a chat never tells a server you did.
    imageHtml(text) {
      const t = String(text || "").trim();
      const sealed = this.aesgcmHtml(t);
      if (sealed) return sealed;
      if (!/^https?:\/\/\S+$/.test(t)) return "";
      let u;
      try { u = new URL(t); } catch { return ""; }
      const file = this.sentFileHtml(t);
      if (file) return file;
      const mine = this.ownUpload(t);
      const tarnu = this.session && this.session.tarnu && this.session.tarnu.shareUrl;
      let hosted = null;
      if (tarnu && !u.username && !u.password && !u.search && !u.hash) {
        try { hosted = new URL(tarnu).origin === u.origin ? u.pathname : null; } catch { hosted = null; }
      }
      if (hosted && /^\/a\/[\w-]+\/download$/.test(hosted)) {
        return '<a class="file-chip inline-flex items-center gap-2 rounded-lg border border-zinc-200 px-3 py-2 text-sm dark:border-zinc-700" href="' + esc(u.href) +
          '" target="_blank" rel="noopener noreferrer"><span class="font-medium">' + esc((mine && mine.name) || "Shared file") + '</span><span class="text-xs text-zinc-500">Download</span></a>';
      }
      if (mine && !mine.isFile) {
        return this.lightboxCard(mine.thumb, this.imgDims(mine.w, mine.h), { medium: mine.medium, original: mine.original, name: mine.name, link: t });
      }
      if (hosted && /^\/a\/[\w-]+\/(thumb|medium|original)$/.test(hosted)) {
        return this.lightboxCard(u.href, null, { medium: u.href, original: u.href, name: "Shared image", link: u.href });
      }
      if (this.mediaAllowed(t)) return this.mediaPreviewHtml(t);
      if (!/\.(png|jpe?g|gif|webp)$/i.test(u.pathname)) return "";
      const name = (() => { const s = u.pathname.split("/").pop() || ""; try { return decodeURIComponent(s); } catch { return s; } })() || u.host;
      return '<div class="pic-card pic-remote"><div class="pic-ph"><span class="pic-name">' + esc(name) + '</span><span class="pic-host">' + esc(u.host) + '</span></div>' +
        '<div class="pic-foot"><button type="button" class="btn-ghost pic-show imgload" data-showimg="' + esc(u.href) + '">Show image from ' + esc(u.host) + "</button>" +
        '<a class="pic-link" href="' + esc(u.href) + '" target="_blank" rel="noopener noreferrer">link</a></div></div>';
    },

    peelLinks(text, minMain = 2) {
      const lines = String(text || "").replace(/\s+$/, "").split("\n");
      const none = { main: text, links: [], notes: [] };
      const notes = [];
      while (notes.length < 2 && lines.length) {
        const l = lines[lines.length - 1];
        if (!l.trim() || LINK_LINE_RE.test(l) || l.length > 160) break;
        notes.unshift(lines.pop());
      }
      while (lines.length && !lines[lines.length - 1].trim()) lines.pop();
      const links = [];
      while (links.length < 3 && lines.length) {
        const hit = LINK_LINE_RE.exec(lines[lines.length - 1]);
        if (!hit) break;
        lines.pop();
        links.unshift({ label: hit[1] ? hit[1].trim() : "", url: hit[2] });
      }
      while (lines.length && !lines[lines.length - 1].trim()) lines.pop();
      if (!links.length || lines.filter((l) => l.trim()).length < minMain) return none;
      return { main: lines.join("\n"), links, notes };
    },
    linkLines(p) {
      let out = "";
      for (const l of p.links) {
        out += '<div class="linkline">' + (l.label ? '<span class="linklabel">' + esc(l.label) + ":</span> " : "") +
          '<a href="' + esc(l.url) + '" target="_blank" rel="noopener noreferrer">' + esc(l.url) + "</a>" +
          '<button type="button" class="copy-link" data-copyurl="' + esc(l.url) + '" title="Copy link" aria-label="Copy link">Copy link</button></div>';
      }
      for (const n of p.notes) out += '<div class="linknote">' + this.body(n) + "</div>";
      return out;
    },

    guessLang(raw, fenced) {
      const t = String(raw || "").trim();
      if (!t) return null;
      const lines = t.split("\n");
      if (/^[[{]/.test(t) && /[\]}]$/.test(t)) {
        try {
          const v = JSON.parse(t);
          if (v && typeof v === "object" && Object.keys(v).length) {
            return { lang: "json", text: lines.length === 1 ? JSON.stringify(v, null, 2) : t };
          }
        } catch { /* not JSON */ }
      }
      if (/^<[\w!?]/.test(t) && t.endsWith(">") && (fenced || lines.length > 1 || t.length > 60) && parsesXml(t)) {
        return { lang: /^<(!doctype html|html)/i.test(t) ? "html" : "xml", text: t };
      }
      if (lines.length >= 2 && lines.some((l) => l.startsWith("@@")) &&
          lines.filter((l) => /^(\+\+\+|---|@@|\+|-| )/.test(l)).length / lines.length > 0.7) {
        return { lang: "diff", text: t };
      }
      if (lines.length >= 2) {
        for (const [sep, lang] of [["\t", "tsv"], [",", "csv"]]) {
          const counts = lines.filter((l) => l.trim()).map((l) => splitDelimited(l, sep).length - 1);
          if (counts.length && counts[0] >= 1 && counts.every((n) => n === counts[0]) && (counts[0] >= 2 || counts.length >= 3)) {
            return { lang, text: t };
          }
        }
      }
      if (/^#!\/\S*\b(sh|bash|zsh)\b/.test(t) || /^\$ \S/.test(t)) return { lang: "bash", text: t };
      if (/^\s*(SELECT\b[\s\S]*\bFROM\s+\w|INSERT\s+INTO\b|UPDATE\s+\w+\s+SET\b|DELETE\s+FROM\b|CREATE\s+(TABLE|INDEX|VIEW)\b)/i.test(t) && t.endsWith(";")) {
        return { lang: "sql", text: t };
      }
      if (/^---\n/.test(t) && lines.filter((l) => /^\s*(- )?[\w.-]+:(\s|$)/.test(l)).length / lines.length > 0.6) return { lang: "yaml", text: t };
      const sig = lines.filter((l) => /[{};]\s*$/.test(l) || /=>|:=|\bdef\s+\w+\s*\(|\bfunc(tion)?\s*\w*\s*\(/.test(l) ||
        /^\s*(import|from|package|using|#include|class|const|let|var|public|private)\b/.test(l)).length;
      if (sig / lines.length < 0.25 && looksTerminal(lines)) return { lang: "terminal", text: t };
      if (!fenced && (lines.length < 3 || sig / lines.length < 0.25)) return null;
      if (fenced && !sig && lines.length > 1) return null;
      const hljs = window.hljs;
      if (!hljs) return null;
      try {
        const r = hljs.highlightAuto(t, AUTO_LANGS.filter((l) => hljs.getLanguage(l)));
        if (r.language && r.relevance >= (fenced ? 3 : 4)) return { lang: r.language, text: t };
      } catch { /* no guess */ }
      return null;
    },
    detectCode(text) {
      const t = String(text || "").trim();
      if (t.length < 24) return null;
      return this.guessLang(t, false);
    },

    csvTable(text, sep, auto) {
      const rows = String(text).trim().split("\n").filter((l) => l.trim()).map((l) => splitDelimited(l, sep));
      if (!rows.length || rows.length > 500) return "";
      const label = (sep === "\t" ? "tsv" : "csv") + " · " + (rows.length - 1) + " rows" + (auto ? " · auto-detected" : "");
      const head = "<tr>" + rows[0].map((c) => "<th>" + esc(c) + "</th>").join("") + "</tr>";
      const bodyRows = rows.slice(1).map((r) => "<tr>" + r.map((c) => "<td>" + esc(c) + "</td>").join("") + "</tr>").join("");
      return this.codeHead(label) + '<div class="cb-t"><table><thead>' + head + "</thead><tbody>" + bodyRows +
        '</tbody></table><pre hidden>' + esc(text) + "</pre></div></div>";
    },
    codeHead(label) {
      return '<div class="cb"><div class="cb-h"><span class="cb-label">' + esc(label) + '</span><button type="button" data-copy>Copy</button></div>';
    },
    codeBlock(text, lang, auto) {
      const peeled = this.peelLinks(text, 2);
      if (peeled.links.length) return this.codeBlock(peeled.main, lang, auto) + this.linkLines(peeled);
      let language = lang || "";
      let src = String(text);
      if (!language) {
        const g = this.guessLang(src, true);
        if (g) {
          language = g.lang;
          src = g.text;
          auto = true;
        }
      }
      if (language === "csv" || language === "tsv") {
        const table = this.csvTable(src, language === "tsv" ? "\t" : ",", auto);
        if (table) return table;
        language = "";
      }
      if (language === "json") {
        try { src = JSON.stringify(JSON.parse(src), null, 2); } catch { /* kept as written */ }
      }
      let html = "";
      const hljs = window.hljs;
      if (language && language !== "terminal" && hljs && hljs.getLanguage(language)) {
        try { html = hljs.highlight(src, { language, ignoreIllegals: true }).value; } catch { html = ""; }
      }
      if (!html) html = this.decorate(esc(src));
      const label = language === "terminal" ? "terminal output" : (language || "text") + (auto ? " · auto-detected" : "");
      return this.codeHead(label) + '<pre><code class="hljs">' + html + "</code></pre></div>";
    },

    // Sloppy bot tables: a delimiter row with fewer cells than its header still makes a table.
    normalizeTables(text) {
      const lines = String(text).split("\n");
      let fenced = false;
      const isDelim = (l) => l.includes("|") && /^\s*\|?(\s*(:?-{3,}:?)?\s*\|)*\s*(:?-{3,}:?)?\s*\|?\s*$/.test(l) && /-{3,}/.test(l);
      for (let i = 0; i < lines.length; i++) {
        if (/^\s*```/.test(lines[i])) { fenced = !fenced; continue; }
        if (fenced || !i || !isDelim(lines[i]) || !lines[i - 1].includes("|") || isDelim(lines[i - 1])) continue;
        const headCells = lines[i - 1].trim().replace(/^\|/, "").replace(/\|$/, "").split("|").length;
        const cells = lines[i].trim().replace(/^\|/, "").replace(/\|$/, "").split("|").map((c) => c.trim()).filter(Boolean);
        const out = [];
        for (let k = 0; k < headCells; k++) out.push(cells[k] || "---");
        lines[i] = "| " + out.join(" | ") + " |";
      }
      return lines.join("\n");
    },

    mdHtml(text) {
      const marked = window.marked;
      if (!marked) return '<div class="whitespace-pre-wrap">' + this.body(text) + "</div>";
      let html;
      try {
        html = markdownParser(marked).parse(this.normalizeTables(text));
      } catch {
        return '<div class="whitespace-pre-wrap">' + this.body(text) + "</div>";
      }
      // values become clickable after sanitising, so a message can't plant value buttons; the
      // code boxes below decorate their own text when it isn't coloured
      const box = document.createElement("div");
      box.innerHTML = this.decorate(purify(html));
      for (const code of box.querySelectorAll("pre > code")) {
        const cls = /^language-([\w+-]+)$/.exec(code.getAttribute("class") || "");
        const holder = document.createElement("div");
        holder.innerHTML = this.codeBlock(code.textContent.replace(/\n$/, ""), cls ? cls[1].toLowerCase() : "", false);
        code.parentElement.replaceWith(...holder.childNodes);
      }
      for (const code of box.querySelectorAll("code[class]:not(.hljs)")) code.removeAttribute("class");
      return '<div class="md">' + box.innerHTML + "</div>";
    },

    // The log's one click handler for the markers the page itself puts into rendered messages.
    onLogClick(ev) {
      const el = ev.target.closest && ev.target.closest("[data-media], [data-prof], [data-lightbox], [data-dev], [data-showimg], [data-copyurl], [data-copy]");
      if (!el) return;
      if (el.hasAttribute("data-media")) {
        ev.preventDefault();
        this.mediaOpen(el.getAttribute("data-media"));
        return;
      }
      if (el.hasAttribute("data-prof")) {
        el.replaceWith(document.createTextNode(el.getAttribute("data-prof")));
        return;
      }
      if (el.hasAttribute("data-lightbox")) {
        ev.preventDefault();
        const at = (n) => el.getAttribute("data-" + n) || "";
        this.openLightbox({ medium: at("medium"), original: at("original"), name: at("name"), link: at("link") });
        return;
      }
      if (el.hasAttribute("data-dev")) {
        this.devClick(el);
        return;
      }
      if (el.hasAttribute("data-showimg")) {
        this.showRemoteImage(el);
        return;
      }
      if (el.hasAttribute("data-copyurl")) {
        navigator.clipboard.writeText(el.getAttribute("data-copyurl")).then(() => {
          el.classList.add("copied");
          el.title = "Copied";
          setTimeout(() => { el.classList.remove("copied"); el.title = "Copy link"; }, 1500);
        }, () => this.toast("Couldn't copy the link", "error"));
        return;
      }
      const pre = el.closest(".cb") && el.closest(".cb").querySelector("pre");
      if (!pre) return;
      navigator.clipboard.writeText(pre.textContent).then(() => {
        el.textContent = "Copied";
        setTimeout(() => { el.textContent = "Copy"; }, 1500);
      }, () => this.toast("Couldn't copy the code", "error"));
    },

    avatarStyle(name) {
      return { backgroundColor: "hsl(" + hue(name) + ", 55%, 46%)" };
    },
    // the lightness follows the theme in the style sheet (.nick), so a theme switch needs no redraw
    nickColor(name) {
      return { "--nick-h": String(hue(name)) };
    },
  };
});
