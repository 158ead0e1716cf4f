// The canonical JSON writer on a message-sized record, next to Boost.JSON's serializer on the
// same data (which applies none of our escaping rules): the ratio is the price of the rules.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include "platform/json.h"

namespace velkin {
namespace {

// Both benchmarks use these defaults, and each lists the members by hand, so a field added here
// must go into toJson and BoostSerialize alike.
struct Msg {
    std::string id = "1772356830123-abc", from = "Alice <alice@example.org>", fromJid = "alice@example.org/phone";
    std::string body = "Hello there, are we still on for lunch at 12:30? I booked the usual place & table.";
    Time ts = Time::date(2026, 3, 1, 10, 20, 30, 123456789, 3600);
    bool out = false, history = true;
    std::string uid = "3f2a9c04b1d7e865", mid = "m-42", oid = "o-42";
    // Must stay set: BoostSerialize dereferences the optional without checking it.
    std::optional<std::vector<std::string>> reactions = std::vector<std::string>{"\xF0\x9F\x91\x8D", "\xE2\x9D\xA4"};
    std::map<std::string, int> counts{{"read", 2}, {"delivered", 3}};
};

void toJson(JsonWriter& w, const Msg& m) {
    w.object([&] {
        w.member("id", m.id);
        w.member("from", m.from);
        w.member("fromJid", m.fromJid);
        w.member("body", m.body);
        w.member("ts", m.ts);
        w.member("out", m.out);
        // Omit::whenEmpty drops nothing with these defaults (history is true, mid and oid are
        // non-empty), so both writers emit the same twelve members.
        w.member("history", m.history, Omit::whenEmpty);
        w.member("uid", m.uid);
        w.member("mid", m.mid, Omit::whenEmpty);
        w.member("oid", m.oid, Omit::whenEmpty);
        w.member("reactions", m.reactions);
        w.member("counts", m.counts);
    });
}

void CanonicalWriter(benchmark::State& state) {
    // Built before the loop, so filling the record is not timed.
    Msg m;
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = toJsonText(m);
        bytes += text.size();
        // Keeps the optimizer from discarding text, whose contents are otherwise unused.
        benchmark::DoNotOptimize(text);
    }
    // Wants the total over all iterations, hence the running sum; the library divides it by time
    // to get a rate.
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(CanonicalWriter);

void BoostSerialize(benchmark::State& state) {
    Msg m;
    std::size_t bytes = 0;
    for (auto _ : state) {
        // The tree is rebuilt every round, so the time covers copying strings into it as well as
        // serializing.
        boost::json::object o;
        o["id"] = m.id;
        o["from"] = m.from;
        o["fromJid"] = m.fromJid;
        o["body"] = m.body;
        // Boost.JSON has no time type, so formatting the timestamp is part of the timed work.
        o["ts"] = m.ts.rfc3339Nano();
        o["out"] = m.out;
        o["history"] = m.history;
        o["uid"] = m.uid;
        o["mid"] = m.mid;
        o["oid"] = m.oid;
        boost::json::array reactions;
        for (const auto& r : *m.reactions) reactions.emplace_back(r);
        o["reactions"] = std::move(reactions);
        boost::json::object counts;
        for (const auto& [k, v] : m.counts) counts[k] = v;
        o["counts"] = std::move(counts);
        std::string text = boost::json::serialize(o);
        bytes += text.size();
        benchmark::DoNotOptimize(text);
    }
    // Escaping can change the output length, so compare time per iteration rather than bytes per
    // second.
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BoostSerialize);

}  // namespace
}  // namespace velkin
