// Rude words to hide in shown messages, by language. Whole words only, so a word that merely
// contains one stays as it is; English entries also match their common endings.
(function () {
  "use strict";

  const names = { en: "English", es: "Spanish", fr: "French", de: "German", it: "Italian", pt: "Portuguese", nl: "Dutch", ru: "Russian", pl: "Polish", tr: "Turkish", sv: "Swedish" };

  const words = {
    en: ["fuck", "motherfucker", "fucker", "shit", "bullshit", "horseshit", "shithead", "shitface", "ass", "asshole", "arsehole",
      "arse", "bitch", "son of a bitch", "bastard", "dick", "dickhead", "cock", "cocksucker", "prick", "pussy", "cunt", "twat",
      "wanker", "wank", "jerk off", "douche", "douchebag", "damn", "goddamn", "crap", "bloody hell", "bollocks", "bugger",
      "slut", "whore", "skank", "tits", "jackass", "dumbass", "smartass", "piss", "piss off", "pissed off", "retard",
      "moron", "idiot", "scumbag", "dipshit", "fag", "faggot", "screw you"],
    es: ["mierda", "puta", "puto", "pendejo", "pendeja", "cabrón", "cabron", "coño", "joder", "gilipollas", "hijo de puta",
      "chingar", "chingada", "verga", "culo", "mamón", "cojones", "carajo", "imbécil", "idiota", "estúpido", "maricón",
      "zorra", "capullo", "hostia", "me cago", "huevón", "concha"],
    fr: ["merde", "putain", "connard", "connasse", "salope", "enculé", "encule", "bordel", "con", "conne", "salaud",
      "pute", "batard", "bâtard", "nique", "ta gueule", "couille", "couilles", "foutre", "chier", "pétasse"],
    de: ["scheiße", "scheisse", "scheiß", "arschloch", "arsch", "fotze", "wichser", "hurensohn", "hure", "schlampe",
      "fick", "ficken", "verdammt", "mist", "depp", "idiot", "trottel", "spast", "miststück", "drecksau", "penner"],
    it: ["cazzo", "merda", "stronzo", "stronza", "vaffanculo", "fanculo", "puttana", "troia", "coglione", "minchia",
      "figa", "bastardo", "porca puttana", "culo", "testa di cazzo", "pezzo di merda", "cornuto"],
    pt: ["merda", "porra", "caralho", "puta", "filho da puta", "foda", "foder", "cacete", "buceta", "cu", "viado",
      "otário", "babaca", "desgraçado", "piranha", "vai tomar no cu"],
    nl: ["kut", "klootzak", "lul", "godverdomme", "kanker", "tering", "tyfus", "hoer", "eikel", "kloot", "shit",
      "sukkel", "mongool", "trut", "slet", "kutwijf", "lamzak"],
    ru: ["blyad", "blyat", "suka", "pizdets", "pizda", "khuy", "hui", "yebat", "mudak", "govno", "zhopa", "pidor",
      "бля", "блядь", "сука", "пиздец", "пизда", "хуй", "ебать", "мудак", "говно", "жопа", "пидор"],
    pl: ["kurwa", "chuj", "huj", "pierdolić", "pierdole", "jebać", "jebany", "skurwysyn", "cipa", "dupa", "gówno",
      "spierdalaj", "pizda"],
    tr: ["siktir", "amk", "amına koyayım", "orospu", "orospu çocuğu", "piç", "yarrak", "göt", "sik", "ibne", "kahpe", "şerefsiz"],
    sv: ["fan", "jävla", "jävlar", "helvete", "skit", "kuk", "fitta", "hora", "rövhål", "knulla"],
  };

  const ENDINGS = "(?:s|es|ed|ing|er|ers|y|in)?";
  const escape = (w) => w.replace(/[.*+?^${}()|[\]\\/]/g, "\\$&").replace(/\s+/g, "\\s+");
  const byLength = (a, b) => b.length - a.length;

  // One expression for a configuration, or null when there is nothing to hide.
  function regex(cfg) {
    const c = cfg || {};
    const skip = new Set(c.skipLangs || []);
    const allow = new Set((c.allow || []).map((w) => String(w).toLowerCase()));
    const english = new Set();
    const other = new Set();
    for (const code in words) {
      if (skip.has(code)) continue;
      for (const w of words[code]) if (!allow.has(w)) (code === "en" ? english : other).add(w);
    }
    for (const w of c.block || []) {
      const lw = String(w).toLowerCase().trim();
      if (lw && !allow.has(lw)) other.add(lw);
    }
    const parts = [];
    if (english.size) parts.push("(?:" + [...english].sort(byLength).map(escape).join("|") + ")" + ENDINGS);
    if (other.size) parts.push("(?:" + [...other].sort(byLength).map(escape).join("|") + ")");
    if (!parts.length) return null;
    return new RegExp("(?<![\\p{L}\\p{N}_])(?:" + parts.join("|") + ")(?![\\p{L}\\p{N}_])", "giu");
  }

  function mask(word, style) {
    const chars = Array.from(String(word));
    const n = chars.length;
    if (style === "stars") return "*".repeat(n);
    if (style === "symbols") return "$#@%!*".repeat(Math.ceil(n / 6)).slice(0, n);
    if (style === "hide") return "[censored]";
    return n ? chars[0] + "*".repeat(n - 1) : "";
  }

  window.PROFANITY = { names, words, regex, mask };
})();
