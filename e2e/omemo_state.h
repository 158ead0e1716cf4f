// One account's OMEMO 2 state as kept in omemo/ACCOUNT.json: this device's keys, a ratchet
// session per remote device, the trust decided for each remote device, and the replay cache
// of decrypted texts (so a message that comes twice, live and from the archive, reads the
// same without touching its session). Every change is written at once by whoever made it.
//
// Trust is decided on first use: a device is accepted the first time its identity key is
// met, unless another device of the same contact was verified by the user; a device whose
// identity key changes is refused from then on until the user says otherwise.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/secrets.h"
#include "e2e/crypto/json_fields.h"
#include "e2e/omemo2/account.h"
#include "e2e/omemo2/session.h"
#include "e2e/state_file.h"
#include "platform/clock.h"
#include "platform/json.h"
#include "platform/json_read.h"
#include "platform/result.h"
#include "platform/time.h"

namespace velkin::e2e {

inline constexpr std::string_view levelAuto = "auto";
inline constexpr std::string_view levelVerified = "verified";
inline constexpr std::string_view levelUntrusted = "untrusted";

inline constexpr std::string_view errOmemoSealedWithoutKey =
    "the OMEMO keys for this account are sealed with a key that is no longer in the keychain";
inline constexpr std::string_view errNoOmemoKeys = "no OMEMO keys";

// The trust decided for one remote device (or OpenPGP key).
struct DeviceTrust {
    std::string FP{};     // "fp": the fingerprint the decision is about
    std::string Level{};  // "level": "auto", "verified" or "untrusted"
    Time First{};         // "first": when the device was first met; kept through later changes
};
void toJson(JsonWriter& w, const DeviceTrust& t);
[[nodiscard]] Result<void> fromJson(const JsonObjectReader& in, DeviceTrust& t);

// A decrypted text in the replay cache, with who sent it from which device: a copy answers
// only for the same sender, device and direction, so an element replayed by someone else is
// not shown as theirs. A message this device sent is kept here too (under sentKey, JID the
// own one, SID this device's, Out set), as the archive's copy of it can't be decrypted here.
struct SeenMsg {
    std::string Body{};
    std::string Warn{};  // left out when empty
    Time TS{};           // when it was decrypted (or sent)
    std::string JID{};   // the sender's bare JID in lower case (own for own copies)
    std::uint32_t SID = 0;
    bool Out = false;  // an own message sent from another device, or from this one
    // Of a message this device sent: the content elements besides the body (a correction's
    // replace, a reaction), as XML; left out when empty.
    std::string Other{};
};
void toJson(JsonWriter& w, const SeenMsg& m);
[[nodiscard]] Result<void> fromJson(const JsonObjectReader& in, SeenMsg& m);

// Bounds a replay cache: past `above` entries the oldest (by `TS`) go until `keep` remain.
void trimSeen(std::map<std::string, SeenMsg>& seen, std::size_t above, std::size_t keep);

// A message this device sends, as the replay cache keeps it.
struct SentText {
    std::string body;   // the text, without the blanks around it
    std::string other;  // the other content elements as XML
};
// Keeps it under sentKey of its payload's ciphertext, sent by `self` of the account `own`.
void keepSent(std::map<std::string, SeenMsg>& seen, crypto::ByteView payload, SentText text, std::string_view own,
              std::uint32_t self, const Time& now);
// What was kept so of the message whose payload's ciphertext this is; null when nothing was.
const SeenMsg* sentBefore(const std::map<std::string, SeenMsg>& seen, crypto::ByteView payload, std::string_view own,
                          std::uint32_t self);

// Who a received message came from, as its replay-cache entry names them.
struct SeenFrom {
    std::string_view jid;  // the sender's bare JID in lower case (own for own copies)
    std::uint32_t sid = 0;
    Out out = Out::no;
};
// The text read before of a received message from `from`: kept under `key` (receivedKey of the
// key for this device; empty when the message has none), or, by a version that named its
// entries so, under seenKey of the element's inner XML. Null when neither holds one from them.
const SeenMsg* readBefore(const std::map<std::string, SeenMsg>& seen, std::string_view key,
                          std::string_view innerXML, const SeenFrom& from);

// What one OMEMO scheme's state file holds; both schemes keep the same records under the same
// keys, with their own kinds of account and session.
template <class AccountT, class SessionT>
struct OmemoFileOf {
    std::optional<AccountT> Account;
    std::map<std::string, SessionT> Sessions;  // "jid/device id"
    std::map<std::string, DeviceTrust> Trust;  // "jid/device id"
    std::map<std::string, SeenMsg> Seen;       // receivedKey, sentKey, or seenKey of the element
    bool Own = false;  // this device's bundle and list entry have been published
};

template <class AccountT, class SessionT>
void toJson(JsonWriter& w, const OmemoFileOf<AccountT, SessionT>& f) {
    w.object([&] {
        w.member("account", f.Account);
        w.member("sessions", f.Sessions);
        w.member("trust", f.Trust);
        w.member("seen", f.Seen);
        w.member("own", f.Own);
    });
}

template <class AccountT, class SessionT>
[[nodiscard]] Result<void> fromJson(const JsonObjectReader& in, OmemoFileOf<AccountT, SessionT>& f) {
    return in.fields(jsonField("account", f.Account), jsonField("sessions", f.Sessions), jsonField("trust", f.Trust),
                     jsonField("seen", f.Seen), jsonField("own", f.Own));
}

using OmemoFile = OmemoFileOf<omemo2::Account, omemo2::Session>;

// The name a device goes by in the maps: the bare JID in lower case, a slash, the id.
std::string deviceKey(std::string_view bareJID, std::uint32_t deviceID);

struct TrustDecision {
    bool trusted = false;
    std::string warning;  // "" for a device accepted without remark
};

// The first-use rule on one file's trust records, for a device under `key` (its bare JID, a
// slash, its id) whose identity key has the fingerprint `fp`: a known key keeps its level, a
// changed one becomes untrusted, a new device is accepted unless another device of the JID is
// verified. `changed` says whether a record was added or altered (the caller saves it).
struct TrustStep {
    TrustDecision decision;
    bool changed = false;
};
TrustStep decideTrust(std::map<std::string, DeviceTrust>& trust, std::string_view bareJID, const std::string& key,
                      const std::string& fp, const Time& now);

// The user's decision on the record under `key`; `unseen` is the answer when there is none
// ("that device has not been seen yet"), and nothing changes then.
[[nodiscard]] Result<void> setTrustLevel(std::map<std::string, DeviceTrust>& trust, const std::string& key,
                                         std::string_view level, std::string_view unseen);

enum class CreateState { no, yes };

class OmemoState {
public:
    // Opens omemo/ACCOUNT.json in the data folder; without a file and with CreateState::yes, a
    // new device (not written until the first save). A sealing key is made only for a new
    // device, and only when the keychain keeps it.
    [[nodiscard]] static Result<std::shared_ptr<OmemoState>> open(const fs::path& dataDir, std::string_view accountID,
                                                                  Secrets& secrets, Clock& clock, CreateState create);
    OmemoState(const OmemoState&) = delete;
    OmemoState& operator=(const OmemoState&) = delete;

    // The lock under which the file's contents are read and changed, and saved.
    [[nodiscard]] std::unique_lock<std::mutex> lock() { return std::unique_lock(mu_); }
    OmemoFile& file() { return file_; }             // [lock]
    omemo2::Account& account() { return *file_.Account; }  // [lock]
    // Writes the whole state; the lock held. Past 4000 cached texts the oldest go down to 3000.
    [[nodiscard]] Result<void> save();
    // Whether the file is written sealed.
    bool sealed() const { return key_.has_value(); }
    // Whether this device is on disk: read from the file, or saved since it was made. Until
    // then its ids and keys are not this account's for good (a restart would make others).
    bool saved() const { return saved_; }  // [lock]
    const fs::path& path() const { return path_; }

    // The first-use decision for a remote device with this identity key (Ed25519); takes the
    // lock itself. A changed key makes the device untrusted, a new one is accepted unless
    // another device of the contact is verified.
    TrustDecision trustDevice(std::string_view bareJID, std::uint32_t deviceID, crypto::ByteView identityKey);
    // The user's decision: "that device has not been seen yet" for a device with no record.
    [[nodiscard]] Result<void> setLevel(std::string_view bareJID, std::uint32_t deviceID, std::string_view level);

    static constexpr std::size_t seenAbove = 4000;
    static constexpr std::size_t seenTrimTo = 3000;

private:
    OmemoState(fs::path path, SealingKey key, Clock& clock, OmemoFile file)
        : path_(std::move(path)), key_(key), clock_(clock), file_(std::move(file)) {}

    const fs::path path_;
    const SealingKey key_;
    Clock& clock_;
    std::mutex mu_;
    OmemoFile file_;  // [mu]
    bool saved_ = false;  // [mu]
    // [mu] the file's text and its sealed form, kept between saves: every message saves the
    // whole state, and fresh buffers of its size each time cost more than writing it.
    std::string text_, sealed_;
};

}  // namespace velkin::e2e
