/*
 * Keeps a repeated request from sending the same image twice, by recording the intent as pending
 * before the send and its outcome afterwards.
 */
#include "core/app.h"
#include "platform/id.h"

namespace velkin {

Result<void> App::sendImageOnce(std::string_view intent, std::string_view fingerprint,
                                const std::function<Result<void>()>& send) {
    if (!isUUIDText(intent)) return fail("Image send intent missing");
    {
        std::lock_guard lock(mu_);
        auto found = imageSends_.find(intent);
        if (found != imageSends_.end()) {
            const ImageSendAttempt attempt = found->second;
            if (attempt.fingerprint != fingerprint) return fail("Image send intent was already used for another message");
            if (attempt.state == SendState::sent) return {};
            return fail("That send is pending or uncertain. Check the conversation before sending again.");
        }
        // Refuses instead of dropping old entries, since a forgotten intent could be sent again.
        if (imageSends_.size() >= maxImageSends) return fail("Too many image send attempts in this session");
        imageSends_.emplace(std::string(intent), ImageSendAttempt{std::string(fingerprint), SendState::pending});
    }
    // Runs without the lock; the pending entry already turns repeats away.
    Result<void> sent = send();
    std::lock_guard lock(mu_);
    // A failed send may still have gone out, so its intent stays blocked.
    imageSends_[std::string(intent)].state = sent ? SendState::sent : SendState::uncertain;
    return sent;
}

}  // namespace velkin
