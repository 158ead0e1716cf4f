// The away digest's hooks in the App. A digest is built from the AI summaries and the
// assistant's message reading; with neither in this build, the return detector and the start
// task have nothing to build, and do nothing.
#include "ai/digest.h"

#include "core/app.h"

namespace velkin {

void toJson(JsonWriter& w, const DigestItem& item) {
    w.object([&] {
        w.member("progress", item.Progress, Omit::whenEmpty);
        w.member("account", item.Account);
        w.member("jid", item.JID);
        w.member("name", item.Name);
        w.member("kind", item.Kind);
        w.member("count", item.Count);
        w.member("mentions", item.Mentions);
        w.member("auto", item.Auto);
        w.member("senders", item.Senders);
        w.member("first", item.First);
        w.member("last", item.Last);
        w.member("summary", item.Summary);
        w.member("pending", item.Pending);
    });
}

void toJson(JsonWriter& w, const Digest& digest) {
    w.object([&] {
        w.member("id", digest.ID);
        w.member("until", digest.Until);
        w.member("since", digest.Since);
        w.member("built", digest.Built);
        w.member("items", digest.Items);
        w.member("note", digest.Note);
    });
}

void App::checkReturn(const Time& /*now*/, std::chrono::nanoseconds /*idle*/, std::string_view /*show*/) {}

void App::runDigest() {}

}  // namespace velkin
