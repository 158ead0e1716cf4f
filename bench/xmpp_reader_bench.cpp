// The stanza reader's throughput on one core: a realistic mix of stanzas (chat messages with
// the usual extensions, an encrypted one now and then, presences with caps and room data,
// roster and discovery answers, archive results) fed in socket-sized pieces through the
// streaming parser and decoded into records as Recv does. Expat alone on the same bytes, with
// empty handlers, is the floor we are measured against: the paired runs time expat and ours
// in turn inside each iteration, so both rates and "vs_expat" (our share of its rate) come
// from one run under the same conditions.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include <expat.h>

#include "platform/xml_stream.h"
#include "xmpp/stanza.h"

namespace velkin {
namespace {

// Builds n stanzas in rounds of twenty, the kind picked by k % 20. A round holds twelve messages
// (nine plain chats, one encrypted, two archive results), five presences and three iqs, so n =
// 2000 gives 1200 messages, 500 presences and 300 iqs. The text is the same for the same n, which
// keeps runs comparable.
std::string mix(int n) {
    std::string out;
    const std::string payload(1400, 'Q');  // base64 of an encrypted message
    for (int k = 0; k < n; ++k) {
        const std::string id = std::to_string(k);
        switch (k % 20) {
            case 0: case 1: case 2: case 3: case 4: case 5: case 6: case 7: case 8:
                // Each extension declares its own namespace, so both parsers open and close a
                // namespace scope per child. The escaped ampersand in the body has to be resolved
                // and splits the text expat reports into several calls.
                out += "<message from='bob@example.org/phone' to='alice@example.org/velkin' type='chat' id='m" + id +
                       "' xml:lang='en'><body>Are we still on for lunch at 12:30? I booked the usual place &amp; "
                       "table.</body><request xmlns='urn:xmpp:receipts'/><markable xmlns='urn:xmpp:chat-markers:0'/>"
                       "<active xmlns='http://jabber.org/protocol/chatstates'/><origin-id xmlns='urn:xmpp:sid:0' id='o" +
                       id + "'/><stanza-id xmlns='urn:xmpp:sid:0' id='s" + id + "' by='alice@example.org'/></message>";
                break;
            case 9:
                // One such stanza carries 1600 payload characters, 200 in the key and 1400 in the
                // payload, so it weighs more in bytes than its one in twenty share.
                out += "<message from='carol@example.org/laptop' to='alice@example.org/velkin' type='chat' id='e" + id +
                       "'><encrypted xmlns='urn:xmpp:omemo:2'><header sid='12345'><keys jid='alice@example.org'>"
                       "<key rid='678'>" + payload.substr(0, 200) + "</key></keys></header><payload>" + payload +
                       "</payload></encrypted><store xmlns='urn:xmpp:hints'/><body>I sent you an encrypted message"
                       "</body></message>";
                break;
            case 10: case 11: case 12: case 13:
                out += "<presence from='dave@example.org/desk' to='alice@example.org/velkin'><show>away</show>"
                       "<status>in a meeting</status><priority>5</priority><c xmlns='http://jabber.org/protocol/caps' "
                       "hash='sha-1' node='https://example.org/client' ver='QgayPKawpkPSDYmwT/WM94uAlu0='/>"
                       "<x xmlns='vcard-temp:x:update'><photo>01b87fcd030b72895ff8e88db57ec525450f000d</photo></x>"
                       "</presence>";
                break;
            case 14:
                out += "<presence from='room@conference.example.org/Erin' to='alice@example.org/velkin'>"
                       "<x xmlns='http://jabber.org/protocol/muc#user'><item affiliation='member' role='participant' "
                       "jid='erin@example.org/x'/></x><delay xmlns='urn:xmpp:delay' stamp='2026-03-01T10:20:30Z'/>"
                       "</presence>";
                break;
            case 15:
                out += "<iq type='set' id='push" + id + "' to='alice@example.org/velkin'><query xmlns='jabber:iq:roster' "
                       "ver='v" + id + "'><item jid='frank@example.org' name='Frank' subscription='both'>"
                       "<group>Friends</group></item></query></iq>";
                break;
            case 16:
                out += "<iq type='result' id='sk" + id + "' from='example.org' to='alice@example.org/velkin'>"
                       "<query xmlns='http://jabber.org/protocol/disco#info'><identity category='server' type='im'/>"
                       "<feature var='urn:xmpp:carbons:2'/><feature var='urn:xmpp:mam:2'/>"
                       "<feature var='urn:xmpp:blocking'/><feature var='urn:xmpp:ping'/></query></iq>";
                break;
            case 17:
                out += "<iq type='get' id='ping" + id + "' from='example.org'><ping xmlns='urn:xmpp:ping'/></iq>";
                break;
            default:
                // Covers k % 20 of 18 and 19. The inner message names jabber:client again because
                // it sits under urn:xmpp:forward:0 and would otherwise inherit that namespace.
                out += "<message to='alice@example.org/velkin'><result xmlns='urn:xmpp:mam:2' queryid='q7' id='r" + id +
                       "'><forwarded xmlns='urn:xmpp:forward:0'><delay xmlns='urn:xmpp:delay' "
                       "stamp='2026-02-28T09:00:00.123Z'/><message xmlns='jabber:client' from='bob@example.org/phone' "
                       "to='alice@example.org' type='chat' id='old" + id + "'><body>Yesterday's message</body>"
                       "</message></forwarded></result></message>";
        }
        out += '\n';
    }
    return out;
}

// Leaves the stream element open, as on a live connection: the stanzas arrive as its children and
// their unprefixed names resolve to jabber:client. Without it the second stanza would be a second
// top-level element, which is a parse error.
constexpr std::string_view kHeader =
    "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
    "xmlns:stream='http://etherx.jabber.org/streams' id='b' from='example.org' version='1.0'>";
constexpr int kStanzas = 2000;
// Pieces ignore stanza borders, so a stanza cut by one is finished with the next and the parser
// has to carry its state across calls.
constexpr std::size_t kPiece = 16384;

const std::string& input() {
    // Built on the first call and shared after that. The benchmarks call input() before their
    // timed loop, so building the text is not measured.
    static const std::string s = mix(kStanzas);
    return s;
}

// One pass of expat alone, with empty handlers, in the same pieces.
void expatOnce(const std::string& in) {
    // Namespace processing is on, with a line feed between URI and local name, so the floor
    // includes resolving prefixes. Creating and freeing the parser is inside the measured time, as
    // construction is in readOnce.
    XML_Parser p = XML_ParserCreateNS("UTF-8", '\n');
    XML_SetElementHandler(p, [](void*, const XML_Char*, const XML_Char**) {}, [](void*, const XML_Char*) {});
    XML_SetCharacterDataHandler(p, [](void*, const XML_Char*, int) {});
    // XML_FALSE throughout: the stream element is never closed, and a final call would report an
    // unfinished document.
    XML_Parse(p, kHeader.data(), static_cast<int>(kHeader.size()), XML_FALSE);
    for (std::size_t off = 0; off < in.size(); off += kPiece) {
        const std::size_t n = std::min(kPiece, in.size() - off);
        XML_Parse(p, in.data() + off, static_cast<int>(n), XML_FALSE);
    }
    XML_ParserFree(p);
}

void ExpatAlone(benchmark::State& state) {
    const std::string& in = input();
    for (auto _ : state) expatOnce(in);
    state.SetItemsProcessed(state.iterations() * kStanzas);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
    // kIsRate divides the total by the elapsed time: 50 iterations make 100000 stanzas, and over 2
    // s that shows as 50000.
    state.counters["stanzas/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kStanzas,
                                                     benchmark::Counter::kIsRate);
}

// One pass of our reader over the input; the records decoded.
std::size_t readOnce(const std::string& in, bool decode, benchmark::State& state) {
    using namespace xmpp;
    // Counts decoded records only, so it stays 0 when decode is false.
    std::size_t records = 0;
    XmlStreamParser parser;
    (void)parser.feed(kHeader);
    for (std::size_t off = 0; off < in.size(); off += kPiece) {
        if (!parser.feed(std::string_view(in).substr(off, kPiece))) state.SkipWithError("parse failed");
        // Taking out the finished events after each piece keeps them from piling up over the whole
        // input.
        while (auto ev = parser.pop()) {
            // Events other than whole elements, and all elements in the parse-only run, are popped
            // and dropped.
            if (ev->kind != XmlStreamEvent::Kind::element || !decode) continue;
            const XmlDocument& doc = ev->element;
            const std::string& local = doc.root.name.local;
            if (local == "message") {
                Chat c = decodeChat(doc, parser.streamScope());
                // Keeps the compiler from dropping a decode whose result nobody reads.
                benchmark::DoNotOptimize(c);
            } else if (local == "presence") {
                Presence p = decodePresence(doc.root);
                benchmark::DoNotOptimize(p);
            } else {
                IQ iq = decodeIQ(doc, parser.streamScope());
                benchmark::DoNotOptimize(iq);
            }
            ++records;
        }
    }
    return records;
}

// Each iteration reads the input with expat and then with ours, timing each: the two rates
// and their ratio are from the same iterations.
void paired(benchmark::State& state, bool decode) {
    using Clock = std::chrono::steady_clock;
    const std::string& in = input();
    std::size_t records = 0;
    // Separate sums are needed because the library's timer covers both halves: the milliseconds it
    // prints per iteration are expat and ours together.
    Clock::duration expat{}, ours{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        expatOnce(in);
        const auto t1 = Clock::now();
        records += readOnce(in, decode, state);
        const auto t2 = Clock::now();
        expat += t1 - t0;
        ours += t2 - t1;
    }
    const double n = static_cast<double>(state.iterations()) * kStanzas;
    const double expatRate = n / std::chrono::duration<double>(expat).count();
    const double ourRate = n / std::chrono::duration<double>(ours).count();
    // With 10 ms for expat and 40 ms for ours per iteration the rates are 200000 and 50000,
    // ours_us/stanza is 20 and vs_expat 0.25. These are finished rates, so the counters carry no
    // kIsRate.
    state.counters["expat_stanzas/s"] = expatRate;
    state.counters["ours_stanzas/s"] = ourRate;
    state.counters["ours_us/stanza"] = 1e6 / ourRate;
    state.counters["vs_expat"] = ourRate / expatRate;
    benchmark::DoNotOptimize(records);
}

// The gap between ours_us/stanza here and in StreamParseAndDecode is the cost of turning elements
// into records.
void StreamParseOnly(benchmark::State& state) { paired(state, false); }
void StreamParseAndDecode(benchmark::State& state) { paired(state, true); }

BENCHMARK(ExpatAlone)->Unit(benchmark::kMillisecond);
BENCHMARK(StreamParseOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(StreamParseAndDecode)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velkin
