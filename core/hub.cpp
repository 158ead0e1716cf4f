#include "core/hub.h"

#include <algorithm>
#include <map>
#include <span>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/log.h"

namespace velkin {

struct Hub::State {
    using Streams = std::vector<std::shared_ptr<ResponseStream>>;
    static constexpr std::size_t heldAtMost = 64;

    mutable std::mutex mu;
    Streams subs;
    // The streams that a named page opened, by stream, until each one ends.
    std::map<const ResponseStream*, std::string> pages;
    std::thread::id holder;         // the thread whose frames wait in `held`, or none
    std::vector<std::string> held;  // in the order published

    // offer() queues without waiting and refuses when the stream's queue is full (or the
    // stream has ended, and its end callback removes it).
    void offerLocked(std::span<const std::string> frames, Streams& behind) {
        if (frames.empty()) return;
        std::erase_if(subs, [&](const std::shared_ptr<ResponseStream>& stream) {
            if (stream->offer(frames) || stream->ended()) return false;
            behind.push_back(stream);
            return true;
        });
    }
    void offerHeldLocked(Streams& behind) {
        offerLocked(held, behind);
        held.clear();
    }

    void publish(std::string bytes) {
        Streams behind;
        {
            std::lock_guard lock(mu);
            if (holder == std::this_thread::get_id()) {
                held.push_back(std::move(bytes));
                if (held.size() >= heldAtMost) offerHeldLocked(behind);
            } else {
                offerHeldLocked(behind);  // published before this one
                offerLocked(std::span(&bytes, 1), behind);
            }
        }
        closeBehind(behind);
    }

    void release() {
        Streams behind;
        {
            std::lock_guard lock(mu);
            if (holder != std::this_thread::get_id()) return;
            holder = {};
            offerHeldLocked(behind);
        }
        closeBehind(behind);
    }

    // A reader a whole queue behind would miss an event and go on with a view that is no
    // longer whole: its stream ends instead, after what is queued, and the page's event
    // source comes back for a fresh snapshot.
    static void closeBehind(const Streams& behind) {
        for (const auto& stream : behind) {
            logLine(fmt::format("events: a reader fell {} events behind; its stream is ended so that it reconnects",
                                streamQueue));
            stream->close();
        }
    }

    void remove(const ResponseStream* stream) {
        std::lock_guard lock(mu);
        std::erase_if(subs, [&](const auto& s) { return s.get() == stream; });
        pages.erase(stream);
    }
};

Hub::Hub() : state_(std::make_shared<State>()) {}

Hub::~Hub() = default;

std::string Hub::wrapFrame(std::string_view eventJson) {
    std::string out;
    out.reserve(eventJson.size() + 8);
    out.append("data: ").append(eventJson).append("\n\n");
    return out;
}

std::string Hub::frameJSON(std::string_view name, std::string_view payloadJson) {
    JsonWriter w;
    w.object([&] {
        w.key("data");
        w.raw(payloadJson);
        w.member("type", name);
    });
    return wrapFrame(w.text());
}

void Hub::PublishJSON(std::string_view name, std::string_view payloadJson) {
    publishFrame(frameJSON(name, payloadJson));
}

PublishFunc Hub::publisher() {
    std::weak_ptr<State> weak = state_;
    return [weak](std::string_view name, std::string payloadJson) {
        // The function may be kept by code that outlives the App; then it publishes nothing.
        if (auto state = weak.lock()) state->publish(frameJSON(name, payloadJson));
    };
}

void Hub::publishFrame(std::string bytes) { state_->publish(std::move(bytes)); }

void Hub::holdOwn() {
    std::lock_guard lock(state_->mu);
    if (state_->holder == std::thread::id()) state_->holder = std::this_thread::get_id();
}

void Hub::releaseOwn() { state_->release(); }

HttpResponse Hub::ServeSSE(HttpRequest& request, const SnapshotWriter& snapshot,
                           std::shared_ptr<ResponseStream>* streamOut, std::string_view page) {
    std::shared_ptr<ResponseStream> stream = request.openStream(streamQueue);
    // The server's bound on open streams is reached; a stream already opened for the request
    // is a fault of the caller.
    if (!stream && !request.streamOpened()) return HttpResponse::error(503, "too many open streams");
    if (!stream) return HttpResponse::error(500, "streaming unsupported");

    // Subscribed before the snapshot is made, so nothing published meanwhile is lost: those
    // frames wait in the stream's queue, and the server sends the answer's body (the snapshot
    // frame) before anything queued.
    {
        State::Streams behind;
        State::Streams oldest;
        {
            std::lock_guard lock(state_->mu);
            // Frames held back were published before this stream's snapshot is made.
            state_->offerHeldLocked(behind);
            state_->subs.push_back(stream);
            if (!page.empty()) state_->pages.emplace(stream.get(), std::string(page));
            // However many sessions and pages one user has, the App's streams stay few: the
            // oldest go first (their pages come back for a fresh snapshot).
            while (state_->subs.size() > streamsAtMost) {
                state_->pages.erase(state_->subs.front().get());
                oldest.push_back(std::move(state_->subs.front()));
                state_->subs.erase(state_->subs.begin());
            }
        }
        State::closeBehind(behind);
        for (const auto& old : oldest) old->close();
    }
    std::weak_ptr<State> weak = state_;
    const ResponseStream* key = stream.get();
    stream->onEnd([weak, key] {
        if (auto state = weak.lock()) state->remove(key);
    });
    if (streamOut) *streamOut = stream;

    HttpResponse head;
    head.status = 200;
    head.headers.set("Content-Type", "text/event-stream");
    head.headers.set("Cache-Control", "no-cache");
    JsonWriter w;
    w.object([&] {
        w.key("data");
        snapshot(w);
        w.member("type", "snapshot");
    });
    head.body = wrapFrame(w.text());
    return head;
}

std::size_t Hub::Count() const {
    std::lock_guard lock(state_->mu);
    return state_->subs.size();
}

bool Hub::PageOpen(std::string_view page) const {
    std::lock_guard lock(state_->mu);
    return std::ranges::any_of(state_->pages, [&](const auto& entry) { return entry.second == page; });
}

}  // namespace velkin
