// Holiday drawings worn over the 192 × 192 application icon: a speech bubble from x 32 to 160
// whose top lies near y 38, its eyes near (78, 85) and (113, 85), its smile around (96, 104) and
// its bottom near y 140. Each drawing returns SVG markup for that box.
(function () {
  "use strict";

  // Hats are drawn tilted by −10° about (86, 46) unless a drawing gives another angle.
  const hat = (body, angle = -10) => `<g transform="rotate(${angle} 86 46)">${body}</g>`;

  // A ten-pointed star: five outer points, the inner radius 0.45 of the outer.
  function star(cx, cy, r, fill) {
    const points = [];
    for (let i = 0; i < 10; i++) {
      const rr = i % 2 ? r * 0.45 : r;
      const a = -Math.PI / 2 + (i * Math.PI) / 5;
      points.push(`${(cx + rr * Math.cos(a)).toFixed(1)},${(cy + rr * Math.sin(a)).toFixed(1)}`);
    }
    return `<polygon points="${points.join(" ")}" fill="${fill}"/>`;
  }

  // Six petals of radius 0.8 r at distance r around a centre of radius 0.7 r.
  function flower(cx, cy, r, petal, centre) {
    let out = "";
    for (let i = 0; i < 6; i++) {
      const a = (i * Math.PI) / 3;
      out += `<circle cx="${(cx + r * Math.cos(a)).toFixed(1)}" cy="${(cy + r * Math.sin(a)).toFixed(1)}" r="${(0.8 * r).toFixed(1)}" fill="${petal}"/>`;
    }
    return out + `<circle cx="${cx}" cy="${cy}" r="${(0.7 * r).toFixed(1)}" fill="${centre}"/>`;
  }

  function heart(cx, cy, s, fill) {
    return `<path d="M${cx} ${cy + s}C${cx - s * 1.6} ${cy - s * 0.1} ${cx - s * 0.7} ${cy - s * 1.3} ${cx} ${cy - s * 0.45}` +
      `C${cx + s * 0.7} ${cy - s * 1.3} ${cx + s * 1.6} ${cy - s * 0.1} ${cx} ${cy + s}Z" fill="${fill}"/>`;
  }

  const party = (a, b, c) => hat(
    `<path d="M62 44L86 -6L110 44Z" fill="${a}"/>` +
    `<path d="M74 19L98 19L102 28L70 28Z" fill="${b}"/><path d="M66 36L106 36L110 44L62 44Z" fill="${c}"/>` +
    `<circle cx="86" cy="-6" r="8" fill="${c}"/>`);

  const flowers = (petal, centre) =>
    [[44, 40, 9], [66, 28, 10], [90, 24, 11], [114, 28, 10], [136, 40, 9]]
      .map(([x, y, r], i) => flower(x, y, r * 0.62, i % 2 ? centre : petal, i % 2 ? petal : "#fde047")).join("");

  const bunny = (outer, inner) => hat(
    `<ellipse cx="66" cy="10" rx="13" ry="34" fill="${outer}" transform="rotate(-12 66 10)"/>` +
    `<ellipse cx="66" cy="12" rx="6" ry="24" fill="${inner}" transform="rotate(-12 66 12)"/>` +
    `<ellipse cx="106" cy="10" rx="13" ry="34" fill="${outer}" transform="rotate(12 106 10)"/>` +
    `<ellipse cx="106" cy="12" rx="6" ry="24" fill="${inner}" transform="rotate(12 106 12)"/>`, 0);

  // Worn over the eyes.
  const mask = (face, trim, feathers) =>
    (feathers ? `<path d="M134 74C142 50 154 38 168 30C160 50 152 64 140 80Z" fill="${trim}"/>` +
      `<path d="M128 72C130 48 138 32 148 20C148 42 144 60 134 78Z" fill="${face}"/>` : "") +
    `<path d="M44 78C52 66 80 68 95.5 76C111 68 139 66 147 78C149 96 131 104 115 100C107 97 101 92 95.5 92C90 92 84 97 76 100C60 104 42 96 44 78Z" fill="${face}"/>` +
    `<ellipse cx="78" cy="85" rx="10" ry="6.5" fill="#0b0b12"/><ellipse cx="113" cy="85" rx="10" ry="6.5" fill="#0b0b12"/>` +
    `<path d="M44 78C52 66 80 68 95.5 76C111 68 139 66 147 78" fill="none" stroke="${trim}" stroke-width="4"/>`;

  const art = {
    santa: () => hat(
      `<path d="M56 40C60 8 96 -4 124 10C138 18 146 34 146 52L134 52C130 36 122 28 112 26C112 32 112 38 114 44Z" fill="#dc2626"/>` +
      `<rect x="50" y="36" width="74" height="16" rx="8" fill="#f8fafc"/><circle cx="142" cy="56" r="9" fill="#f8fafc"/>`),
    witch: () => hat(
      `<ellipse cx="86" cy="44" rx="58" ry="10" fill="#1e1b2e"/>` +
      `<path d="M62 42L80 -8C84 -16 94 -14 98 -6L96 6L110 42Z" fill="#1e1b2e"/>` +
      `<path d="M65 34L108 34L110 42L63 42Z" fill="#7c3aed"/><rect x="80" y="32" width="12" height="12" fill="none" stroke="#facc15" stroke-width="3"/>`),
    pilgrim: () => hat(
      `<ellipse cx="86" cy="44" rx="48" ry="9" fill="#1c1917"/><path d="M64 44L70 0L102 0L108 44Z" fill="#1c1917"/>` +
      `<rect x="66" y="30" width="40" height="9" fill="#57534e"/><rect x="79" y="28" width="14" height="13" fill="none" stroke="#facc15" stroke-width="3"/>`),
    party: () => party("#6366f1", "#f59e0b", "#ec4899"),
    blueparty: () => party("#2563eb", "#94a3b8", "#facc15"),
    crown: () => hat(
      `<path d="M56 46L52 8L70 26L86 0L102 26L120 8L116 46Z" fill="#facc15" stroke="#b45309" stroke-width="2"/>` +
      `<circle cx="86" cy="34" r="5" fill="#dc2626"/><circle cx="68" cy="37" r="3.5" fill="#2563eb"/><circle cx="104" cy="37" r="3.5" fill="#16a34a"/>`),
    leprechaun: () => hat(
      `<ellipse cx="86" cy="44" rx="48" ry="9" fill="#15803d"/><path d="M64 44L68 4L104 4L108 44Z" fill="#16a34a"/>` +
      `<rect x="66" y="28" width="40" height="10" fill="#1c1917"/><rect x="80" y="26" width="12" height="14" fill="none" stroke="#facc15" stroke-width="3"/>` +
      `<path d="M102 10C110 2 118 8 112 14C120 14 118 24 110 20Z" fill="#4ade80"/>`),
    bunny: () => bunny("#f8fafc", "#f9a8d4"),
    jadebunny: () => bunny("#9ca3af", "#fde047"),
    mask: () => mask("#1e1b2e", "#f97316", false),
    carnival: () => mask("#7c3aed", "#facc15", true),
    horns: () =>
      `<path d="M44 44C30 28 30 10 38 0C42 16 52 28 62 36Z" fill="#dc2626"/>` +
      `<path d="M120 32C128 20 130 6 126 -6C140 6 142 24 134 40Z" fill="#dc2626"/>`,
    cat: () =>
      `<path d="M36 50L40 4L74 34Z" fill="#111827"/><path d="M44 40L46 18L62 32Z" fill="#f9a8d4"/>` +
      `<path d="M104 28L136 -4L140 42Z" fill="#111827"/><path d="M114 28L132 10L134 34Z" fill="#f9a8d4"/>`,
    antlers: () => {
      const side = `<path d="M70 36C62 24 60 12 64 0M64 16C56 14 50 8 48 0M62 24C52 24 44 20 40 12" fill="none" stroke="#92400e" stroke-width="7" stroke-linecap="round"/>`;
      return side + `<g transform="translate(180 -8) scale(-1 1) rotate(-8 70 36)">${side}</g>` +
        `<circle cx="160" cy="110" r="9" fill="#dc2626"/>`;
    },
    skull: () =>
      `<circle cx="78" cy="85" r="12" fill="none" stroke="#f472b6" stroke-width="3.5"/>` +
      `<circle cx="113" cy="85" r="12" fill="none" stroke="#38bdf8" stroke-width="3.5"/>` +
      flower(95.5, 58, 7, "#f59e0b", "#dc2626") + flower(68, 62, 4.5, "#f472b6", "#facc15") + flower(123, 62, 4.5, "#38bdf8", "#facc15") +
      `<path d="M88 122V128M96 123V130M104 122V128" stroke="#1e1b2e" stroke-width="2" stroke-linecap="round"/>`,
    flowers: () => flowers("#f472b6", "#facc15"),
    purpleflowers: () => flowers("#8b5cf6", "#c4b5fd"),
    hearts: () => heart(44, 30, 12, "#ec4899") + heart(86, 14, 16, "#ef4444") + heart(130, 24, 12, "#f472b6") + heart(160, 60, 8, "#ec4899"),
    sombrero: () => hat(
      `<ellipse cx="86" cy="44" rx="76" ry="14" fill="#d97706"/><path d="M62 42C62 10 70 0 86 0C102 0 110 10 110 42Z" fill="#f59e0b"/>` +
      `<path d="M64 32L108 32L109 40L63 40Z" fill="#16a34a"/><path d="M14 44C40 56 132 56 158 44" fill="none" stroke="#dc2626" stroke-width="4"/>`),
    unclesam: () => hat(
      `<ellipse cx="86" cy="44" rx="46" ry="9" fill="#1d4ed8"/><path d="M66 44L68 -14L104 -14L106 44Z" fill="#f8fafc"/>` +
      `<path d="M68 -4H104M67 8H105M67 20H105" stroke="#dc2626" stroke-width="6"/>` +
      `<rect x="66" y="30" width="40" height="10" fill="#1d4ed8"/>` + star(86, 35, 6, "#f8fafc")),
    pirate: () => hat(
      `<path d="M36 44C50 26 66 18 86 18C106 18 122 26 136 44C112 36 60 36 36 44Z" fill="#111827"/>` +
      `<path d="M58 30C62 8 110 8 114 30Z" fill="#111827"/>` +
      `<circle cx="86" cy="22" r="6" fill="#f8fafc"/><path d="M79 31L93 25M79 25L93 31" stroke="#f8fafc" stroke-width="2"/>`) +
      `<path d="M36 66L102 80M124 79L160 64" stroke="#111827" stroke-width="3"/><ellipse cx="113" cy="85" rx="13" ry="11" fill="#111827"/>`,
    beret: () => hat(
      `<ellipse cx="86" cy="38" rx="46" ry="14" fill="#1e3a8a"/><path d="M86 24L88 14" stroke="#1e3a8a" stroke-width="4" stroke-linecap="round"/>` +
      `<path d="M42 44C60 50 112 50 130 44" fill="none" stroke="#172554" stroke-width="4"/>`, -16),
    alpine: () => hat(
      `<ellipse cx="86" cy="44" rx="50" ry="10" fill="#166534"/><path d="M62 44C62 18 72 6 86 6C100 6 110 18 110 44Z" fill="#15803d"/>` +
      `<path d="M64 34L108 34L109 41L63 41Z" fill="#7c2d12"/><path d="M106 36C116 16 124 4 132 -4C128 14 120 28 110 38Z" fill="#e5e7eb" stroke="#6b7280" stroke-width="1.5"/>`),
    jester: () => hat(
      `<path d="M58 44C50 24 36 12 20 12C36 20 44 30 48 44Z" fill="#7c3aed"/><path d="M66 44C70 16 80 0 86 -10C92 0 102 16 106 44Z" fill="#16a34a"/>` +
      `<path d="M114 44C122 24 136 12 152 12C136 20 128 30 124 44Z" fill="#dc2626"/><rect x="46" y="38" width="80" height="10" rx="5" fill="#facc15"/>` +
      `<circle cx="20" cy="12" r="6" fill="#facc15"/><circle cx="86" cy="-10" r="6" fill="#facc15"/><circle cx="152" cy="12" r="6" fill="#facc15"/>`),
    lanterns: () => {
      const lantern = (x, y) =>
        `<path d="M${x} 0V${y - 14}" stroke="#92400e" stroke-width="2"/><rect x="${x - 8}" y="${y - 16}" width="16" height="4" fill="#facc15"/>` +
        `<ellipse cx="${x}" cy="${y}" rx="14" ry="12" fill="#dc2626"/><path d="M${x} ${y - 12}V${y + 12}M${x - 7} ${y - 10}C${x - 11} ${y - 4} ${x - 11} ${y + 4} ${x - 7} ${y + 10}M${x + 7} ${y - 10}C${x + 11} ${y - 4} ${x + 11} ${y + 4} ${x + 7} ${y + 10}" fill="none" stroke="#f59e0b" stroke-width="1.5"/>` +
        `<path d="M${x - 3} ${y + 12}V${y + 24}M${x + 3} ${y + 12}V${y + 22}" stroke="#facc15" stroke-width="2"/>`;
      return lantern(28, 30) + lantern(164, 22);
    },
    crescent: () => `<path d="M150 6A26 26 0 1 0 176 44A20 20 0 1 1 150 6Z" fill="#facc15"/>` + star(130, 22, 8, "#fde68a"),
    diya: () =>
      `<path d="M64 34C64 46 108 46 108 34Z" fill="#b45309"/><ellipse cx="86" cy="34" rx="22" ry="5" fill="#d97706"/>` +
      `<path d="M86 30C80 22 82 12 86 4C90 12 92 22 86 30Z" fill="#f59e0b"/><path d="M86 28C84 24 84 18 86 14C88 18 88 24 86 28Z" fill="#fde68a"/>`,
    splash: () =>
      [[40, 40, 12, "#ec4899"], [70, 22, 9, "#facc15"], [104, 18, 11, "#22c55e"], [136, 34, 10, "#3b82f6"], [160, 66, 7, "#f97316"], [24, 70, 6, "#a855f7"]]
        .map(([x, y, r, c]) => `<circle cx="${x}" cy="${y}" r="${r}" fill="${c}" opacity=".9"/><circle cx="${x + r}" cy="${y + r}" r="${r / 3}" fill="${c}" opacity=".9"/>`).join(""),
    rainbow: () =>
      ["#ef4444", "#f97316", "#facc15", "#22c55e", "#3b82f6", "#8b5cf6"]
        .map((c, i) => `<path d="M${14 + i * 7} 60A${72 - i * 7} ${56 - i * 6} 0 0 1 ${158 - i * 7} 60" fill="none" stroke="${c}" stroke-width="7"/>`).join(""),
    bowtie: () =>
      `<path d="M100 150L74 137L74 163Z" fill="#2563eb"/><path d="M100 150L126 137L126 163Z" fill="#2563eb"/>` +
      `<rect x="93" y="143" width="14" height="14" rx="4" fill="#1e3a8a"/>`,
    sprout: () =>
      `<path d="M86 34C86 22 88 14 90 6" fill="none" stroke="#15803d" stroke-width="4" stroke-linecap="round"/>` +
      `<path d="M89 14C96 0 114 0 120 4C112 16 98 18 89 14Z" fill="#22c55e"/><path d="M87 20C80 8 64 8 58 12C66 22 80 24 87 20Z" fill="#4ade80"/>`,
    snow: () => {
      const flake = (x, y, r) =>
        `<g stroke="#bae6fd" stroke-width="2.5" stroke-linecap="round"><path d="M${x - r} ${y}H${x + r}M${x - r / 2} ${y - r * 0.87}L${x + r / 2} ${y + r * 0.87}M${x - r / 2} ${y + r * 0.87}L${x + r / 2} ${y - r * 0.87}"/></g>`;
      return `<path d="M34 40C50 24 122 20 144 34C136 40 128 36 118 40C106 34 96 42 86 38C74 44 60 36 50 42C44 40 40 44 34 40Z" fill="#f8fafc"/>` +
        flake(36, 16, 9) + flake(98, 8, 7) + flake(150, 18, 10) + flake(168, 64, 6);
    },
  };

  // What each holiday can wear: one is chosen at random each time, so a drawing listed twice
  // is twice as likely. A holiday without an entry shows its badge.
  const wears = {
    christmas: ["santa", "antlers", "santa"], stnicholas: ["santa"], newyear: ["party"], hanukkah: ["blueparty"],
    epiphany: ["crown"], orthodoxchristmas: ["snow", "crown"], lunarnewyear: ["lanterns"], lantern: ["lanterns"],
    valentines: ["hearts"], leapday: ["party"], mardigras: ["carnival", "jester"], womensday: ["purpleflowers"],
    stpatricks: ["leprechaun"], nowruz: ["flowers"], holi: ["splash"], aprilfools: ["jester"],
    easter: ["bunny", "flowers"], orthodoxeaster: ["bunny", "flowers"], earthday: ["sprout"], cincodemayo: ["sombrero"],
    mothersday: ["flowers"], ramadan: ["crescent"], eidfitr: ["crescent"], eidadha: ["crescent"], fathersday: ["bowtie"],
    pride: ["rainbow"], independenceday: ["unclesam"], bastille: ["beret"], pirates: ["pirate"], autumnfest: ["alpine"],
    midautumn: ["jadebunny"], diwali: ["diya"], friday13: ["cat"], halloween: ["witch", "mask", "horns", "cat"],
    deadmuertos: ["skull"], thanksgiving: ["pilgrim"], canadianthanksgiving: ["pilgrim"], juneteenth: ["party"],
    solstice: ["flowers"], songkran: ["splash"], roshhashanah: ["party"], passover: ["crown"],
  };

  // A random drawing of the holiday's list, or "".
  function dress(h) {
    const names = (h && wears[h.id]) || [];
    return names.length ? names[Math.floor(Math.random() * names.length)] : "";
  }

  // The drawing as an SVG element over the icon's box, or "" for no drawing.
  function svg(name) {
    const draw = Object.prototype.hasOwnProperty.call(art, name) ? art[name] : null;
    if (!draw) return "";
    return `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 192 192" width="100%" height="100%" overflow="visible" aria-hidden="true" data-art="${name}">${draw()}</svg>`;
  }

  window.VelkinHolidayArt = { art, wears, dress, svg };
})();
