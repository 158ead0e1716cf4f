// Holiday logos in the page: the launch screen's dressed-up logo on a holiday, and the viewer
// of every holiday logo (opened with the address query "?holiday=viewer").
VelkinCoreParts.push(() => {
  const holidays = () => window.VelkinHolidays;
  const drawings = () => window.VelkinHolidayArt;

  return {
    holidayDress: "", holidayBits: [],
    holidayViewer: false, viewerSel: null, viewerDress: "", viewerBits: [], viewerRows: [],

    // Chooses today's holiday for the launch screen (drifting characters only with `motion`),
    // or opens the viewer when the address asks for it.
    startHolidays(motion) {
      const H = holidays();
      if (!H || typeof H.pick !== "function") return;
      if (typeof H.viewer === "function" && H.viewer()) {
        this.viewerRows = this.viewerList();
        const first = H.list.find((h) => h.id === "halloween") || (this.viewerRows[0] || {}).h;
        if (first) this.viewerPick(first, false);
        this.holidayViewer = true;
        return;
      }
      const h = H.pick();
      this.holiday = h || null;
      if (!h) return;
      this.holidayDress = drawings() && drawings().dress ? drawings().dress(h) : "";
      this.holidayBits = motion ? H.particles(h) : [];
    },

    // The glow around a holiday's icon: blur and spread in its colour at alpha 88.
    holidayGlow(h, blur, spread) {
      return h && h.glow ? `box-shadow: 0 0 ${blur}px ${spread}px ${h.glow}88` : "";
    },

    // Every holiday with its next time from today, by start; those not in the next year last.
    viewerList() {
      const H = holidays();
      const now = new Date();
      const rows = H.list.map((h) => ({ h, n: H.next(h, now) }));
      rows.sort((a, b) => (a.n ? a.n.start.getTime() : Infinity) - (b.n ? b.n.start.getTime() : Infinity));
      return rows;
    },

    viewerWhen(n) {
      if (!n) return "not in the next year";
      const day = (d) => d.toLocaleDateString(this.dateLocale || undefined, { month: "short", day: "numeric" });
      return n.days > 1 ? day(n.start) + " – " + day(n.end) : day(n.start);
    },

    dressSvg(name) {
      const art = drawings();
      return name && art && typeof art.svg === "function" ? art.svg(name) : "";
    },

    // The first drawing a holiday can wear, shown on its tile.
    viewerTileDress(h) {
      const list = (drawings() && drawings().wears && drawings().wears[h.id]) || [];
      return list[0] || "";
    },

    viewerLooks(h) {
      const list = (h && drawings() && drawings().wears && drawings().wears[h.id]) || [];
      return list.length;
    },

    // Shows h large: a new random drawing unless the shown holiday is picked again without
    // asking for another look, and 30 new drifting characters.
    viewerPick(h, again) {
      if (!h) return;
      if (again || !this.viewerSel || this.viewerSel.id !== h.id) {
        this.viewerDress = drawings() && drawings().dress ? drawings().dress(h) : "";
      }
      this.viewerSel = h;
      this.viewerBits = holidays().particles(h, 30);
    },
  };
});
