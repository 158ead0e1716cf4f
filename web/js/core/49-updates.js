// The update panel: the engine's update state, checking and installing, the status block's
// texts, and following the engine through its restart into the new version.
VelkinCoreParts.push(() => {
  const POLL_MS = 1000;
  const GIVE_UP_MS = 90000;

  return {
    async loadUpdate() {
      try {
        const status = await this.api("GET", "/api/update");
        this.upd = status;
        if (!this.loadedVersion) this.loadedVersion = status.current || "";
        this.updLoaded = true;
      } catch {
        // the block keeps its last state
      }
    },

    async checkUpdate() {
      this.updBusy = true;
      try {
        this.upd = await this.api("POST", "/api/update/check", {});
      } catch (err) {
        this.toast(err && err.message ? err.message : String(err), "error");
      } finally {
        this.updBusy = false;
      }
    },

    // The new engine answers the session with its own version: the page reloads into it. The
    // version compared is the one the page was loaded with (the session's when the first
    // update read failed), so the old engine's answers never count as the new one.
    async installUpdate() {
      this.updBusy = true;
      try {
        await this.api("POST", "/api/update/apply", {});
      } catch (err) {
        this.toast(err && err.message ? err.message : String(err), "error");
        this.updBusy = false;
        return;
      }
      this.updRestarting = true;
      const before = this.loadedVersion || (this.session && this.session.version) || "";
      const started = Date.now();
      const timer = setInterval(async () => {
        if (Date.now() - started >= GIVE_UP_MS) {
          clearInterval(timer);
          this.updRestarting = false;
          this.updBusy = false;
          return;
        }
        try {
          const res = await fetch("/api/session", { cache: "no-store" });
          if (!res.ok) return;
          const s = await res.json();
          if (s && s.version && s.version !== before) {
            clearInterval(timer);
            window.location.reload();
          }
        } catch {
          // the engine is restarting
        }
      }, POLL_MS);
    },

    updateCheckedAt() {
      const t = this.upd && this.upd.checked;
      if (!t || String(t).startsWith("0001")) return "";
      const d = new Date(t);
      if (Number.isNaN(d.getTime())) return "";
      return d.toLocaleString(this.dateLocale || undefined, { dateStyle: "medium", timeStyle: "short" });
    },

    updateLine() {
      const u = this.upd || {};
      if (this.updRestarting || u.restarting) return "Restarting Velkin…";
      if (u.applying) return "Downloading and installing…";
      if (u.checking || this.updBusy) return "Checking for updates…";
      if (u.ready) return "Velkin " + u.latest + " is ready to use";
      // without an update address there is nothing to check, and nothing is wrong
      if (!u.configured && !u.available) return "This build doesn't update itself";
      if (u.error) return "Update check needs attention";
      if (u.available) return "Velkin " + u.latest + " is available";
      if (u.current === "dev") return "Development build";
      if (this.updateCheckedAt()) return "You’re up to date";
      return "Ready to check for updates";
    },

    updEngineBusy() {
      const u = this.upd || {};
      return !!(u.checking || u.applying);
    },
    updCanInstall() {
      const u = this.upd || {};
      return !!(u.available && u.canApply && !u.applying && !u.checking && !u.restarting && !this.updRestarting);
    },
    updNeedsRelease() {
      const u = this.upd || {};
      return (u.current === "dev" && !!u.latest) || (!!u.available && !u.canApply);
    },
    // The maker's download page for release builds: a setting of the build.
    updDownloadsUrl() {
      return (window.VelkinBuild && window.VelkinBuild.releasesUrl) || "";
    },

    // The desktop banner: an available update, not being applied, without an error (unless it
    // is installed already), and not put off with "Later".
    updBannerShown() {
      const u = this.upd || {};
      if (this.session && this.session.serverMode) return false;
      if (!u.available || u.applying || this.updDismissed) return false;
      return !u.error || !!u.ready;
    },
    updBannerText() {
      const u = this.upd || {};
      if (this.updRestarting || u.restarting) return "Restarting Velkin…";
      return u.ready ? "Velkin " + u.latest + " is installed. Restart to finish." : "Velkin " + u.latest + " is available.";
    },
  };
});
