// One account's OpenPGP state as kept in openpgp/ACCOUNT.json: the own key pair (its secret
// key, Base64) made once and never replaced, the trust decided for each contact key, and
// whether the own key has been published. Sealed like the OMEMO files (e2e/state_file.h),
// under the account's "openpgp:" key.
//
// Trust is decided on first use: a contact's key is accepted the first time it is met, unless
// another key of the same contact was verified by the user. A key that changes is a key with
// another fingerprint, so it gets a record of its own.
#pragma once
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/secrets.h"
#include "e2e/omemo_state.h"
#include "e2e/ox/ox.h"
#include "e2e/state_file.h"
#include "platform/clock.h"
#include "platform/result.h"

namespace velkin::e2e {

inline constexpr std::string_view errPgpSealedWithoutKey =
    "the OpenPGP key for this account is sealed with a key that is no longer in the keychain";
inline constexpr std::string_view errPgpDamaged = "the OpenPGP file is damaged";

struct PgpFile {
    std::string Secret{};                       // "secret": the own secret key, standard Base64
    std::map<std::string, DeviceTrust> Trust;   // "trust": "jid/FINGERPRINT"
    bool Own = false;                           // "own": the own key has been published
};
void toJson(JsonWriter& w, const PgpFile& f);
[[nodiscard]] Result<void> fromJson(const JsonObjectReader& in, PgpFile& f);

// The name a key goes by in the trust map: the bare JID in lower case, a slash, and the
// fingerprint in upper case without blanks.
std::string pgpTrustKey(std::string_view bareJID, std::string_view fingerprint);

class OpenPgpState {
public:
    // Opens openpgp/ACCOUNT.json in the data folder. Without a file and with CreateState::yes,
    // a new key pair for ownBare that is written at once: a key that was never saved is never
    // used or published, so a failed write fails the open. A sealing key is made only then,
    // and only when the keychain keeps it; a sealed file whose key is gone fails and leaves
    // the keychain alone.
    [[nodiscard]] static Result<std::shared_ptr<OpenPgpState>> open(const fs::path& dataDir,
                                                                    std::string_view accountID,
                                                                    std::string_view ownBare, Secrets& secrets,
                                                                    Clock& clock, CreateState create);
    OpenPgpState(const OpenPgpState&) = delete;
    OpenPgpState& operator=(const OpenPgpState&) = delete;

    [[nodiscard]] std::unique_lock<std::mutex> lock() { return std::unique_lock(mu_); }
    PgpFile& file() { return file_; }        // [lock]
    const ox::Key& own() const { return own_; }  // never changes after the open
    const std::string& fingerprint() const { return own_.fingerprint(); }
    // Writes the whole state; the lock held.
    [[nodiscard]] Result<void> save();
    bool sealed() const { return key_.has_value(); }
    const fs::path& path() const { return path_; }

    // The first-use decision for a contact's key; takes the lock itself.
    TrustDecision trustKey(std::string_view bareJID, std::string_view fingerprint);
    // The stored level of a key, empty without a record; takes the lock itself.
    std::string levelOf(std::string_view bareJID, std::string_view fingerprint);
    // The user's decision: "that key has not been seen yet" for a key with no record.
    [[nodiscard]] Result<void> setLevel(std::string_view bareJID, std::string_view fingerprint,
                                        std::string_view level);

private:
    OpenPgpState(fs::path path, SealingKey key, Clock& clock, PgpFile file, ox::Key own)
        : path_(std::move(path)), key_(key), clock_(clock), own_(std::move(own)), file_(std::move(file)) {}

    const fs::path path_;
    const SealingKey key_;
    Clock& clock_;
    const ox::Key own_;
    std::mutex mu_;
    PgpFile file_;         // [mu]
    std::string scratch_;  // [mu] the sealed bytes, kept between saves
};

}  // namespace velkin::e2e
