// Clicked-value lookups: which values are looked up at all, in which form the outside
// information service is asked about them, the service that answers (`LookupService`, held by
// the App: `App::lookupService`; the public services of links/public_lookups.h unless a test
// gives another) and the App's cache of answers.
#pragma once
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "links/link_preview.h"
#include "platform/clock.h"
#include "platform/result.h"

namespace velkin {

// A checked value: its kind ("ip", "prefix", "asn", "cve", "rfc", "mac") and what the
// service of that kind is asked about (the canonical address or network, the AS or RFC
// digits, the upper-case CVE identifier, the MAC address as typed).
struct LookupTarget {
    std::string Kind;
    std::string Query;
};

// Trims the value and checks it for its kind. Private addresses and networks are never sent
// anywhere: "only public addresses are looked up", "only public prefixes are looked up";
// otherwise "not an AS number", "not a CVE identifier", "not an RFC number", "not a MAC
// address", "unknown kind of value".
[[nodiscard]] Result<LookupTarget> lookupTarget(std::string_view kind, std::string_view value);

// The information services behind the lookups. Called on a request's thread with no lock held.
class LookupService {
public:
    virtual ~LookupService() = default;
    // The card the service of the target's kind gives, fetched with the link settings' proxy.
    [[nodiscard]] virtual Result<LinkPreview> look(const LookupTarget& target, std::string_view proxy) = 0;
};

// No information service is set up: a checked value gets no card but the refusal "looking that
// up isn't available yet", and the page drops the lookup box on it as on any failed lookup.
class NoLookups final : public LookupService {
public:
    Result<LinkPreview> look(const LookupTarget&, std::string_view) override {
        return fail("looking that up isn't available yet");
    }
};

// The answers of an App's lookups, by kind "|" the trimmed value lowered: a card or a failure's
// text, good for 24 hours; the whole map goes when it holds more than 1,000 entries as a new
// one is stored. The mutex is held only to read or write the map.
struct LookupCache {
    struct Entry {
        std::optional<LinkPreview> card;
        std::string error;
        Clock::Monotonic stored;
    };
    static constexpr std::chrono::hours life{24};
    static constexpr std::size_t maxEntries = 1000;
    std::mutex mu;
    std::unordered_map<std::string, Entry> entries;
};

}  // namespace velkin
