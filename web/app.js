// Start script: registers the page's one component and the two directives once the framework
// announces its start. The component is the page core merged with the chosen layout's object;
// a layout member replaces a core member of the same name.
(function () {
  "use strict";

  function makeComponent() {
    const core = window.VelkinCore();
    const name = window.VelkinShell || "desktop";
    const factory = window.VelkinShells && window.VelkinShells[name];
    if (factory) Object.defineProperties(core, Object.getOwnPropertyDescriptors(factory()));
    return core;
  }

  function pascal(kebab) {
    return String(kebab || "")
      .split("-")
      .filter(Boolean)
      .map((w) => w[0].toUpperCase() + w.slice(1))
      .join("");
  }

  document.addEventListener("alpine:init", () => {
    const Alpine = window.Alpine;
    Alpine.data("jabber", makeComponent);

    Alpine.directive("icon", (el, { expression }, { effect, evaluateLater }) => {
      const read = evaluateLater(expression);
      effect(() => {
        read((value) => {
          el.replaceChildren();
          const node = window.lucide && window.lucide.icons && window.lucide.icons[pascal(value)];
          if (!node) return;
          const svg = window.lucide.createElement(node);
          svg.removeAttribute("width");
          svg.removeAttribute("height");
          el.appendChild(svg);
        });
      });
    });

    // Rendered message HTML goes in as inert markup: the element is marked as ignored, so the
    // framework's mutation watcher never initialises directives inside it, and the value is set
    // with innerHTML only (the framework's own HTML binding would initialise them).
    Alpine.directive("msghtml", (el, { expression }, { effect, evaluateLater }) => {
      const read = evaluateLater(expression);
      el._x_ignore = true;
      effect(() => {
        read((value) => {
          el.innerHTML = value == null ? "" : String(value);
        });
      });
    });

    Alpine.directive("stick", (el, _dir, { cleanup }) => {
      let pinned = true;
      let pointerDown = false;
      let lastIntent = 0;
      const report = (v) => {
        if (v === pinned) return;
        pinned = v;
        el._pinned = v;
        el.dispatchEvent(new CustomEvent("pinned", { detail: v }));
      };
      el._pinned = true;
      const atBottom = () => el.scrollHeight - el.scrollTop - el.clientHeight < 40;
      const toBottom = () => {
        el.scrollTop = el.scrollHeight;
      };
      el._toBottom = () => {
        report(true);
        toBottom();
      };
      // a chat coming back to where the reader left it is no longer at the bottom
      el._unpin = () => report(false);
      const moving = () => pointerDown || Date.now() - lastIntent < 300;
      const onScroll = () => {
        if (atBottom()) report(true);
        else if (moving()) report(false);
        // a jump from content growing never unpins
      };
      const intent = () => { lastIntent = Date.now(); };
      const down = () => { pointerDown = true; };
      const up = () => { pointerDown = false; };
      el.addEventListener("scroll", onScroll, { passive: true });
      el.addEventListener("wheel", intent, { passive: true });
      el.addEventListener("touchmove", intent, { passive: true });
      el.addEventListener("keydown", intent);
      el.addEventListener("pointerdown", down);
      el.addEventListener("touchstart", down, { passive: true });
      window.addEventListener("pointerup", up);
      window.addEventListener("touchend", up);
      const onLoad = () => { if (pinned) toBottom(); };
      el.addEventListener("load", onLoad, true);
      const observer = new ResizeObserver(() => { if (pinned) toBottom(); });
      observer.observe(el);
      if (el.firstElementChild) observer.observe(el.firstElementChild);
      cleanup(() => {
        observer.disconnect();
        window.removeEventListener("pointerup", up);
        window.removeEventListener("touchend", up);
      });
    });
  });
})();
