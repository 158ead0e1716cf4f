// One account's state for the original OMEMO as kept in omemo1/ACCOUNT.json: this device's
// legacy keys, a session per remote device, the trust decided for each remote device and the
// replay cache of decrypted texts. The twin of e2e/omemo_state.h, with the same trust rule and
// records; the file is sealed under the key it shares with the OMEMO 2 file ("omemo:" and the
// account id), behind a magic of its own.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/secrets.h"
#include "e2e/omemo1/account.h"
#include "e2e/omemo1/session.h"
#include "e2e/omemo_state.h"
#include "e2e/state_file.h"
#include "platform/clock.h"
#include "platform/result.h"

namespace velkin::e2e {

using Omemo1File = OmemoFileOf<omemo1::Account, omemo1::Session>;

class Omemo1State {
public:
    // Opens omemo1/ACCOUNT.json in the data folder; without a file and with CreateState::yes, a
    // new device (not written until the first save). A missing sealing key is made (the one
    // the OMEMO 2 file shares) unless a sealed file of either OMEMO scheme needs the old one:
    // then the open fails and the keychain is left as it is.
    [[nodiscard]] static Result<std::shared_ptr<Omemo1State>> open(const fs::path& dataDir, std::string_view accountID,
                                                                   Secrets& secrets, Clock& clock, CreateState create);
    Omemo1State(const Omemo1State&) = delete;
    Omemo1State& operator=(const Omemo1State&) = delete;

    [[nodiscard]] std::unique_lock<std::mutex> lock() { return std::unique_lock(mu_); }
    Omemo1File& file() { return file_; }                   // [lock]
    omemo1::Account& account() { return *file_.Account; }  // [lock]
    // Writes the whole state; the lock held. Past 4000 cached texts the oldest go, down to 4000.
    [[nodiscard]] Result<void> save();
    bool sealed() const { return key_.has_value(); }
    // Whether this device is on disk: read from the file, or saved since it was made. Until
    // then its ids and keys are not this account's for good (a restart would make others).
    bool saved() const { return saved_; }  // [lock]
    const fs::path& path() const { return path_; }

    // The first-use decision for a remote device with this identity key (X25519); takes the
    // lock itself.
    TrustDecision trustDevice(std::string_view bareJID, std::uint32_t deviceID, crypto::ByteView identityKey);
    // The user's decision: "that device has not been seen yet" for a device with no record.
    [[nodiscard]] Result<void> setLevel(std::string_view bareJID, std::uint32_t deviceID, std::string_view level);

    static constexpr std::size_t seenAbove = 4000;

private:
    Omemo1State(fs::path path, SealingKey key, Clock& clock, Omemo1File file)
        : path_(std::move(path)), key_(key), clock_(clock), file_(std::move(file)) {}

    const fs::path path_;
    const SealingKey key_;
    Clock& clock_;
    std::mutex mu_;
    Omemo1File file_;  // [mu]
    bool saved_ = false;  // [mu]
    std::string text_, sealed_;  // [mu] kept between saves, as in OmemoState
};

}  // namespace velkin::e2e
