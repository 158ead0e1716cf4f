// The user's presence and status message: the sidebar pop-over, or the "Set status and
// message" dialog while the contact list lives in its own window. The presence shown follows
// the engine's "status" events (auto-away included), never the request alone.
VelkinCoreParts.push(() => ({
  openStatus() {
    this.statusDraft = this.chosen.message || "";
    if (typeof this.docked === "function" && this.docked()) {
      this.statusOpen = false;
      this.modal = "status";
    } else {
      this.statusOpen = !this.statusOpen;
    }
  },
  // Sends the given presence (else the chosen one) and message (else the field's), then closes
  // the pop-over and the dialog; a refusal shows the engine's text and keeps both open.
  async setStatus(show, message) {
    const body = { show: show || this.chosen.show, message: message === undefined || message === null ? this.statusDraft : message };
    try {
      await this.api("POST", "/api/status", body);
    } catch (err) {
      this.toast(err && err.message ? err.message : String(err), "error");
      return;
    }
    this.statusDraft = body.message;
    this.statusOpen = false;
    if (this.modal === "status") this.modal = null;
  },
}));
