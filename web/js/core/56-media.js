// Copying a link or a value for the user, with the page's one report of how it went.
VelkinCoreParts.push(() => ({
  async copyText(text, what = "Link") {
    try {
      await navigator.clipboard.writeText(String(text == null ? "" : text));
      this.toast(what + " copied", "ok");
    } catch {
      this.toast("Couldn't copy. Select the link and copy it by hand", "error");
    }
  },
}));
