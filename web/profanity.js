window.PROFANITY = { names: {}, words: {}, regex() { return null; }, mask(w) { return w; } };
