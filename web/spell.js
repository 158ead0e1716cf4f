// Spell checker: the candidate rules and the dictionary worker come with the spelling feature.
window.Spell = window.Spell || { ready: false, isWrong() { return false; } };
