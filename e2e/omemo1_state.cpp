/*
 * Loads, saves and amends the one JSON file with an account's legacy keys, sessions, trust and
 * seen texts. open() settles the sealing key before it reads the file, then decodes what is there
 * or makes a new account in memory. Callers hold lock() around file(), account() and save(),
 * whereas trustDevice() and setLevel() take the lock themselves and must be called without it.
 */
#include "e2e/omemo1_state.h"

#include "e2e/crypto/json_fields.h"
#include "platform/files.h"
#include "platform/json.h"

namespace velkin::e2e {
namespace {

// Whether the file at `path` is sealed: it starts with its magic and holds more.
bool sealedFile(const fs::path& path, std::string_view magic) {
    auto data = readFile(path);
    return data && data->size() > magic.size() && std::string_view(*data).starts_with(magic);
}

}  // namespace

Result<std::shared_ptr<Omemo1State>> Omemo1State::open(const fs::path& dataDir, std::string_view accountID,
                                                       Secrets& secrets, Clock& clock, CreateState create) {
    const fs::path path = dataDir / "omemo1" / (std::string(accountID) + ".json");
    const std::string keyName = omemoKeyName(accountID);
    // Asked for without making one, so a lost key is noticed before a new one takes its place.
    SealingKey key = sealingKey(secrets, keyName, CreateKey::no);
    if (!key) {
        // A new key would lock a sealed file out for good (and the OMEMO 2 file shares it).
        if (sealedFile(path, sealedMagic1) ||
            sealedFile(dataDir / "omemo" / (std::string(accountID) + ".json"), sealedMagic)) {
            return fail(std::string(errOmemoSealedWithoutKey));
        }
        key = sealingKey(secrets, keyName, CreateKey::yes);
    }
    auto text = readStateFile(path, sealedMagic1, key, errOmemoSealedWithoutKey);
    Omemo1File file;
    if (!text) {
        // Only a missing file leads to a new account. After any other read error a fresh one could
        // later be saved over the old keys.
        if (!text.error().is(ErrorCode::notFound) || create == CreateState::no) return std::unexpected(text.error());
        VELKIN_TRY(account, omemo1::NewAccount(clock.now().utc()));
        file.Account = std::move(account);
    } else {
        if (auto read = decodeJson(*text, file); !read) {
            return failf("{}: {}", errDamaged, read.error().message());
        }
        if (!file.Account) return fail(std::string(errNoOmemoKeys));
    }
    const bool fromFile = text.has_value();
    std::shared_ptr<Omemo1State> state(new Omemo1State(path, key, clock, std::move(file)));
    state->saved_ = fromFile;
    return state;
}

Result<void> Omemo1State::save() {
    // Limit and target are the same, so 4001 texts lose one.
    trimSeen(file_.Seen, seenAbove, seenAbove);
    JsonWriter w(std::move(text_));
    w.value(file_);
    text_ = w.take();
    VELKIN_TRY_VOID(writeStateFile(path_, sealedMagic1, key_, text_, sealed_));
    saved_ = true;
    return {};
}

TrustDecision Omemo1State::trustDevice(std::string_view bareJID, std::uint32_t deviceID, crypto::ByteView identityKey) {
    const std::string key = deviceKey(bareJID, deviceID);
    const std::string fp = omemo1::Fingerprint(identityKey);
    std::lock_guard lock(mu_);
    // Works on the fingerprint, not the raw key. save() expects the lock to be held, as it is
    // here.
    TrustStep step = decideTrust(file_.Trust, bareJID, key, fp, clock_.now().utc());
    if (step.changed) (void)save();  // kept in memory; the next save writes it
    return step.decision;
}

Result<void> Omemo1State::setLevel(std::string_view bareJID, std::uint32_t deviceID, std::string_view level) {
    std::lock_guard lock(mu_);
    VELKIN_TRY_VOID(setTrustLevel(file_.Trust, deviceKey(bareJID, deviceID), level, "that device has not been seen yet"));
    return save();
}

}  // namespace velkin::e2e
