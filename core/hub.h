// The live event hub of one App: every part of the engine publishes named events here, and
// each open event stream (GET /api/events) gets them as server-sent events after a first
// "snapshot" frame that carries the whole state the page draws itself from.
//
// Wire form: each event is the JSON object {"data": payload, "type": name} (members sorted, so
// "data" comes first), encoded once per event, and every stream receives the same bytes as
// one frame "data: " + JSON + "\n\n". No ids, event names, retry fields or keep-alive lines.
//
// Publishing never waits for a reader: each stream has a queue of 256 frames, and a stream
// whose queue is full when an event comes is ended (once what is queued is written, with one
// log line) rather than left to miss events: the page's event source reconnects and gets a
// fresh snapshot. The hub's lock is a leaf, so publishing is allowed under any other lock of
// the engine. No thread is held per stream: the queue is the
// HTTP layer's ResponseStream, which the server drains as the socket allows.
//
// One thread at a time may hold its frames back (holdOwn) while it handles a run of work that
// came in together, an account's session with the stanzas it read at once: they are offered
// together at releaseOwn, so the server writes them in one go, and before anything published
// by another thread and before a new stream subscribes, so every stream still gets every
// frame in the order it was published.
#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/http/http.h"
#include "platform/json.h"

namespace velkin {

// How code that must not know the App (the updater) receives the hub: the event
// name and the payload as a finished JSON text.
using PublishFunc = std::function<void(std::string_view name, std::string payloadJson)>;

class Hub {
public:
    static constexpr std::size_t streamQueue = 256;
    // Open streams at most: one more ends the oldest.
    static constexpr std::size_t streamsAtMost = 16;

    Hub();
    ~Hub();
    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;

    // Offers the event to every open stream. The payload is any value the JSON writer takes,
    // or a callable that writes it: hub.Publish("x", [&](JsonWriter& w) { ... }).
    template <class Payload>
    void Publish(std::string_view name, const Payload& payload) {
        publishFrame(frame(name, payload));
    }
    // The payload given as a finished JSON text (written as is, compacted).
    void PublishJSON(std::string_view name, std::string_view payloadJson);
    PublishFunc publisher();

    // Serves one event stream on the request: subscribes, then writes the snapshot payload
    // (one JSON value) and answers with it as the first frame; every later event follows
    // as it is published. Events published while the snapshot is being made are queued and
    // come right after it (they may show in both). The subscription ends when the stream does
    // (the client went away, the server stopped, or whoever holds `stream` closed it). A
    // request whose answer cannot stream gets 500 "streaming unsupported", one refused by the
    // server's bound on open streams 503 "too many open streams". A stream beyond
    // streamsAtMost ends the oldest.
    // `stream`, when given, receives the open stream so that the caller can end it early (a
    // server-mode session that ends). `page`, when not empty, is the name the page that opened
    // the stream goes by (PageOpen).
    using SnapshotWriter = std::function<void(JsonWriter&)>;
    HttpResponse ServeSSE(HttpRequest& request, const SnapshotWriter& snapshot,
                          std::shared_ptr<ResponseStream>* stream = nullptr, std::string_view page = {});

    // The number of open streams.
    std::size_t Count() const;
    // Whether a stream that the page named so opened is open now.
    bool PageOpen(std::string_view page) const;

    // From now on the frames this thread publishes wait until releaseOwn (or until 64 wait, or
    // another thread publishes, or a stream subscribes), unless another thread holds its own
    // already; then nothing changes.
    void holdOwn();
    // Offers what this thread held and holds no more; nothing when it holds nothing.
    void releaseOwn();

    // The frame bytes for one event: "data: {"data":…,"type":name}\n\n".
    template <class Payload>
    static std::string frame(std::string_view name, const Payload& payload) {
        JsonWriter w;
        w.object([&] {
            w.key("data");
            if constexpr (std::is_invocable_v<const Payload&, JsonWriter&>) {
                payload(w);
            } else {
                w.value(payload);
            }
            w.member("type", name);
        });
        return wrapFrame(w.text());
    }
    static std::string frameJSON(std::string_view name, std::string_view payloadJson);

private:
    struct State;
    static std::string wrapFrame(std::string_view eventJson);
    void publishFrame(std::string bytes);

    // Shared with the end callbacks of the streams, which may run after the hub is gone.
    std::shared_ptr<State> state_;
};

}  // namespace velkin
