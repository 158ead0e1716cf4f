// Value recognisers: the presets and decorators come with the clickable values feature.
window.Clickable = window.Clickable || { presets: [], decorate(html) { return html; } };
