// The phone layout's extension points: named slots of items (list tabs, header buttons, sheet
// rows, Settings rows) and lifecycle hooks, so a feature or an add-on script can add to the
// phone screens without touching their markup. An item registered under an id already in its
// slot replaces it, so an add-on can override a built-in.
(function () {
  "use strict";
  const slots = new Map();
  const hooks = new Map();
  const watchers = [];
  const logged = (what, err) => console.error("VelkinMobile: " + what, err);

  function register(slot, item) {
    if (!item || item.id === undefined || item.id === null || item.id === "") throw new Error("a " + slot + " item needs an id");
    const list = (slots.get(slot) || []).filter((it) => it.id !== item.id);
    list.push({ order: 100, ...item });
    // a stable sort: equal orders keep the order they were registered in
    list.sort((a, b) => (a.order ?? 100) - (b.order ?? 100));
    slots.set(slot, list);
    changed();
  }
  function unregister(slot, id) {
    const list = slots.get(slot);
    if (!list) return;
    slots.set(slot, list.filter((it) => it.id !== id));
    changed();
  }
  function changed() {
    for (const fn of watchers) {
      try {
        fn();
      } catch (err) {
        logged("change watcher", err);
      }
    }
  }
  function items(slot, app, ctx) {
    return (slots.get(slot) || []).filter((it) => {
      if (typeof it.when !== "function") return true;
      try {
        return !!it.when(app, ctx);
      } catch (err) {
        logged(slot + " " + it.id + " when", err);
        return false;
      }
    });
  }
  function on(name, fn) {
    if (!hooks.has(name)) hooks.set(name, []);
    hooks.get(name).push(fn);
  }
  function emit(name, app, ...args) {
    for (const fn of hooks.get(name) || []) {
      try {
        fn(app, ...args);
      } catch (err) {
        logged(name + " listener", err);
      }
    }
  }

  window.VelkinMobile = {
    register,
    unregister,
    onChange(fn) { watchers.push(fn); },
    get slots() { return Array.from(slots.keys()); },
    items,
    on,
    emit,
  };
})();
