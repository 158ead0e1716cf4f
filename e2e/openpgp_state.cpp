/*
 * Creates, loads and saves one account's OpenPGP state, and decides which contact keys are
 * trusted. Opening either makes a key pair and writes it before handing it out, or reads the file
 * and rebuilds the key from its Base64 secret. The trust methods share one map guarded by mu_,
 * look records up by the normalized name from pgpTrustKey(), and write the whole file again after
 * a change. save() takes no lock itself, so the caller must already hold it.
 */
#include "e2e/openpgp_state.h"

#include "e2e/crypto/json_fields.h"
#include "platform/encoding.h"
#include "platform/json.h"
#include "platform/utf8.h"

namespace velkin::e2e {

void toJson(JsonWriter& w, const PgpFile& f) {
    w.object([&] {
        w.member("secret", f.Secret);
        w.member("trust", f.Trust);
        w.member("own", f.Own);
    });
}

Result<void> fromJson(const JsonObjectReader& in, PgpFile& f) {
    return in.fields(jsonField("secret", f.Secret), jsonField("trust", f.Trust), jsonField("own", f.Own));
}

std::string pgpTrustKey(std::string_view bareJID, std::string_view fingerprint) {
    std::string key(bareJID);
    key.push_back('/');
    for (const char c : fingerprint) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        key.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }
    return key;
}

Result<std::shared_ptr<OpenPgpState>> OpenPgpState::open(const fs::path& dataDir, std::string_view accountID,
                                                         std::string_view ownBare, Secrets& secrets, Clock& clock,
                                                         CreateState create) {
    const fs::path path = dataDir / "openpgp" / (std::string(accountID) + ".json");
    const std::string keyName = pgpKeyName(accountID);
    SealingKey key = sealingKey(secrets, keyName, CreateKey::no);
    auto text = readStateFile(path, sealedMagic, key, errPgpSealedWithoutKey);
    PgpFile file;
    if (!text) {
        // Only a file that is not there may lead to a new key. Any other read error is returned,
        // so an existing file is never overwritten here.
        if (!text.error().is(ErrorCode::notFound) || create == CreateState::no) return std::unexpected(text.error());
        VELKIN_TRY(made, ox::NewKey(ownBare));
        VELKIN_TRY(secret, ox::SecretBytes(made));
        file.Secret = base64Encode(secret);
        // No file means no sealed file needs an older key: a new one may be made.
        if (!key) key = sealingKey(secrets, keyName, CreateKey::yes);
        std::shared_ptr<OpenPgpState> state(new OpenPgpState(path, key, clock, std::move(file), std::move(made)));
        // On disk before anything can use or publish it: a key lost at a restart would stay
        // listed with messages nobody can read.
        auto lock = state->lock();
        VELKIN_TRY_VOID_PREFIX(state->save(), "could not save the new OpenPGP key");
        return state;
    }
    if (auto read = decodeJson(*text, file); !read) return failf("{}: {}", errPgpDamaged, read.error().message());
    auto secret = base64Decode(file.Secret);
    if (!secret || secret->empty()) return failf("{}: the secret key is not Base64", errPgpDamaged);
    VELKIN_TRY_PREFIX(own, ox::ReadKey(*secret), std::string(errPgpDamaged));
    // ReadKey() also accepts a key with only its public part, so the secret part needs a check of
    // its own.
    if (!own.hasSecret()) return failf("{}: it holds no secret key", errPgpDamaged);
    return std::shared_ptr<OpenPgpState>(new OpenPgpState(path, key, clock, std::move(file), std::move(own)));
}

Result<void> OpenPgpState::save() {
    JsonWriter w;
    w.value(file_);
    return writeStateFile(path_, sealedMagic, key_, w.take(), scratch_);
}

TrustDecision OpenPgpState::trustKey(std::string_view bareJID, std::string_view fingerprint) {
    const std::string key = pgpTrustKey(bareJID, fingerprint);
    std::lock_guard lock(mu_);
    // A key with a record gets its stored decision without a warning; the warning comes only when
    // the record is made.
    if (auto it = file_.Trust.find(key); it != file_.Trust.end()) return {it->second.Level != levelUntrusted, ""};
    DeviceTrust record{.FP = key.substr(bareJID.size() + 1), .Level = std::string(levelAuto),
                       .First = clock_.now().utc()};
    std::string warning;
    const std::string prefix = std::string(bareJID) + "/";
    for (auto it = file_.Trust.lower_bound(prefix); it != file_.Trust.end() && it->first.starts_with(prefix); ++it) {
        if (it->second.Level == levelVerified) {
            record.Level = levelUntrusted;
            warning = "a new key that has not been verified";
            break;
        }
    }
    // Read before the record is moved into the map.
    const bool trusted = record.Level != levelUntrusted;
    file_.Trust.emplace(key, std::move(record));
    (void)save();  // kept in memory; the next save writes it
    return {trusted, warning};
}

std::string OpenPgpState::levelOf(std::string_view bareJID, std::string_view fingerprint) {
    std::lock_guard lock(mu_);
    auto it = file_.Trust.find(pgpTrustKey(bareJID, fingerprint));
    return it == file_.Trust.end() ? std::string() : it->second.Level;
}

Result<void> OpenPgpState::setLevel(std::string_view bareJID, std::string_view fingerprint, std::string_view level) {
    std::lock_guard lock(mu_);
    // An unknown key returns its error here, before anything is written.
    VELKIN_TRY_VOID(setTrustLevel(file_.Trust, pgpTrustKey(bareJID, fingerprint), level, "that key has not been seen yet"));
    return save();
}

}  // namespace velkin::e2e
