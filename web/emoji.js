// Emoji for the picker and for short codes, and the emoticons turned into emoji. Each entry is
// [emoji, words]: the first word is its short code, the rest are aliases and search words.
(function () {
  "use strict";

  const CATS = [
    ["Smileys", "😀", `
😀 grinning happy|😃 smiley happy|😄 smile happy|😁 grin|😆 laughing satisfied|😅 sweat_smile|🤣 rofl lol|😂 joy laugh tears
🙂 slightly_smiling_face|🙃 upside_down|😉 wink|😊 blush|😇 innocent halo|🥰 smiling_face_with_hearts love|😍 heart_eyes|🤩 star_struck
😘 kissing_heart kiss|😗 kissing|😚 kissing_closed_eyes|😋 yum tasty|😛 stuck_out_tongue|😜 stuck_out_tongue_winking_eye|🤪 zany_face crazy|😝 stuck_out_tongue_closed_eyes
🤑 money_mouth|🤗 hugs hug|🤭 hand_over_mouth oops|🤫 shushing_face quiet|🤔 thinking hmm|🤐 zipper_mouth|🤨 raised_eyebrow|😐 neutral_face meh
😑 expressionless|😶 no_mouth|😏 smirk|😒 unamused|🙄 roll_eyes|😬 grimacing|😮‍💨 exhale sigh|🤥 lying_face
😌 relieved|😔 pensive|😪 sleepy|🤤 drooling_face|😴 sleeping zzz|😷 mask sick|🤒 face_with_thermometer ill|🤕 face_with_head_bandage hurt
🤢 nauseated_face|🤮 vomiting|🥵 hot_face|🥶 cold_face|😵 dizzy_face|🤯 exploding_head mind_blown|🤠 cowboy|🥳 partying_face party
😎 sunglasses cool|🤓 nerd|🧐 monocle|😕 confused|😟 worried|🙁 slightly_frowning_face sad|😦 frowning|😮 open_mouth wow
😯 hushed|😲 astonished|😳 flushed|🥺 pleading_face please|☹️ frowning_face|😧 anguished|😨 fearful|😰 cold_sweat
😥 disappointed_relieved|😢 cry|😭 sob|😱 scream|😖 confounded|😣 persevere|😞 disappointed|😓 sweat
😩 weary|😫 tired_face|🥱 yawning|😤 triumph|😡 rage|😠 angry|🤬 cursing|😈 smiling_imp devil
👿 imp|💀 skull dead|💩 poop|🤡 clown|👻 ghost|👽 alien|🤖 robot bot|🙈 see_no_evil
🙉 hear_no_evil|🙊 speak_no_evil`],
    ["People", "👍", `
👍 +1 thumbsup thumbs_up yes|👎 -1 thumbsdown thumbs_down no|👌 ok_hand|✌️ v victory peace|🤞 crossed_fingers luck|🤟 love_you|🤘 metal rock|👈 point_left
👉 point_right|👆 point_up_2|👇 point_down|☝️ point_up|✋ raised_hand high_five|🖐️ hand_splayed|🖖 vulcan|👋 wave hello bye
🤙 call_me|💪 muscle strong|🙏 pray thanks please|🤝 handshake deal|👏 clap applause|🙌 raised_hands hooray|👐 open_hands|🤲 palms_up
✍️ writing_hand|🤳 selfie|👀 eyes look|🧠 brain|👂 ear|👃 nose|👶 baby|🧑 person
👨 man|👩 woman|🧑‍💻 technologist developer|👮 cop police|🕵️ detective|🦸 superhero|🧙 mage wizard|🧛 vampire
🧟 zombie|🤷 shrug|🤦 facepalm|🙋 raising_hand|💁 info_desk_person|🙇 bow`],
    ["Hearts", "❤️", `
❤️ heart love|🧡 orange_heart|💛 yellow_heart|💚 green_heart|💙 blue_heart|💜 purple_heart|🖤 black_heart|🤍 white_heart
💔 broken_heart|❣️ heart_exclamation|💕 two_hearts|💞 revolving_hearts|💓 heartbeat|💗 heartpulse|💖 sparkling_heart|💘 cupid
💝 gift_heart`],
    ["Nature", "🐶", `
🐶 dog puppy|🐱 cat kitten|🐭 mouse|🐹 hamster|🐰 rabbit bunny|🦊 fox|🐻 bear|🐼 panda
🐨 koala|🐯 tiger|🦁 lion|🐮 cow|🐷 pig|🐸 frog|🐵 monkey|🐔 chicken
🐧 penguin|🐦 bird|🦆 duck|🦉 owl|🐝 bee|🐛 bug|🦋 butterfly|🐢 turtle
🐍 snake|🐙 octopus|🐬 dolphin|🐳 whale|🦈 shark|🐘 elephant|🦄 unicorn|🌵 cactus
🌲 evergreen_tree|🌳 deciduous_tree tree|🌴 palm_tree|🍀 four_leaf_clover|🌸 cherry_blossom|🌹 rose|🌻 sunflower|🌍 earth_africa globe
🌙 crescent_moon moon|⭐ star|🌟 star2 glow|✨ sparkles|⚡ zap lightning|🔥 fire lit|🌈 rainbow|☀️ sunny sun
☁️ cloud|❄️ snowflake|💧 droplet|🌊 ocean wave_sea`],
    ["Food", "🍕", `
🍎 apple|🍊 tangerine orange|🍋 lemon|🍌 banana|🍉 watermelon|🍇 grapes|🍓 strawberry|🍑 peach
🥑 avocado|🍅 tomato|🥕 carrot|🌽 corn|🍞 bread|🧀 cheese|🥚 egg|🥓 bacon
🍔 hamburger burger|🍟 fries|🍕 pizza|🌭 hotdog|🌮 taco|🍣 sushi|🍜 ramen noodles|🍪 cookie
🍰 cake|🎂 birthday|🍫 chocolate|🍩 doughnut donut|🍿 popcorn|☕ coffee|🍵 tea|🍺 beer
🍻 beers cheers|🍷 wine_glass wine|🥂 clinking_glasses toast|🍾 champagne`],
    ["Things", "💻", `
⚽ soccer|🏀 basketball|🏈 football|⚾ baseball|🎾 tennis|🏆 trophy win|🥇 first_place_medal gold|🎯 dart target
🎮 video_game|🎲 game_die dice|🎵 musical_note music|🎶 notes|🎤 microphone|🎧 headphones|🎸 guitar|🎉 tada party
🎊 confetti_ball|🎈 balloon|🎁 gift present|🚀 rocket ship|✈️ airplane|🚗 car|🚲 bike|🏠 house home
💻 computer laptop|🖥️ desktop_computer|⌨️ keyboard|📱 iphone phone|☎️ telephone|📞 telephone_receiver call|📧 email|📨 incoming_envelope
📝 memo note|📌 pushpin|📎 paperclip|📅 date calendar|📊 bar_chart|📈 chart_up|📉 chart_down|🔒 lock
🔓 unlock|🔑 key|🔔 bell|🔕 no_bell|🔍 mag search|💡 bulb idea|🔧 wrench|🔨 hammer
⚙️ gear settings|🔌 electric_plug|🔋 battery|💾 floppy_disk save|💿 cd|📡 satellite_antenna|⏰ alarm_clock|⌛ hourglass
💰 moneybag|💳 credit_card|🧪 test_tube|🔬 microscope|📦 package box|🗑️ wastebasket trash|🔗 link|📍 round_pushpin
👑 crown|💎 gem`],
    ["Symbols", "✅", `
✅ white_check_mark done|❌ x|❓ question|❗ exclamation|⚠️ warning|🚫 no_entry_sign|⛔ no_entry|🛑 stop_sign
♻️ recycle|✔️ heavy_check_mark|➕ plus|➖ minus|➡️ arrow_right|⬅️ arrow_left|⬆️ arrow_up|⬇️ arrow_down
🔄 arrows_counterclockwise refresh|🔁 repeat|🔴 red_circle|🟠 orange_circle|🟡 yellow_circle|🟢 green_circle|🔵 blue_circle|🟣 purple_circle
⚫ black_circle|⚪ white_circle|🟥 red_square|🟩 green_square|💯 100 hundred|🆗 ok|🆕 new|🏁 checkered_flag
🚩 triangular_flag`],
  ];

  const EMOJI_CATS = CATS.map(([name, icon, text]) => ({
    name,
    icon,
    list: text.split(/[|\n]/).map((s) => s.trim()).filter(Boolean).map((s) => {
      const at = s.indexOf(" ");
      return [s.slice(0, at), s.slice(at + 1)];
    }),
  }));

  const EMOJI_SHORT = {};
  const EMOJI_FLAT = [];
  for (const cat of EMOJI_CATS) {
    for (const [ch, words] of cat.list) {
      const list = words.split(/\s+/);
      for (const w of list) if (!(w in EMOJI_SHORT)) EMOJI_SHORT[w] = ch;
      EMOJI_FLAT.push({ ch, name: list[0], words: list });
    }
  }

  const EMOTICONS = {
    ":)": "🙂", ":-)": "🙂", "(:": "🙂", ":]": "🙂",
    ":D": "😃", ":-D": "😃",
    "XD": "😆", "xD": "😆",
    ";)": "😉", ";-)": "😉",
    ":(": "🙁", ":-(": "🙁",
    ":'(": "😢",
    ":P": "😛", ":-P": "😛", ":p": "😛",
    ":O": "😮", ":-O": "😮", ":o": "😮",
    ":/": "😕", ":-/": "😕",
    ":|": "😐", ":-|": "😐",
    ":*": "😘",
    "<3": "❤️", "</3": "💔",
    "B)": "😎", "8)": "😎",
    ">:(": "😠",
    "^_^": "😊",
    "-_-": "😑",
    "o_O": "😳", "O_o": "😳",
    "T_T": "😭",
  };

  const escape = (s) => s.replace(/[.*+?^${}()|[\]\\/]/g, "\\$&");
  const alternatives = Object.keys(EMOTICONS).sort((a, b) => b.length - a.length).map(escape).join("|");
  // at the start or after white space; followed by the end, white space or . , ! ?
  const EMOTICON_RE = new RegExp("(^|\\s)(" + alternatives + ")(?=$|\\s|[.,!?])", "g");
  // the one just typed: followed by exactly one blank at the end of the text
  const EMOTICON_END_RE = new RegExp("(^|\\s)(" + alternatives + ") $");
  const SHORTCODE_RE = /(^|[\s(])(:([a-z0-9_+-]{2,}):)(?=$|[\s).,!?])/g;

  function plain(text) {
    return text
      .replace(EMOTICON_RE, (all, before, face) => before + EMOTICONS[face])
      .replace(SHORTCODE_RE, (all, before, whole, code) => (code in EMOJI_SHORT ? before + EMOJI_SHORT[code] : all));
  }

  // Converts emoticons and closed short codes in ordinary text; code is left as written.
  function emojify(text) {
    const s = String(text == null ? "" : text);
    const parts = s.split(/(```[\s\S]*?```|`[^`\n]*`)/);
    return parts.map((p, i) => (i % 2 ? p : plain(p))).join("");
  }

  window.EMOJI_CATS = EMOJI_CATS;
  window.EMOJI_SHORT = EMOJI_SHORT;
  window.EMOJI_FLAT = EMOJI_FLAT;
  window.EMOTICONS = EMOTICONS;
  window.EMOTICON_RE = EMOTICON_RE;
  window.EMOTICON_END_RE = EMOTICON_END_RE;
  window.emojify = emojify;
})();
