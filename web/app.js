// Start script: registers the page's one component and its directives once the framework
// announces its start. The component is the page core merged with the chosen layout's object;
// a layout member replaces a core member of the same name.
(function () {
  "use strict";

  function makeComponent() {
    const core = window.VelkinCore();
    const name = window.VelkinShell || "desktop";
    const factory = window.VelkinShells && window.VelkinShells[name];
    if (factory) Object.defineProperties(core, Object.getOwnPropertyDescriptors(factory()));
    return core;
  }

  function pascal(kebab) {
    return String(kebab || "")
      .split("-")
      .filter(Boolean)
      .map((w) => w[0].toUpperCase() + w.slice(1))
      .join("");
  }

  // ---- the message list ----
  // The log's rows are drawn by x-rowlist instead of the framework's own loop: the row markup
  // (partials message-row and summary-card, inside the loop's template) is read once into a
  // skeleton and a table of its bindings, and every row is a clone of that skeleton whose
  // bindings are filled and kept current by small watchers (one per element, one per x-if and
  // x-for, none for a binding that names nothing). The framework's loop parses
  // every directive of every element again for each row and clones each nested template with
  // all the templates inside it; with two thousand rows that was seconds of work. The bindings
  // understood are the ones the row markup uses: x-text, x-show, x-if, x-for with :key, x-data,
  // x-model, x-icon, x-msghtml, :attribute (with the framework's class and style rules) and
  // @event; the expressions are evaluated against the page component like the framework does.
  // Rows are keyed by the row object's `key`: a row whose object is unchanged keeps its element.
  const RowList = (function () {
    // An expression is turned into a function of the component (`__d`) and the scope
    // (`__scope`): each free name becomes a member of the scope when the scope has it, else of
    // the component when the component has it, and stays a global otherwise, as the
    // framework's lookup through both finds it. Written out this way the names are plain
    // property reads instead of a dynamic lookup through the reactive proxy for every name.
    const KEYWORDS = new Set(["typeof", "instanceof", "in", "of", "new", "return", "null", "true", "false", "this",
      "void", "delete", "if", "else", "function", "var", "let", "const", "get", "set", "await", "async"]);
    function rewrite(expression, scopeNames, data) {
      let out = "";
      let i = 0;
      const braces = [];
      let prev = "";
      let prevWord = "";
      const n = expression.length;
      while (i < n) {
        const ch = expression[i];
        if (ch === "'" || ch === '"' || ch === "`") {
          if (ch === "`") throw new Error("template literals are not understood");
          let j = i + 1;
          while (j < n && expression[j] !== ch) j += expression[j] === "\\" ? 2 : 1;
          out += expression.slice(i, j + 1);
          i = j + 1;
          prev = ch;
          prevWord = "";
          continue;
        }
        if (/[0-9]/.test(ch)) {
          // a number, with its exponent or suffix: nothing in it is a name
          let j = i + 1;
          while (j < n && /[\w.]/.test(expression[j])) j++;
          out += expression.slice(i, j);
          i = j;
          prev = "0";
          prevWord = "";
          continue;
        }
        if (/[A-Za-z_$]/.test(ch)) {
          let j = i + 1;
          while (j < n && /[\w$]/.test(expression[j])) j++;
          const word = expression.slice(i, j);
          let k = j;
          while (k < n && /\s/.test(expression[k])) k++;
          const next = expression[k] || "";
          // after a dot (not a spread) it is a member; before a colon at the start of an
          // object literal's entry, a key; after get or set, a getter's or setter's name
          const member = prev === "." && !out.endsWith("...");
          const key = braces[braces.length - 1] === "{" && (prev === "{" || prev === ",") && next === ":";
          const method = prevWord === "get" || prevWord === "set";
          if (member || key || method || KEYWORDS.has(word)) out += word;
          else if (scopeNames.has(word)) out += "__scope." + word;
          else if (word in data) out += "__d." + word;
          else out += word;
          i = j;
          prev = "a";
          prevWord = word;
          continue;
        }
        if (ch === "{" || ch === "(" || ch === "[") braces.push(ch);
        else if (ch === "}" || ch === ")" || ch === "]") braces.pop();
        out += ch;
        if (!/\s/.test(ch)) {
          prev = ch;
          prevWord = "";
        }
        i++;
      }
      return out;
    }
    function scopeNamesOf(scope) {
      const names = new Set();
      for (let o = scope; o; o = Object.getPrototypeOf(o)) for (const k of Object.keys(o)) names.add(k);
      return names;
    }
    const functions = new Map();
    function compiled(kind, expression, scope, data) {
      const names = scopeNamesOf(scope);
      const id = kind + "\u0000" + [...names].sort().join(",") + "\u0000" + expression;
      let fn = functions.get(id);
      if (fn) return fn;
      try {
        const code = rewrite(expression, names, data);
        const body = kind === "value" ? "return (" + code + ");" : kind === "set" ? code + " = __value;" : code + ";";
        // eslint-disable-next-line no-new-func
        fn = new Function("__d", "__scope", "__value", body);
        fn.fixed = !/__d\.|__scope\./.test(code);
      } catch (err) {
        fn = () => { throw err; };
      }
      functions.set(id, fn);
      return fn;
    }
    function report(err, el, expression) {
      const error = Object.assign(err || { message: "No error message given." }, { el, expression });
      console.warn("Alpine Expression Error: " + error.message + "\n\n" + (expression ? 'Expression: "' + expression + '"\n\n' : ""), el);
      setTimeout(() => { throw error; }, 0);
    }

    // The skeleton of one template's first element and the bindings found in it, by the path of
    // child indexes from that element. A nested template leaves a comment in its place; an
    // x-data element starts a scope, its bindings kept as a part of their own.
    function readPart(root) {
      return { proto: root, sites: readSites(root) };
    }
    function readSites(root) {
      const sites = [];
      const walk = (el, path) => {
        if (el.hasAttribute("x-data")) {
          const scopeExpression = el.getAttribute("x-data");
          el.removeAttribute("x-data");
          // the x-data element's own bindings and those below it, relative to it
          sites.push({ path, part: { scopeExpression, sites: readSites(el) } });
          return;
        }
        if (el.tagName === "TEMPLATE") {
          const ifExpression = el.getAttribute("x-if");
          const forExpression = el.getAttribute("x-for");
          if (ifExpression !== null || forExpression !== null) {
            const inner = el.content.firstElementChild;
            const sub = inner ? readPart(inner) : null;
            el.content.replaceChildren();
            const site = { path, sub };
            if (ifExpression !== null) site.ifExpression = ifExpression;
            else {
              const m = /^\s*\(?\s*([\w$]+)\s*(?:,\s*([\w$]+))?\s*\)?\s+(?:in|of)\s+([\s\S]+)$/.exec(forExpression);
              site.forNames = { item: m[1], index: m[2] || "" };
              site.forExpression = m[3];
              site.keyExpression = el.getAttribute(":key");
            }
            // a comment keeps the place instead of the template: not an element, it costs
            // nothing to style, and a row holds twenty of them
            el.replaceWith(document.createComment(ifExpression !== null ? "if" : "for"));
            sites.push(site);
            return;
          }
        }
        const binds = [];
        for (const attr of Array.from(el.attributes)) {
          const name = attr.name;
          let kind = null;
          let arg = "";
          if (name.startsWith(":")) { kind = "bind"; arg = name.slice(1); }
          else if (name.startsWith("@")) { kind = "on"; arg = name.slice(1); }
          else if (name === "x-text" || name === "x-show" || name === "x-icon" || name === "x-msghtml" || name === "x-model") kind = name.slice(2);
          else if (name.startsWith("x-")) throw new Error("x-rowlist: " + name + " is not understood");
          if (!kind) continue;
          binds.push({ kind, arg, expression: attr.value });
          el.removeAttribute(name);
        }
        if (binds.length) sites.push({ path, binds });
        let i = 0;
        for (const child of Array.from(el.childNodes)) {
          if (child.nodeType === 1) walk(child, path.concat(i));
          i++;
        }
      };
      walk(root, []);
      return sites;
    }

    const icons = new Map();
    function icon(name) {
      if (icons.has(name)) return icons.get(name);
      const node = window.lucide && window.lucide.icons && window.lucide.icons[pascal(name)];
      let svg = null;
      if (node) {
        svg = window.lucide.createElement(node);
        svg.removeAttribute("width");
        svg.removeAttribute("height");
      }
      icons.set(name, svg);
      return svg;
    }

    // the framework's rules for :class and :style, so a binding leaves the same element behind
    function splitClasses(text) {
      return String(text).split(/\s/).filter(Boolean);
    }
    function setClasses(el, value) {
      if (Array.isArray(value)) value = value.join(" ");
      if (typeof value === "object" && value !== null) {
        const added = [];
        const removed = [];
        for (const [names, on] of Object.entries(value)) {
          if (on) continue;
          for (const c of splitClasses(names)) if (el.classList.contains(c)) { el.classList.remove(c); removed.push(c); }
        }
        for (const [names, on] of Object.entries(value)) {
          if (!on) continue;
          for (const c of splitClasses(names)) if (!el.classList.contains(c)) { el.classList.add(c); added.push(c); }
        }
        return () => {
          removed.forEach((c) => el.classList.add(c));
          added.forEach((c) => el.classList.remove(c));
        };
      }
      const missing = splitClasses(value === true ? "" : value || "").filter((c) => !el.classList.contains(c));
      el.classList.add(...missing);
      return () => el.classList.remove(...missing);
    }
    function kebab(s) {
      return s.replace(/([a-z])([A-Z])/g, "$1-$2").toLowerCase();
    }
    function setStyles(el, value) {
      if (typeof value === "object" && value !== null) {
        const previous = {};
        for (const [key, v] of Object.entries(value)) {
          previous[key] = el.style[key];
          el.style.setProperty(key.startsWith("--") ? key : kebab(key), v);
        }
        if (el.style.length === 0) el.removeAttribute("style");
        return () => setStyles(el, previous);
      }
      const before = el.getAttribute("style");
      el.setAttribute("style", value);
      return () => el.setAttribute("style", before || "");
    }
    const BOOLEAN = new Set(["checked", "disabled", "hidden", "open", "readonly", "required", "selected", "multiple", "autofocus", "inert"]);
    const KEEP_FALSE = new Set(["aria-pressed", "aria-checked", "aria-expanded", "aria-selected"]);
    function setAttribute(el, name, value) {
      if ((value === null || value === undefined || value === false) && !KEEP_FALSE.has(name)) {
        el.removeAttribute(name);
        return;
      }
      if (BOOLEAN.has(name)) value = name;
      if (typeof value === "object" && value !== null) value = JSON.stringify(value);
      if (el.getAttribute(name) != value) el.setAttribute(name, value);
    }

    // an update that applies the value the first time and then whenever it is another one
    function changed(read, apply) {
      let first = true;
      let last;
      return () => {
        const v = read();
        if (!first && v === last) return;
        first = false;
        last = v;
        apply(v);
      };
    }

    function at(root, path) {
      let el = root;
      for (const i of path) el = el.childNodes[i];
      return el;
    }

    let structuralOrder = 0;
    // One drawn copy of a part: its watchers and the parts drawn inside it.
    class Drawn {
      constructor(list, node) {
        this.list = list;
        this.node = node;
        this.watchers = [];
        this.inner = [];
        this.live = true;
      }
      // `structural`: the template element of an x-if or x-for. Its watcher runs before the
      // bindings inside it, outer ones first, as the framework orders its own: a part about to
      // go never evaluates its bindings against a state it no longer fits.
      // A released watcher that was already queued is still run once by the framework's
      // queue: it checks that its part is still drawn first.
      watch(fn, structural) {
        const w = this.list.Alpine.effect(() => { if (this.live) fn(); });
        if (structural && w) w._x_schedulerPriority = { el: structural, order: structuralOrder++ };
        this.watchers.push(w);
      }
      destroy() {
        this.live = false;
        for (const w of this.watchers) this.list.Alpine.release(w);
        this.watchers = [];
        for (const d of this.inner) d.destroy();
        this.inner = [];
      }
    }

    class List {
      constructor(Alpine, data) {
        this.Alpine = Alpine;
        this.data = data;
      }
      value(expression, scope, el) {
        try {
          return compiled("value", expression, scope, this.data)(this.data, scope);
        } catch (err) {
          report(err, el, expression);
          return undefined;
        }
      }
      // the same with the function already made (the bindings keep theirs)
      valueOf(fn, expression, scope, el) {
        try {
          return fn(this.data, scope);
        } catch (err) {
          report(err, el, expression);
          return undefined;
        }
      }
      run(kind, expression, scope, el, value) {
        try {
          compiled(kind, expression, scope, this.data)(this.data, scope, value);
        } catch (err) {
          report(err, el, expression);
        }
      }
      // Draws a template part: a clone of its skeleton with its bindings in force.
      draw(part, scope) {
        const node = part.proto.cloneNode(true);
        const drawn = new Drawn(this, node);
        this.bindSites(drawn, part.sites, node, scope);
        return drawn;
      }
      bindSites(drawn, sites, root, scope) {
        // find every element first: a part drawn inside changes the child indexes after it
        const els = sites.map((site) => at(root, site.path));
        sites.forEach((site, i) => this.bindSite(drawn, site, els[i], scope));
      }
      bindSite(drawn, site, el, scope) {
        if (site.part) {
          const own = Object.create(scope);
          const made = this.value(site.part.scopeExpression, scope, el) || {};
          Object.defineProperties(own, Object.getOwnPropertyDescriptors(made));
          const inner = new Drawn(this, el);
          drawn.inner.push(inner);
          this.bindSites(inner, site.part.sites, el, own);
          return;
        }
        if (site.ifExpression !== undefined) return this.bindIf(drawn, site, el, scope);
        if (site.forExpression !== undefined) return this.bindFor(drawn, site, el, scope);
        // an element's bindings share one watcher; one that names nothing (a fixed icon) is
        // applied once and watches nothing
        const updates = [];
        for (const b of site.binds) {
          const update = this.bind(b, el, scope);
          if (!update) continue;
          if (update.fixed) update();
          else updates.push(update);
        }
        if (updates.length === 1) drawn.watch(updates[0]);
        else if (updates.length) drawn.watch(() => { for (const update of updates) update(); });
      }
      // Attaches a binding's listener, if any, and returns the function that brings the
      // element up to date with the binding's value.
      bind(b, el, scope) {
        const expression = b.expression;
        const fn = b.fn || (b.fn = compiled("value", expression, scope, this.data));
        const read = () => this.valueOf(fn, expression, scope, el);
        const update = this.updater(b, el, scope, read);
        if (update) update.fixed = fn.fixed;
        return update;
      }
      updater(b, el, scope, read) {
        const expression = b.expression;
        switch (b.kind) {
          case "on":
            el.addEventListener(b.arg, (ev) => {
              const s = Object.create(scope);
              s.$event = ev;
              this.run("run", expression, s, el);
            });
            return null;
          case "text":
            return changed(read, (v) => { el.textContent = v; });
          case "show":
            return changed(read, (v) => {
              if (v) {
                if (el.style.length === 1 && el.style.display === "none") el.removeAttribute("style");
                else el.style.removeProperty("display");
              } else {
                el.style.setProperty("display", "none");
              }
            });
          case "icon":
            return changed(read, (v) => {
              el.replaceChildren();
              const svg = icon(v);
              if (svg) el.appendChild(svg.cloneNode(true));
            });
          case "msghtml": {
            let last = null;
            return () => {
              const v = read();
              const html = v == null ? "" : String(v);
              if (html === last) return;
              last = html;
              el.innerHTML = html;
            };
          }
          case "model":
            el.addEventListener("input", () => this.run("set", expression, scope, el, el.value));
            return () => {
              const v = read();
              if (el.value === v && (typeof v !== "object" || v === null)) return;
              el.value = v === undefined ? "" : v;
            };
          case "bind": {
            const name = b.arg;
            let undo = null;
            return () => {
              const v = read();
              if (name === "class" || name === "style") {
                if (undo) undo();
                undo = name === "class" ? setClasses(el, v) : setStyles(el, v);
              } else {
                setAttribute(el, name, v);
              }
            };
          }
        }
      }
      bindIf(drawn, site, el, scope) {
        const ifFn = site.ifFn || (site.ifFn = compiled("value", site.ifExpression, scope, this.data));
        let shown = null;
        drawn.watch(() => {
          const on = !!this.valueOf(ifFn, site.ifExpression, scope, el);
          if (on === !!shown) return;
          if (on) {
            shown = this.quiet(() => this.draw(site.sub, scope));
            drawn.inner.push(shown);
            el.parentNode.insertBefore(shown.node, el.nextSibling);
          } else {
            shown.destroy();
            shown.node.remove();
            drawn.inner = drawn.inner.filter((d) => d !== shown);
            shown = null;
          }
        }, el);
      }
      bindFor(drawn, site, el, scope) {
        const keep = new Map();
        const names = site.forNames;
        const listFn = site.listFn || (site.listFn = compiled("value", site.forExpression, scope, this.data));
        drawn.watch(() => {
          let items = this.valueOf(listFn, site.forExpression, scope, el);
          if (!Array.isArray(items)) items = items ? Array.from(items) : [];
          const next = new Map();
          const order = [];
          items.forEach((item, index) => {
            const s = Object.create(scope);
            s[names.item] = item;
            if (names.index) s[names.index] = index;
            const keyFn = site.keyExpression ? site.keyFn || (site.keyFn = compiled("value", site.keyExpression, s, this.data)) : null;
            let key = keyFn ? this.valueOf(keyFn, site.keyExpression, s, el) : index;
            if (next.has(key)) key = key + "\u0000" + index;
            const old = keep.get(key);
            const same = old && old.item === item && (!names.index || old.index === index);
            const entry = same ? old : { item, index, scope: s, drawn: null };
            next.set(key, entry);
            order.push(entry);
          });
          this.quiet(() => {
            for (const [key, old] of keep) {
              if (next.get(key) === old) continue;
              old.drawn.destroy();
              old.drawn.node.remove();
            }
            let prev = el;
            for (const entry of order) {
              if (!entry.drawn) {
                entry.drawn = this.draw(site.sub, entry.scope);
                // the framework leaves a drawn copy alone (no directives to start in it)
                entry.drawn.node._x_ignore = true;
              }
              if (prev.nextSibling !== entry.drawn.node) prev.parentNode.insertBefore(entry.drawn.node, prev.nextSibling);
              prev = entry.drawn.node;
            }
          });
          keep.clear();
          for (const [key, entry] of next) keep.set(key, entry);
        }, el);
        // the items go with the part that holds the loop
        drawn.inner.push({ destroy: () => { for (const entry of keep.values()) if (entry.drawn) entry.drawn.destroy(); keep.clear(); } });
      }
      // Runs fn with the framework's DOM watcher paused: the rows carry no directives for it
      // to start. (A watcher made inside another one tracks its own reads, not the outer's.)
      quiet(fn) {
        let out;
        this.Alpine.mutateDom(() => { out = fn(); });
        return out;
      }
    }
    // x-rowlist="r in rows()": the loop over the row objects, keyed by each one's `key`.
    function start(Alpine, el, expression) {
      const m = /^\s*([\w$]+)\s+in\s+([\s\S]+)$/.exec(expression);
      const stack = Alpine.closestDataStack(el);
      const data = stack.length === 1 ? stack[0] : Alpine.mergeProxies(stack);
      const list = new List(Alpine, data);
      const inner = el.content.firstElementChild;
      const site = { forNames: { item: m[1], index: "" }, forExpression: m[2], keyExpression: m[1] + ".key", sub: readPart(inner) };
      el.content.replaceChildren();
      const holder = new Drawn(list, el);
      list.bindFor(holder, site, el, {});
      return () => holder.destroy();
    }
    return { start };
  })();

  document.addEventListener("alpine:init", () => {
    const Alpine = window.Alpine;
    Alpine.data("jabber", makeComponent);

    Alpine.directive("icon", (el, { expression }, { effect, evaluateLater }) => {
      const read = evaluateLater(expression);
      effect(() => {
        read((value) => {
          el.replaceChildren();
          const node = window.lucide && window.lucide.icons && window.lucide.icons[pascal(value)];
          if (!node) return;
          const svg = window.lucide.createElement(node);
          svg.removeAttribute("width");
          svg.removeAttribute("height");
          el.appendChild(svg);
        });
      });
    });

    // Rendered message HTML goes in as inert markup: the element is marked as ignored, so the
    // framework's mutation watcher never initialises directives inside it, and the value is set
    // with innerHTML only (the framework's own HTML binding would initialise them).
    Alpine.directive("msghtml", (el, { expression }, { effect, evaluateLater }) => {
      const read = evaluateLater(expression);
      el._x_ignore = true;
      effect(() => {
        read((value) => {
          el.innerHTML = value == null ? "" : String(value);
        });
      });
    });

    Alpine.directive("rowlist", (el, { expression }, { cleanup }) => {
      cleanup(RowList.start(Alpine, el, expression));
    });

    Alpine.directive("stick", (el, _dir, { cleanup }) => {
      let pinned = true;
      let pointerDown = false;
      let lastIntent = 0;
      const report = (v) => {
        if (v === pinned) return;
        pinned = v;
        el._pinned = v;
        el.dispatchEvent(new CustomEvent("pinned", { detail: v }));
      };
      el._pinned = true;
      const atBottom = () => el.scrollHeight - el.scrollTop - el.clientHeight < 40;
      const toBottom = () => {
        el.scrollTop = el.scrollHeight;
      };
      el._toBottom = () => {
        report(true);
        toBottom();
      };
      // a chat coming back to where the reader left it is no longer at the bottom
      el._unpin = () => report(false);
      const moving = () => pointerDown || Date.now() - lastIntent < 300;
      const onScroll = () => {
        if (atBottom()) report(true);
        else if (moving()) report(false);
        // a jump from content growing never unpins
      };
      const intent = () => { lastIntent = Date.now(); };
      const down = () => { pointerDown = true; };
      const up = () => { pointerDown = false; };
      el.addEventListener("scroll", onScroll, { passive: true });
      el.addEventListener("wheel", intent, { passive: true });
      el.addEventListener("touchmove", intent, { passive: true });
      el.addEventListener("keydown", intent);
      el.addEventListener("pointerdown", down);
      el.addEventListener("touchstart", down, { passive: true });
      window.addEventListener("pointerup", up);
      window.addEventListener("touchend", up);
      const onLoad = () => { if (pinned) toBottom(); };
      el.addEventListener("load", onLoad, true);
      const observer = new ResizeObserver(() => { if (pinned) toBottom(); });
      observer.observe(el);
      if (el.firstElementChild) observer.observe(el.firstElementChild);
      cleanup(() => {
        observer.disconnect();
        window.removeEventListener("pointerup", up);
        window.removeEventListener("touchend", up);
      });
    });
  });
})();
