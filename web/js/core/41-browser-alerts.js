// Browser alerts while a page is open: the beep of the live event "alert" and the browser's own
// notification for its pop-up, and the window's report of whether it may show notifications,
// which lets the engine send its pop-ups here instead of showing them itself.
VelkinCoreParts.push(() => {
  const PITCH = { Glass: 880, Ping: 1046, Pop: 660, Tink: 1320, Hero: 523, Sosumi: 740 };
  let audio = null;  // one audio context per page, made on the first beep
  const permissionNow = () => (typeof Notification === "undefined" ? "denied" : Notification.permission);

  return {
    beep(name, volume) {
      try {
        if (!audio) audio = new (window.AudioContext || window.webkitAudioContext)();
        const base = PITCH[name] || 880;
        const peak = Math.max(0.001, ((volume === undefined || volume === null ? 70 : Number(volume)) / 100) * 0.3);
        const now = audio.currentTime;
        for (const [offset, pitch] of [[0, base], [0.12, base * 1.25]]) {
          const start = now + offset;
          const tone = audio.createOscillator();
          const gain = audio.createGain();
          tone.frequency.value = pitch;
          gain.gain.setValueAtTime(0.0001, start);
          gain.gain.exponentialRampToValueAtTime(peak, start + 0.01);
          gain.gain.exponentialRampToValueAtTime(0.0001, start + 0.25);
          tone.connect(gain);
          gain.connect(audio.destination);
          tone.start(start);
          tone.stop(start + 0.3);
        }
      } catch {
        // no sound is no failure
      }
    },

    onAlert(data) {
      const a = data || {};
      if (a.sound) this.beep(a.sound, a.volume);
      this.logNote(a.body || "", "alert", a.hash || "", a.title || "");
      if (!a.popup) return;
      const permission = permissionNow();
      if (permission !== this.notifyPerm) {
        this.notifyPerm = permission;
        this.reportNotify();
      }
      if (permission === "granted") {
        try {
          const options = { body: a.body || "" };
          if (a.tag) {
            options.tag = a.tag;
            options.renotify = true;
          }
          const shown = new Notification(a.title || "Velkin", options);
          shown.onclick = () => {
            window.focus();
            if (a.hash) window.location.hash = a.hash;
            shown.close();
          };
        } catch (err) {
          this.toast("Couldn't show a notification: " + (err && err.message ? err.message : String(err)), "error");
          // the engine then shows its own pop-ups again
          this.api("POST", "/api/notify/browser", { on: false }).catch(() => {});
        }
        return;
      }
      if (a.test) this.toast("Pop-ups are off for this window. Turn on notifications in Settings → Alerts, or choose macOS notifications there.", "info");
    },

    async requestNotify() {
      if (typeof Notification === "undefined") {
        this.toast("This browser does not support notifications", "error");
        return;
      }
      let answer;
      try {
        answer = await Notification.requestPermission();
      } catch {
        answer = Notification.permission;
      }
      this.notifyPerm = answer;
      this.reportNotify();
    },

    reportNotify() {
      this.api("POST", "/api/notify/browser", { on: this.notifyPerm === "granted" }).catch(() => {});
    },
  };
});
