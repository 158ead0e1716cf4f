window.EMOJI_CATS = [];
