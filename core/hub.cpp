#include "core/hub.h"

#include <utility>

#include <fmt/format.h>

#include "platform/log.h"

namespace velkin {

struct Hub::State {
    mutable std::mutex mu;
    std::vector<std::shared_ptr<ResponseStream>> subs;

    void publish(const std::string& bytes) {
        std::vector<std::shared_ptr<ResponseStream>> behind;
        {
            std::lock_guard lock(mu);
            // offer() queues without waiting and refuses when the stream's queue is full (or
            // the stream has ended, and its end callback removes it).
            std::erase_if(subs, [&](const std::shared_ptr<ResponseStream>& stream) {
                if (stream->offer(bytes) || stream->ended()) return false;
                behind.push_back(stream);
                return true;
            });
        }
        // A reader a whole queue behind would miss this event and go on with a view that is
        // no longer whole: its stream ends instead, after what is queued, and the page's event
        // source comes back for a fresh snapshot.
        for (const auto& stream : behind) {
            logLine(fmt::format("events: a reader fell {} events behind; its stream is ended so that it reconnects",
                                streamQueue));
            stream->close();
        }
    }

    void remove(const ResponseStream* stream) {
        std::lock_guard lock(mu);
        std::erase_if(subs, [&](const auto& s) { return s.get() == stream; });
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

void Hub::publishFrame(const std::string& bytes) { state_->publish(bytes); }

HttpResponse Hub::ServeSSE(HttpRequest& request, const SnapshotWriter& snapshot,
                           std::shared_ptr<ResponseStream>* streamOut) {
    std::shared_ptr<ResponseStream> stream = request.openStream(streamQueue);
    if (!stream) return HttpResponse::error(500, "streaming unsupported");

    // Subscribed before the snapshot is made, so nothing published meanwhile is lost: those
    // frames wait in the stream's queue, and the server sends the answer's body (the snapshot
    // frame) before anything queued.
    {
        std::lock_guard lock(state_->mu);
        state_->subs.push_back(stream);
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

}  // namespace velkin
