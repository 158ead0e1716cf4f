// Value recognisers: the built-in kinds of value found in chat text (addresses, prefixes, AS
// numbers, MAC addresses, domain names, CVE and RFC numbers), each with lookup links at public
// sites, and the machinery that turns found values in rendered HTML into value buttons or links.
// Which kinds are on, and what else joins them, is decided by the page (72-values.js).
(function () {
  "use strict";

  // The public sites the lookup links point at; every one is https.
  const HOSTS = {
    bgp: "bgp.he.net",
    rdap: "search.arin.net",
    peeringdb: "www.peeringdb.com",
    macVendor: "maclookup.app",
    whois: "who.is",
    nvd: "nvd.nist.gov",
    cve: "www.cve.org",
    rfc: "www.rfc-editor.org",
  };
  const site = (host) => "https://" + host;
  const bgpLabel = "BGP toolkit (" + HOSTS.bgp + ")";
  const rdap = { label: "Whois (ARIN RDAP)", url: site(HOSTS.rdap) + "/rdap/?query={value}" };

  const v4 = (s) => {
    const parts = String(s).split(".");
    return parts.length === 4 && parts.every((p) => /^\d{1,3}$/.test(p) && Number(p) <= 255);
  };
  const v4prefix = (s) => {
    const [addr, len, extra] = String(s).split("/");
    return extra === undefined && len !== undefined && v4(addr) && /^\d{1,2}$/.test(len) && Number(len) <= 32;
  };
  const v6 = (s) => {
    let addr = String(s);
    const slash = addr.indexOf("/");
    if (slash >= 0) {
      const len = addr.slice(slash + 1);
      if (!/^\d{1,3}$/.test(len) || Number(len) > 128) return false;
      addr = addr.slice(0, slash);
    }
    if (!/^[0-9a-f:]+$/i.test(addr) || !/[0-9a-f]/i.test(addr) || addr.includes(":::")) return false;
    const doubles = addr.split("::").length - 1;
    if (doubles > 1) return false;
    const parts = addr.split(":");
    if (!doubles) return parts.length === 8 && parts.every((p) => /^[0-9a-f]{1,4}$/i.test(p));
    return parts.length <= 9 && parts.every((p) => p === "" || /^[0-9a-f]{1,4}$/i.test(p));
  };
  const always = () => true;

  const PRESETS = [
    {
      id: "ipv4", group: "Network", name: "IPv4 address", example: "193.0.6.139",
      pattern: "(?<![\\w.\\/-])((?:\\d{1,3}\\.){3}\\d{1,3})(?![\\w-]|\\.\\d|\\/\\d)", validate: v4,
      actions: [{ label: bgpLabel, url: site(HOSTS.bgp) + "/ip/{value}" }, rdap],
    },
    {
      id: "ipv4prefix", group: "Network", name: "IPv4 prefix", example: "172.19.4.212/30",
      pattern: "(?<![\\w.\\/-])((?:\\d{1,3}\\.){3}\\d{1,3}\\/\\d{1,2})(?![\\w])", validate: v4prefix,
      actions: [{ label: bgpLabel, url: site(HOSTS.bgp) + "/net/{raw}" }],
    },
    {
      id: "ipv6", group: "Network", name: "IPv6 address", example: "2001:67c:2e8:22::c100:68b",
      pattern: "(?<![\\w:.\\/-])((?:[0-9a-f]{0,4}:){2,7}[0-9a-f]{0,4})(?![\\w:]|\\.\\d|\\/\\d)", validate: v6,
      actions: [{ label: bgpLabel, url: site(HOSTS.bgp) + "/ip/{value}" }, rdap],
    },
    {
      id: "ipv6prefix", group: "Network", name: "IPv6 prefix", example: "2001:67c:2e8:22::/64",
      pattern: "(?<![\\w:.\\/-])((?:[0-9a-f]{0,4}:){2,7}[0-9a-f]{0,4}\\/\\d{1,3})(?![\\w])", validate: v6,
      actions: [{ label: bgpLabel, url: site(HOSTS.bgp) + "/net/{raw}" }],
    },
    {
      id: "asn", group: "Network", name: "AS number", example: "AS46886",
      pattern: "\\b(AS\\d{1,10})\\b", validate: always,
      actions: [{ label: bgpLabel, url: site(HOSTS.bgp) + "/AS{num}" }, { label: "PeeringDB", url: site(HOSTS.peeringdb) + "/asn/{num}" }],
    },
    {
      id: "mac", group: "Network", name: "MAC address", example: "0011.2233.4455 or 00:11:22:33:44:55",
      pattern: "\\b((?:[0-9a-f]{2}[:-]){5}[0-9a-f]{2}|[0-9a-f]{4}\\.[0-9a-f]{4}\\.[0-9a-f]{4})\\b", validate: always,
      actions: [{ label: "Look up the vendor (" + HOSTS.macVendor + ")", url: site(HOSTS.macVendor) + "/search/result?mac={value}" }],
    },
    {
      id: "domain", group: "Network", name: "Domain name", example: "core1.fra1.example.net",
      pattern: "(?<![\\w@.\\/-])((?:[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?\\.)+(?:com|net|org|io|edu|gov|mil|info|biz|co|dev|app|us|uk|de|nl|fr|ca|au|jp|ch|se|no|eu))(?![\\w@-]|\\.\\w)",
      validate: always,
      actions: [{ label: "DNS and BGP info (" + HOSTS.bgp + ")", url: site(HOSTS.bgp) + "/dns/{value}" }, { label: "Whois", url: site(HOSTS.whois) + "/whois/{value}" }],
    },
    {
      id: "cve", group: "Security and standards", name: "CVE identifier", example: "CVE-2024-3094",
      pattern: "\\b(CVE-\\d{4}-\\d{4,7})\\b", validate: always,
      actions: [{ label: "NVD (" + HOSTS.nvd + ")", url: site(HOSTS.nvd) + "/vuln/detail/{value}" }, { label: HOSTS.cve.replace(/^www\./, ""), url: site(HOSTS.cve) + "/CVERecord?id={value}" }],
    },
    {
      id: "rfc", group: "Security and standards", name: "RFC number", example: "RFC 7432",
      pattern: "\\b(RFC[ -]?\\d{3,5})\\b", validate: always,
      actions: [{ label: "Read it (" + HOSTS.rfc.replace(/^www\./, "") + ")", url: site(HOSTS.rfc) + "/rfc/rfc{num}" }],
    },
  ];

  // {raw} keeps the value as it is only when nothing but an address's characters are in it, so
  // a value can never bring its own query or path into the address.
  function fillUrl(tpl, v) {
    const value = String(v == null ? "" : v);
    const enc = encodeURIComponent(value);
    const raw = /^[0-9a-f:./]*$/i.test(value) ? value : enc;
    const num = encodeURIComponent(value.replace(/\D/g, ""));
    return String(tpl || "").split("{raw}").join(raw).split("{num}").join(num).split("{value}").join(enc);
  }

  // Applies `fn` to the text between tags that is outside links, buttons and pictures.
  const TAG_RE = /<[^>]*>/g;
  const NESTING = /^<\s*(\/)?\s*(a|button|svg)\b/i;
  function mapText(html, fn) {
    const src = String(html == null ? "" : html);
    let out = "";
    let depth = 0;
    let last = 0;
    for (const m of src.matchAll(TAG_RE)) {
      const text = src.slice(last, m.index);
      out += depth === 0 && text ? fn(text) : text;
      const tag = m[0];
      const nest = NESTING.exec(tag);
      if (nest && !/\/\s*>$/.test(tag)) depth = Math.max(0, depth + (nest[1] ? -1 : 1));
      out += tag;
      last = m.index + tag.length;
    }
    const rest = src.slice(last);
    return out + (depth === 0 && rest ? fn(rest) : rest);
  }

  const attr = (s) => String(s).replace(/&/g, "&amp;").replace(/"/g, "&quot;").replace(/</g, "&lt;");

  function hitsIn(text, decorators) {
    const hits = [];
    for (const d of decorators) {
      const re = d.re;
      if (!re) continue;
      re.lastIndex = 0;
      for (const m of text.matchAll(re)) {
        const value = m[1] !== undefined ? m[1] : m[0];
        if (!value || (d.validate && !d.validate(value))) continue;
        const offset = m[1] !== undefined ? Math.max(0, m[0].indexOf(value)) : 0;
        hits.push({ d, value, start: m.index + offset, end: m.index + offset + value.length });
      }
    }
    hits.sort((a, b) => a.start - b.start || (b.end - b.start) - (a.end - a.start));
    return hits;
  }

  function decorate(html, decorators) {
    if (!decorators || !decorators.length) return html;
    return mapText(html, (text) => {
      const hits = hitsIn(text, decorators);
      if (!hits.length) return text;
      let out = "";
      let last = 0;
      for (const h of hits) {
        if (h.start < last) continue;
        out += text.slice(last, h.start);
        if (h.d.kind === "link") {
          out += '<a href="' + attr(h.d.href(h.value)) + '" target="_blank" rel="noopener noreferrer" class="underline decoration-dotted" title="' +
            attr(h.d.name || "") + '">' + h.value + "</a>";
        } else {
          out += '<button type="button" class="cv" data-dev="' + attr(h.d.key) + '" data-val="' + attr(h.value) + '">' + h.value + "</button>";
        }
        last = h.end;
      }
      return out + text.slice(last);
    });
  }

  window.Clickable = { PRESETS, HOSTS, fillUrl, mapText, decorate, validators: { v4, v4prefix, v6 } };
})();
