// Holiday logos: the holidays with their date rules, and the choice of the one that is on.
// Every date is taken at 12:00 local time of its day, so that a clock change never moves a day.
(function () {
  "use strict";

  const noon = (y, m, d) => new Date(y, m - 1, d, 12);
  const dayOf = (date) => noon(date.getFullYear(), date.getMonth() + 1, date.getDate());
  const addDays = (date, n) => noon(date.getFullYear(), date.getMonth() + 1, date.getDate() + n);
  const sameDay = (a, b) => a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();

  // Western Easter: the anonymous Gregorian algorithm.
  function easter(year) {
    const a = year % 19, b = Math.floor(year / 100), c = year % 100;
    const d = Math.floor(b / 4), e = b % 4, f = Math.floor((b + 8) / 25), g = Math.floor((b - f + 1) / 3);
    const h = (19 * a + b - d - g + 15) % 30, i = Math.floor(c / 4), k = c % 4;
    const l = (32 + 2 * e + 2 * i - h - k) % 7, m = Math.floor((a + 11 * h + 22 * l) / 451);
    const month = Math.floor((h + l - 7 * m + 114) / 31), day = ((h + l - 7 * m + 114) % 31) + 1;
    return noon(year, month, day);
  }

  // Orthodox Easter: the Julian computus, moved 13 days onto the Gregorian calendar (right for
  // the years 1900 to 2099).
  function orthodoxEaster(year) {
    const a = year % 4, b = year % 7, c = year % 19;
    const d = (19 * c + 15) % 30, e = (2 * a + 4 * b - d + 34) % 7;
    const month = Math.floor((d + e + 114) / 31), day = ((d + e + 114) % 31) + 1;
    return noon(year, month, day + 13);
  }

  // Month and day of another calendar, through the browser's calendars. A browser without the
  // calendar gives no formatter, and the rule never matches.
  const formatters = {};
  function calendarFormatter(calendar, monthStyle) {
    const key = calendar + "/" + monthStyle;
    if (!(key in formatters)) {
      let f = null;
      try {
        f = new Intl.DateTimeFormat("en-u-ca-" + calendar, { month: monthStyle, day: "numeric", timeZone: "UTC" });
        if (f.resolvedOptions().calendar !== calendar) f = null;
      } catch {
        f = null;
      }
      formatters[key] = f;
    }
    return formatters[key];
  }
  function calendarDay(calendar, monthStyle, date) {
    const f = calendarFormatter(calendar, monthStyle);
    if (!f) return null;
    // the calendar day of this local day, read at its noon in UTC so no zone shifts it
    const parts = f.formatToParts(Date.UTC(date.getFullYear(), date.getMonth(), date.getDate(), 12));
    const part = (type) => (parts.find((p) => p.type === type) || {}).value;
    return { month: part("month"), day: Number(part("day")) };
  }

  // The rule kinds: each gives a test of a date (a Date at noon).
  const fixed = (month, day) => (d) => d.getMonth() + 1 === month && d.getDate() === day;
  // Leap months of the Chinese calendar carry a suffix and so never equal a plain number.
  const calendar = (name, month, day) => {
    const style = typeof month === "number" ? "numeric" : "long";
    return (d) => {
      const c = calendarDay(name, style, d);
      return !!c && c.month === String(month) && c.day === day;
    };
  };
  // the n-th weekday (0 Sunday … 6 Saturday) of a month
  const nthWeekday = (month, weekday, n) => (d) =>
    d.getMonth() + 1 === month && d.getDay() === weekday && Math.ceil(d.getDate() / 7) === n;
  const fromEaster = (which, offset) => (d) => sameDay(addDays(which(d.getFullYear()), offset), d);
  const listed = (dates) => {
    const set = new Set(dates);
    return (d) => set.has(`${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`);
  };
  const fridayThe13th = (d) => d.getDate() === 13 && d.getDay() === 5;
  const saturdayFrom16To22September = (d) => d.getMonth() === 8 && d.getDay() === 6 && d.getDate() >= 16 && d.getDate() <= 22;

  const H = (id, rule, days, greeting, badge, glow, fall, more = {}) =>
    ({ id, greeting, badge, glow, fall, rise: !!more.rise, spin: !!more.spin, rule, days });

  // List order decides overlaps: the earlier wins, so the long ones come last.
  const list = [
    H("kwanzaa", fixed(12, 26), 5, "Happy Kwanzaa", "🕯️", "#dc2626", ["✨", "🌽", "🕯️"]),
    H("newyear", fixed(12, 31), 3, "Happy New Year", "🎆", "#f59e0b", ["🎉", "✨", "🎊"], { rise: true }),
    H("christmas", fixed(12, 20), 7, "Merry Christmas", "🎄", "#dc2626", ["❄️", "❄️", "✨", "⭐"]),
    H("stnicholas", fixed(12, 6), 1, "Happy St. Nicholas Day", "🎅", "#dc2626", ["❄️", "🍬"]),
    H("hanukkah", calendar("hebrew", "Kislev", 25), 8, "Happy Hanukkah", "🕎", "#2563eb", ["✨", "💙", "⭐"]),
    H("epiphany", fixed(1, 6), 1, "Happy Three Kings' Day", "👑", "#f59e0b", ["⭐", "✨"]),
    H("orthodoxchristmas", fixed(1, 7), 1, "Merry Christmas", "🎄", "#b91c1c", ["❄️", "⭐"]),
    H("lunarnewyear", calendar("chinese", 1, 1), 5, "Happy Lunar New Year", "🧧", "#dc2626", ["🧧", "🏮", "✨"]),
    H("lantern", calendar("chinese", 1, 15), 1, "Happy Lantern Festival", "🏮", "#ef4444", ["🏮", "✨"], { rise: true }),
    H("valentines", fixed(2, 14), 1, "Happy Valentine's Day", "❤️", "#ec4899", ["💕", "❤️", "💗"], { rise: true }),
    H("leapday", fixed(2, 29), 1, "Happy Leap Day", "🐸", "#16a34a", ["🐸", "🍀"]),
    H("mardigras", fromEaster(easter, -47), 1, "Happy Mardi Gras", "🎭", "#7c3aed", ["🎊", "✨", "⚜️"]),
    H("womensday", fixed(3, 8), 1, "Happy International Women's Day", "💜", "#7c3aed", ["💜", "🌷"], { rise: true }),
    H("piday", fixed(3, 14), 1, "Happy Pi Day", "🥧", "#d97706", ["π", "3.14", "🥧"]),
    H("stpatricks", fixed(3, 17), 1, "Happy St. Patrick's Day", "☘️", "#16a34a", ["☘️", "🍀"]),
    H("nowruz", fixed(3, 20), 2, "Happy Nowruz", "🌷", "#16a34a", ["🌷", "🌱", "✨"]),
    H("holi", listed(["2026-03-04", "2027-03-22", "2028-03-11", "2029-03-01", "2030-03-20", "2031-03-19", "2032-03-07"]), 1,
      "Happy Holi", "🎨", "#ec4899", ["🎨", "🌸", "💛", "💚"]),
    H("aprilfools", fixed(4, 1), 1, "April Fools!", "🃏", "#8b5cf6", ["🃏", "🎈"], { spin: true }),
    H("easter", fromEaster(easter, -1), 3, "Happy Easter", "🐣", "#a78bfa", ["🌷", "🥚", "🐣"]),
    H("orthodoxeaster", fromEaster(orthodoxEaster, -1), 3, "Happy Easter", "🥚", "#dc2626", ["🌷", "🥚", "✨"]),
    H("passover", calendar("hebrew", "Nisan", 15), 8, "Happy Passover", "🍷", "#7c3aed", ["✨", "🌿"]),
    H("songkran", fixed(4, 13), 3, "Happy Songkran", "💦", "#0ea5e9", ["💦", "🌸"]),
    H("earthday", fixed(4, 22), 1, "Happy Earth Day", "🌍", "#16a34a", ["🌱", "🍃"]),
    H("spaceday", fixed(5, 4), 1, "Happy Space Day", "🚀", "#facc15", ["⭐", "✨"]),
    H("cincodemayo", fixed(5, 5), 1, "Feliz Cinco de Mayo", "🌮", "#16a34a", ["🌮", "🪅", "🎉"]),
    H("mothersday", nthWeekday(5, 0, 2), 1, "Happy Mother's Day", "💐", "#ec4899", ["🌸", "💐", "💗"], { rise: true }),
    H("ramadan", calendar("islamic-umalqura", 9, 1), 3, "Ramadan Mubarak", "🌙", "#059669", ["✨", "🌙", "⭐"]),
    H("eidfitr", calendar("islamic-umalqura", 10, 1), 3, "Eid Mubarak", "🌙", "#059669", ["✨", "🌙", "⭐"]),
    H("eidadha", calendar("islamic-umalqura", 12, 10), 3, "Eid Mubarak", "🕌", "#059669", ["✨", "🌙", "⭐"]),
    H("dragonboat", calendar("chinese", 5, 5), 1, "Happy Dragon Boat Festival", "🐉", "#16a34a", ["🌿", "🐉"]),
    H("fathersday", nthWeekday(6, 0, 3), 1, "Happy Father's Day", "👔", "#2563eb", ["⭐", "👔"]),
    H("juneteenth", fixed(6, 19), 1, "Happy Juneteenth", "🎆", "#dc2626", ["⭐", "🎆"], { rise: true }),
    H("solstice", fixed(6, 21), 1, "Happy Midsummer", "☀️", "#f59e0b", ["🌻", "☀️"]),
    H("canadaday", fixed(7, 1), 1, "Happy Canada Day", "🍁", "#dc2626", ["🍁"]),
    H("independenceday", fixed(7, 4), 1, "Happy 4th of July", "🎆", "#2563eb", ["🎆", "⭐", "🎇"], { rise: true }),
    H("tanabata", fixed(7, 7), 1, "Happy Tanabata", "🎋", "#2563eb", ["⭐", "🎋"]),
    H("bastille", fixed(7, 14), 1, "Joyeux 14 juillet", "🥖", "#2563eb", ["✨", "🥐", "🎆"]),
    H("indiaindependence", fixed(8, 15), 1, "Happy Independence Day", "🪁", "#f97316", ["🪁", "🧡", "🤍", "💚"]),
    H("pirates", fixed(9, 19), 1, "Ahoy, matey!", "🦜", "#0f172a", ["🦜", "⚓", "💰"]),
    H("roshhashanah", calendar("hebrew", "Tishri", 1), 2, "Shana Tova", "🍎", "#f59e0b", ["🍯", "🍎"]),
    H("midautumn", calendar("chinese", 8, 15), 2, "Happy Mid-Autumn Festival", "🥮", "#f59e0b", ["🌕", "✨", "🥮"]),
    H("canadianthanksgiving", nthWeekday(10, 1, 2), 1, "Happy Thanksgiving", "🍁", "#ea580c", ["🍁", "🍂"]),
    H("diwali", listed(["2025-10-19", "2026-11-07", "2027-10-28", "2028-10-16", "2029-11-04", "2030-10-25", "2031-11-14"]), 3,
      "Happy Diwali", "🪔", "#f59e0b", ["🪔", "✨", "🎇"]),
    H("friday13", fridayThe13th, 1, "Friday the 13th", "🐈‍⬛", "#475569", ["🌑", "🕸️"]),
    H("halloween", fixed(10, 29), 3, "Happy Halloween", "🎃", "#f97316", ["🦇", "🎃", "👻"]),
    H("deadmuertos", fixed(11, 1), 2, "Feliz Día de Muertos", "💀", "#f59e0b", ["🌼", "💀"]),
    H("bonfire", fixed(11, 5), 1, "Happy Bonfire Night", "🎇", "#f97316", ["🎇", "✨"], { rise: true }),
    H("thanksgiving", nthWeekday(11, 4, 4), 1, "Happy Thanksgiving", "🦃", "#b45309", ["🍂", "🍁", "🦃"]),
    H("pride", fixed(6, 1), 30, "Happy Pride", "🏳️‍🌈", "#ec4899", ["🌈", "💖"]),
    H("autumnfest", saturdayFrom16To22September, 16, "O'zapft is!", "🍺", "#f59e0b", ["🥨", "🍺"]),
  ];
  const byId = new Map(list.map((h) => [h.id, h]));

  // Whether the holiday is on at the day: its rule holds on one of its days up to this one.
  function isOn(h, day) {
    for (let k = 0; k < (h.days || 1); k++) if (h.rule(addDays(day, -k))) return true;
    return false;
  }

  function query() {
    try {
      return new URLSearchParams(window.location.search).get("holiday");
    } catch {
      return null;
    }
  }

  function cookieOff() {
    try {
      return /(?:^|;\s*)velkin-holidays=off(?:;|$)/.test(document.cookie);
    } catch {
      return false;
    }
  }

  // The holiday of the date (now by default). An override (by default the address query
  // `holiday`) names the holiday outright; "viewer", "none" and unknown ids name none.
  function pick(date, override) {
    const wanted = override === undefined ? query() : override;
    if (wanted !== null && wanted !== undefined && wanted !== "") return byId.get(String(wanted)) || null;
    if (cookieOff()) return null;
    const day = dayOf(date instanceof Date ? date : new Date());
    return list.find((h) => isOn(h, day)) || null;
  }

  // n drifting characters, each with a random place, size, delay and duration.
  function particles(h, n = 22) {
    const chars = h && h.fall && h.fall.length ? h.fall : [];
    const out = [];
    if (!chars.length) return out;
    for (let i = 0; i < n; i++) {
      const left = Math.floor(Math.random() * 97);
      const size = 14 + Math.floor(Math.random() * 17);
      const delay = -Math.round(Math.random() * 900) / 100;
      const duration = Math.round(600 + Math.random() * 600) / 100;
      out.push({
        char: chars[i % chars.length], left, size, delay, duration,
        style: `left:${left}%;font-size:${size}px;animation-delay:${delay}s;animation-duration:${duration}s`,
      });
    }
    return out;
  }

  // The next time the holiday is on, from the day of `from` (today included) within 400 days:
  // {start, end, days}, or null.
  function next(h, from) {
    if (!h) return null;
    const first = dayOf(from instanceof Date ? from : new Date());
    for (let i = 0; i < 400; i++) {
      const start = addDays(first, i);
      if (!isOn(h, start)) continue;
      let days = 1;
      while (days < 40 && isOn(h, addDays(start, days))) days++;
      return { start, end: addDays(start, days - 1), days };
    }
    return null;
  }

  window.VelkinHolidays = {
    list,
    pick,
    particles,
    next,
    viewer: () => query() === "viewer",
    easter,
    orthodoxEaster,
  };
})();
