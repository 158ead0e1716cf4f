window.TextShortcuts = { entries: [], table() { return {}; }, apply(w, r) { return r; } };
