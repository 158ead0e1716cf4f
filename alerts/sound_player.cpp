#include "alerts/sound_player.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

#include <canberra.h>
#include <fmt/format.h>

#include "platform/log.h"

namespace velkin {

std::optional<double> soundGainDecibels(std::int64_t volume) {
    const std::int64_t level = std::clamp<std::int64_t>(volume, 0, 100);
    if (level == 0) return std::nullopt;
    // The sound server's volume scale is cubic: its double volume is 60·log10(2) dB.
    return 60.0 * std::log10(double(level) / 50.0);
}

namespace {

struct Request {
    std::filesystem::path file;
    std::string themeName;
    double gain = 0;
    std::function<void()> ended;
};

class ThemeSoundPlayer final : public SoundPlayer {
public:
    ThemeSoundPlayer() {
        thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }
    ~ThemeSoundPlayer() override {
        thread_.request_stop();
        {
            std::lock_guard lock(mu_);
        }
        wake_.notify_all();
        thread_.join();
    }

    void Play(const std::filesystem::path& file, const std::string& themeName, std::int64_t volume,
              std::function<void()> ended) override {
        const auto gain = soundGainDecibels(volume);
        if (!gain) {
            ended();
            return;
        }
        {
            std::lock_guard lock(mu_);
            queue_.push_back(Request{file, themeName, *gain, std::move(ended)});
        }
        wake_.notify_one();
    }

    void Prewarm() override {
        {
            std::lock_guard lock(mu_);
            connectAsked_ = true;
        }
        wake_.notify_one();
    }

private:
    // Called by libcanberra (from its sound server thread) when a sound is over.
    static void finished(ca_context*, std::uint32_t id, int, void* data) {
        auto* self = static_cast<ThemeSoundPlayer*>(data);
        std::function<void()> ended;
        {
            std::lock_guard lock(self->mu_);
            auto found = self->playing_.find(id);
            if (found == self->playing_.end()) return;
            ended = std::move(found->second);
            self->playing_.erase(found);
        }
        ended();
    }

    // Connects on first use; a server that is not there is asked again at a later sound.
    ca_context* context() {
        if (context_) return context_;
        ca_context* made = nullptr;
        if (ca_context_create(&made) != CA_SUCCESS) return nullptr;
        ca_context_change_props(made, CA_PROP_APPLICATION_NAME, "Velkin", CA_PROP_APPLICATION_ID, "velkin", nullptr);
        if (const int opened = ca_context_open(made); opened != CA_SUCCESS) {
            if (!toldNoServer_) logf("sounds: alert sounds are not played: {}", ca_strerror(opened));
            toldNoServer_ = true;
            ca_context_destroy(made);
            return nullptr;
        }
        context_ = made;
        return context_;
    }

    void play(Request& r) {
        ca_context* c = context();
        ca_proplist* props = nullptr;
        if (c == nullptr || ca_proplist_create(&props) != CA_SUCCESS) {
            r.ended();
            return;
        }
        ca_proplist_sets(props, CA_PROP_EVENT_ID, r.themeName.c_str());
        ca_proplist_sets(props, CA_PROP_MEDIA_FILENAME, r.file.c_str());
        ca_proplist_sets(props, CA_PROP_MEDIA_ROLE, "event");
        // Kept in the sound server once heard (a handful of short sounds at most), so a sound
        // heard again is not read and decoded again: a play from the cache costs a fraction of
        // a millisecond, a decoded one several.
        ca_proplist_sets(props, CA_PROP_CANBERRA_CACHE_CONTROL, "permanent");
        ca_proplist_sets(props, CA_PROP_CANBERRA_VOLUME, fmt::format("{:.2f}", r.gain).c_str());
        std::uint32_t id = 0;
        {
            std::lock_guard lock(mu_);
            id = ++lastId_;
            playing_.emplace(id, std::move(r.ended));
        }
        const int started = ca_context_play_full(c, id, props, &ThemeSoundPlayer::finished, this);
        ca_proplist_destroy(props);
        if (started != CA_SUCCESS) {
            std::function<void()> ended;
            {
                std::lock_guard lock(mu_);
                if (auto found = playing_.find(id); found != playing_.end()) {
                    ended = std::move(found->second);
                    playing_.erase(found);
                }
            }
            if (ended) ended();
            // A lost server connection is made again at the next sound.
            if (started == CA_ERROR_DISCONNECTED || started == CA_ERROR_STATE) {
                ca_context_destroy(context_);
                context_ = nullptr;
            }
        }
    }

    void run(std::stop_token stop) {
        std::unique_lock lock(mu_);
        for (;;) {
            wake_.wait(lock, [&] { return stop.stop_requested() || !queue_.empty() || connectAsked_; });
            if (stop.stop_requested()) break;
            if (connectAsked_) {
                connectAsked_ = false;
                lock.unlock();
                (void)context();
                lock.lock();
                continue;
            }
            Request r = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            play(r);
            lock.lock();
        }
        lock.unlock();
        // Sounds still playing are cut short; their ends are told here, once.
        if (context_) ca_context_destroy(context_);
        std::map<std::uint32_t, std::function<void()>> left;
        std::deque<Request> waiting;
        {
            std::lock_guard guard(mu_);
            left.swap(playing_);
            waiting.swap(queue_);
        }
        for (auto& [id, ended] : left) ended();
        for (auto& r : waiting) r.ended();
    }

    std::mutex mu_;  // a leaf: never held while calling into libcanberra or an `ended`
    std::condition_variable wake_;
    std::deque<Request> queue_;
    std::map<std::uint32_t, std::function<void()>> playing_;
    std::uint32_t lastId_ = 0;
    bool connectAsked_ = false;
    // The rest belongs to the sound thread.
    ca_context* context_ = nullptr;
    bool toldNoServer_ = false;
    std::jthread thread_;
};

}  // namespace

std::unique_ptr<SoundPlayer> newThemeSoundPlayer() { return std::make_unique<ThemeSoundPlayer>(); }

}  // namespace velkin
