// The page core: the layout-independent half of the page's one component. Each section file
// below pushes a function that returns its members; VelkinCore makes a fresh object from all of
// them. Members are copied as property descriptors, so getters stay getters.
(function () {
  "use strict";
  const parts = [];
  window.VelkinCoreParts = parts;
  window.VelkinCore = function VelkinCore() {
    const core = {};
    for (const part of parts) Object.defineProperties(core, Object.getOwnPropertyDescriptors(part()));
    return core;
  };

  // Browser storage that a private mode may refuse: every read falls back, every write is
  // allowed to fail.
  window.VelkinStore = {
    get(key, fallback = null) {
      try {
        const v = window.localStorage.getItem(key);
        return v === null ? fallback : v;
      } catch {
        return fallback;
      }
    },
    set(key, value) {
      try {
        if (value === null || value === undefined) window.localStorage.removeItem(key);
        else window.localStorage.setItem(key, String(value));
      } catch {
        // keeps the value for this page only
      }
    },
  };

  // Memo caches kept outside the component, so the framework does not watch them.
  window.VelkinMemo = {
    timeLabels: new Map(),
    dayLabels: new Map(),
    feeds: new Map(),
    feedPatterns: new Map(),
    cached(map, key, make) {
      if (map.has(key)) return map.get(key);
      if (map.size > 4000) map.clear();
      const v = make();
      map.set(key, v);
      return v;
    },
    // A time formatted as toLocaleString would with these options, through one formatter per
    // region and options: making the formatter is what costs, and a chat formats thousands.
    formatters: new Map(),
    formatTime(t, locale, opts) {
      const key = (locale || "") + "\u0000" + JSON.stringify(opts);
      let f = this.formatters.get(key);
      if (!f) {
        f = new Intl.DateTimeFormat(locale || undefined, opts);
        this.formatters.set(key, f);
      }
      return f.format(new Date(t));
    },
    // A feed's pattern compiled once per pattern and kind; an invalid expression matches nothing.
    feedRegex(pattern, kind) {
      return this.cached(this.feedPatterns, kind + "\u0000" + pattern, () => {
        const source = kind === "regex" ? pattern : String(pattern).replace(/[.*+?^${}()|[\]\\/]/g, "\\$&");
        try {
          return new RegExp(source, "i");
        } catch {
          return /(?!)/;
        }
      });
    },
  };
})();
