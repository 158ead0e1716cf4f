// Link cards: the engine fetches a preview of the first address in a recent message; the page
// asks for each address once, two at a time, and draws the card from text bindings only.
VelkinCoreParts.push(() => {
  const THREE_DAYS = 3 * 86400000;
  const PICTURE_RE = /\.(png|jpe?g|gif|webp|svg)(\?\S*)?$/i;
  const SHARED_RE = /\/f\/([0-9a-f]{16}|local)\//i;
  const INVISIBLE_RE = /[\s\u200b-\u200f\u2060\ufeff]+/g;
  const TRAIL_RE = /[.,;:!?)\]'"]+$/;
  let inFlight = 0;
  const asked = new Set();
  const strip = (t) => String(t || "").replace(INVISIBLE_RE, "").replace(TRAIL_RE, "");

  // Any CSS colour as [r, g, b] (0..255), or null when the text is no colour.
  let paint = null;
  function cssRGB(text) {
    if (!text) return null;
    paint = paint || document.createElement("canvas").getContext("2d");
    paint.fillStyle = "#010203";
    paint.fillStyle = String(text);
    const got = paint.fillStyle;
    if (got === "#010203" && !/^#010203$/i.test(String(text).trim())) return null;
    if (got[0] === "#") return [1, 3, 5].map((i) => parseInt(got.slice(i, i + 2), 16));
    const m = got.match(/rgba?\(([^)]+)\)/);
    return m ? m[1].split(",").slice(0, 3).map((v) => Math.round(Number(v))) : null;
  }
  function hslRGB(h, s, l) {
    const k = (n) => (n + h / 30) % 12;
    const a = s * Math.min(l, 1 - l);
    const f = (n) => l - a * Math.max(-1, Math.min(k(n) - 3, Math.min(9 - k(n), 1)));
    return [f(0), f(8), f(4)].map((v) => Math.round(v * 255));
  }
  function luminance(rgb) {
    const ch = (c) => {
      const v = c / 255;
      return v <= 0.03928 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * ch(rgb[0]) + 0.7152 * ch(rgb[1]) + 0.0722 * ch(rgb[2]);
  }
  const mix = (rgb, to, part) => rgb.map((c) => Math.round(c + (to - c) * part));

  return {
    linkSettings() {
      return (this.settings && this.settings.links) || {};
    },
    linkUrl(m, c) {
      const ls = this.linkSettings();
      if (ls.enabled === false || !m || m.deleted || m.system || m.ai || this.linkHidden[m.uid]) return "";
      const t = Date.parse(m.ts);
      if (!t || Date.now() - t > THREE_DAYS) return "";
      if (m.feed || m.device || (c && c.bot) || this.isBotMsg(m, c) || this.autoFeed(m, c)) return "";
      const body = String(m.body || "");
      if (body.includes("```")) return "";
      const hit = /https?:\/\/[^\s<>"]+/.exec(body);
      // without a web link, a street address gets the map service's card
      const url = hit ? hit[0].replace(TRAIL_RE, "") : this.addressMapUrl(body);
      if (!url) return "";
      let host;
      try { host = new URL(url).hostname.toLowerCase(); } catch { return ""; }
      if (PICTURE_RE.test(url) || SHARED_RE.test(url)) return "";
      const skip = (ls.skip || []).map((s) => String(s).toLowerCase());
      if (skip.includes(host) || skip.some((s) => s.startsWith("*.") && host.endsWith("." + s.slice(2)))) return "";
      return url;
    },
    linkOf(m, c) {
      const url = this.linkUrl(m, c);
      if (!url) return null;
      const st = this.linkState[url];
      if (!st) {
        setTimeout(() => this.linkLoad(url), 0);
        return null;
      }
      return st.s === "ok" && st.p ? { ...st.p, href: url } : null;
    },
    async linkLoad(url) {
      if (asked.has(url)) return;
      asked.add(url);
      // set by address, so only the rows that show this address look again
      this.linkState[url] = { s: "loading" };
      while (inFlight >= 2) await new Promise((r) => setTimeout(r, 300));
      inFlight++;
      try {
        const p = await this.api("POST", "/api/link/preview", { url });
        const ok = p && typeof p === "object" && (p.title || p.description || p.image);
        this.linkState[url] = ok ? { s: "ok", p } : { s: "err" };
      } catch {
        this.linkState[url] = { s: "err" };
      } finally {
        inFlight--;
      }
    },
    linkOnly(m, c) {
      const card = this.linkOf(m, c);
      return !!card && strip(m.body) === strip(card.href);
    },
    linkSize(m) {
      return this.linkSizes[m.uid] || this.linkSettings().size || "small";
    },
    linkSizable(card) {
      return !!card && ((card.large && card.imageWide) || String(card.description || "").length > 120);
    },
    linkWide(m, card) {
      return !!card && !!card.large && !!card.imageWide && this.linkSize(m) !== "small";
    },
    linkCycle(m) {
      const next = { small: "medium", medium: "large", large: "small" }[this.linkSize(m)] || "medium";
      this.linkSizes = { ...this.linkSizes, [m.uid]: next };
    },
    linkHide(m) {
      this.linkHidden = { ...this.linkHidden, [m.uid]: true };
    },
    linkHost(url) {
      try { return new URL(url).hostname.replace(/^www\./, ""); } catch { return ""; }
    },
    // pictures on a card come from the engine's preview; only web addresses and our own paths
    linkImage(src) {
      const s = String(src || "");
      return /^https?:\/\//i.test(s) || /^\/(?!\/)/.test(s) ? s : "";
    },
    // The tile of a card without a picture: its colour (or one made from the site's name),
    // kept visible on the theme, and a text colour that reads on it.
    linkTile(card) {
      let rgb = cssRGB(card && card.color);
      if (!rgb) {
        let h = 0;
        for (const ch of String((card && (card.site || card.href || card.url)) || "?")) h = (h * 31 + ch.codePointAt(0)) % 360;
        rgb = hslRGB(h, 0.5, 0.42);
      }
      for (let i = 0; i < 6; i++) {
        const l = luminance(rgb);
        if (this.dark && l < 0.12) rgb = mix(rgb, 255, 0.2);
        else if (!this.dark && l > 0.8) rgb = mix(rgb, 0, 0.15);
        else break;
      }
      return { background: `rgb(${rgb.join(", ")})`, color: luminance(rgb) > 0.5 ? "#18181b" : "#fff" };
    },
    linkTileStyle(card) {
      const t = this.linkTile(card);
      return `background-color: ${t.background}; color: ${t.color}`;
    },
    // a brand logo comes from the engine itself
    linkLogo(card) {
      const s = String((card && card.logo) || "");
      return /^\/(?!\/)/.test(s) ? s : "";
    },
    linkMeta(card) {
      return [card.site || this.linkHost(card.href), card.author, card.published].filter(Boolean).join(" · ");
    },
  };
});
