// What the About dialog credits (credits.json) and what NOTICES.txt reproduces: the page's
// libraries with the versions of package-lock.json, and the libraries the engine links with
// the versions of the Debian packages this build was made against, each with its own licence
// text (the package's licence file, Debian's copyright file, or a copy kept in notices/).
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

const interfaceItems = [
  { name: "Alpine.js", npm: "alpinejs", license: "MIT", url: "https://alpinejs.dev", note: "Makes the page reactive" },
  { name: "Tailwind CSS", npm: "tailwindcss", license: "MIT", url: "https://tailwindcss.com", note: "Styling", remark: "(used to generate the stylesheet)" },
  { name: "Lucide", npm: "lucide", license: "ISC", url: "https://lucide.dev", note: "Icons", remark: "ISC, with portions MIT" },
  { name: "marked", npm: "marked", license: "MIT", url: "https://marked.js.org", note: "Markdown" },
  { name: "DOMPurify", npm: "dompurify", license: "Apache-2.0", url: "https://github.com/cure53/DOMPurify", note: "Keeps rendered messages safe", remark: "Apache-2.0 or MPL-2.0, used under Apache-2.0" },
  { name: "highlight.js", npm: "@highlightjs/cdn-assets", license: "BSD-3-Clause", url: "https://highlightjs.org", note: "Code colouring" },
  { name: "Typo.js", npm: "typo-js", license: "BSD-3-Clause", url: "https://github.com/cfinke/Typo.js", note: "Spell checking" },
  { name: "SCOWL English dictionaries", npm: "dictionary-en", also: ["dictionary-en-gb"], version: "2020.12", license: "SCOWL", url: "http://wordlist.aspell.net", note: "Words for the spell checker" },
];

const engineItems = [
  { name: "GNU C++ library", deb: "libstdc++6", license: "GPL-3.0 with the GCC Runtime Library Exception", url: "https://gcc.gnu.org", note: "The language's standard library" },
  { name: "OpenSSL", deb: "libssl3", license: "Apache-2.0", url: "https://www.openssl.org", note: "TLS and cryptography" },
  { name: "libcurl", deb: "libcurl4", license: "curl", url: "https://curl.se", note: "Outside web requests" },
  { name: "Boost.JSON and Boost.URL", deb: "libboost-json1.81.0", kept: "boost", license: "BSL-1.0", url: "https://www.boost.org", note: "Reading JSON and addresses" },
  { name: "Expat", deb: "libexpat1", license: "MIT", url: "https://libexpat.github.io", note: "Reading the XMPP stream" },
  { name: "{fmt}", deb: "libfmt9", license: "MIT", url: "https://fmt.dev", note: "Text formatting" },
  { name: "libsodium", deb: "libsodium23", license: "ISC", url: "https://libsodium.org", note: "Sealing the history and keys" },
  { name: "Argon2", deb: "libargon2-1", license: "CC0-1.0 or Apache-2.0", url: "https://github.com/P-H-C/phc-winner-argon2", note: "Turning a passphrase into a key" },
  { name: "RNP", deb: "librnp0", license: "BSD-2-Clause", url: "https://www.rnpgp.org", note: "OpenPGP" },
  { name: "libsecret", deb: "libsecret-1-0", license: "LGPL-2.1-or-later", url: "https://gitlab.gnome.org/GNOME/libsecret", note: "The system keyring" },
  { name: "RE2", deb: "libre2-9", license: "BSD-3-Clause", url: "https://github.com/google/re2", note: "Patterns in rules" },
  { name: "utf8proc", deb: "libutf8proc2", license: "MIT", url: "https://juliastrings.github.io/utf8proc/", note: "Unicode text" },
  { name: "Gumbo", deb: "libgumbo1", license: "Apache-2.0", url: "https://github.com/google/gumbo-parser", note: "Reading web pages for link previews" },
  { name: "c-ares", deb: "libc-ares2", license: "MIT", url: "https://c-ares.org", note: "Name lookups" },
  { name: "libpng", deb: "libpng16-16", license: "libpng", url: "http://www.libpng.org/pub/png/libpng.html", note: "PNG pictures" },
  { name: "libjpeg-turbo", deb: "libturbojpeg0", license: "IJG and BSD-3-Clause", url: "https://libjpeg-turbo.org", note: "JPEG pictures" },
  { name: "GIFLIB", deb: "libgif7", license: "MIT", url: "https://giflib.sourceforge.net", note: "GIF pictures" },
  { name: "libwebp", deb: "libwebp7", license: "BSD-3-Clause", url: "https://developers.google.com/speed/webp", note: "WebP pictures" },
  { name: "libzip", deb: "libzip4", license: "BSD-3-Clause", url: "https://libzip.org", note: "Backup archives" },
  { name: "libuuid", deb: "libuuid1", license: "BSD-3-Clause", url: "https://github.com/util-linux/util-linux", note: "Unique ids" },
  { name: "oEmbed provider registry", npm: "oembed-providers", license: "MIT", url: "https://oembed.com", note: "Which sites offer oEmbed, for link previews" },
];

const standards = [
  ["RFC 6120", "XMPP: Core"], ["RFC 6121", "XMPP: Instant Messaging and Presence"], ["XEP-0004", "Data Forms"],
  ["XEP-0012", "Last Activity"], ["XEP-0030", "Service Discovery"], ["XEP-0045", "Multi-User Chat"],
  ["XEP-0054", "vcard-temp"], ["XEP-0059", "Result Set Management"], ["XEP-0066", "Out of Band Data"],
  ["XEP-0085", "Chat State Notifications"], ["XEP-0092", "Software Version"], ["XEP-0153", "vCard-Based Avatars"],
  ["XEP-0191", "Blocking Command"], ["XEP-0203", "Delayed Delivery"], ["XEP-0245", "The /me Command"],
  ["XEP-0249", "Direct MUC Invitations"], ["XEP-0280", "Message Carbons"], ["XEP-0297", "Stanza Forwarding"],
  ["XEP-0308", "Last Message Correction"], ["XEP-0313", "Message Archive Management"], ["XEP-0334", "Message Processing Hints"],
  ["XEP-0359", "Unique and Stable Stanza IDs"], ["XEP-0424", "Message Retraction"], ["XEP-0428", "Fallback Indication"],
  ["XEP-0444", "Message Reactions"], ["XEP-0461", "Message Replies"],
].map(([id, title]) => ({ id, title }));

// The upstream version of an installed Debian package: no epoch, no Debian revision.
function debVersion(pkg) {
  let v = "";
  try {
    v = execFileSync("dpkg-query", ["-W", "-f", "${Version}", pkg], { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] });
  } catch {
    return "";
  }
  return v.replace(/^\d+:/, "").replace(/-[^-]*$/, "").replace(/[+~](dfsg|ds|deb)\w*$/i, "");
}

function licenceFiles(dir) {
  if (!fs.existsSync(dir)) return [];
  return fs.readdirSync(dir).filter((n) => /^(licen[cs]e|copying|notice)/i.test(n)).sort().map((n) => path.join(dir, n));
}

export function makeCredits({ modules, lock, here }) {
  const npmVersion = (name) => (lock.packages[`node_modules/${name}`] || {}).version || "";
  const credits = {
    tagline: "A Jabber (XMPP) client that runs in your browser.",
    thanks: "Velkin stands on the work of a great many people: the authors of the open-source projects below, and the XMPP community, who design, write and maintain the protocol that lets different chat programs and servers talk to each other.",
    groups: [
      { title: "The interface", items: interfaceItems.map((it) => ({ name: it.name, version: it.version || npmVersion(it.npm), license: it.license, url: it.url, note: it.note })) },
      { title: "Under the hood", items: engineItems.map((it) => ({ name: it.name, version: it.npm ? npmVersion(it.npm) : debVersion(it.deb), license: it.license, url: it.url, note: it.note })) },
    ],
    standards,
    developers: [],
  };

  const rule = "=".repeat(78);
  const blocks = [];
  const block = (it, texts) => {
    blocks.push([rule, it.name, it.url + " · " + (it.remark || it.license), rule, "", ...texts].join("\n"));
  };
  const npmTexts = (it) => {
    const texts = [];
    for (const pkg of [it.npm, ...(it.also || [])]) {
      const files = licenceFiles(path.join(modules, pkg));
      const kept = path.join(here, "notices", pkg + ".txt");
      if (!files.length && fs.existsSync(kept)) files.push(kept);
      if (!files.length) throw new Error(`no licence text for ${pkg}`);
      for (const f of files) texts.push(fs.readFileSync(f, "utf8").trimEnd(), "");
    }
    return texts;
  };
  for (const it of interfaceItems) block(it, npmTexts(it));
  for (const it of engineItems) {
    if (it.npm) {
      block(it, npmTexts(it));
      continue;
    }
    // (Debian's copyright file for Boost lists every file of every library: the licence alone)
    const file = it.kept ? path.join(here, "notices", it.kept + ".txt") : `/usr/share/doc/${it.deb}/copyright`;
    const text = fs.existsSync(file) ? fs.readFileSync(file, "utf8").trimEnd() : `The licence text is in the ${it.deb} package's copyright file.`;
    block(it, [text, ""]);
  }
  const notices = ["Velkin: third-party notices", "=".repeat("Velkin: third-party notices".length), "",
    "Velkin is built from the open-source projects below. Each is used under its own licence, which is reproduced",
    "here as that licence requires. Thank you to everyone who made them.", "", ...blocks].join("\n") + "\n";
  return { credits, notices };
}
