// Street addresses in messages: a message with an address and no web link gets the map
// service's card for it. The pattern is strict on purpose, so that ordinary sentences with
// numbers in them are no address.
VelkinCoreParts.push(() => {
  const CAP = "[A-Z][A-Za-z'’-]*";
  const ORDINAL = "\\d+(?:st|nd|rd|th)";
  const NAME_WORD = "(?:" + CAP + "|" + ORDINAL + ")";
  const STREET = "(?:Street|St|Avenue|Ave|Boulevard|Blvd|Road|Rd|Drive|Dr|Lane|Ln|Court|Ct|Place|Pl|Way|Parkway|Pkwy|Highway|Hwy|Circle|Cir|Terrace|Ter|Trail|Trl|Square|Sq)\\.?";
  const DIRECTION = "(?:North|South|East|West|[NSEW]\\.?)";
  const CITY_WORD = "[A-Z][a-z][A-Za-z'’-]*";
  const ADDRESS_RE = new RegExp(
    "(?<=^|[\\s(,])" +
      "\\d{1,6}[A-Z]?" +
      "(?:\\s+" + DIRECTION + ")?" +
      "(?:\\s+" + NAME_WORD + "){1,3}" +
      "\\s+" + STREET + "(?![A-Za-z])" +
      "(?:\\s+[NSEW]{1,2}(?![A-Za-z]))?" +
      "(?:,?\\s+(?:#\\s?|(?:Apt|Unit|Suite|Ste)\\.?\\s+)[A-Za-z0-9-]+)?" +
      "(?:,?\\s+" + CITY_WORD + "(?:\\s+" + CITY_WORD + "){0,2})?" +
      "(?:,?\\s+[A-Z]{2}(?![A-Za-z]))?" +
      "(?:,?\\s+\\d{5}(?:-\\d{4})?(?!\\d))?",
  );
  const MAP_SEARCH = "https://www.openstreetmap.org/search?query=";

  return {
    addressOf(text) {
      const m = ADDRESS_RE.exec(String(text || ""));
      return m ? m[0].replace(/[.,;:]+$/, "") : "";
    },
    addressMapUrl(text) {
      const address = this.addressOf(text);
      return address ? MAP_SEARCH + encodeURIComponent(address) : "";
    },
  };
});
