#include "e2e/state_file.h"

#include <mutex>

#include "e2e/crypto/aes.h"
#include "e2e/crypto/random.h"
#include "platform/encoding.h"
#include "platform/files.h"

namespace velkin::e2e {
namespace {

constexpr std::size_t nonceSize = 12;
// The additional data of every sealed state file: fixed, so a file opens on any run.
constexpr std::string_view sealLabel = "Velkin-state";
static_assert(sealLabel.size() == 12);

crypto::ByteView bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::optional<crypto::Key32> decodeKey(std::string_view stored) {
    if (stored.empty()) return std::nullopt;
    auto bytes = base64Decode(stored);
    if (!bytes || bytes->size() != 32) return std::nullopt;
    crypto::Key32 key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

}  // namespace

std::string omemoKeyName(std::string_view accountID) { return "omemo:" + std::string(accountID); }
std::string pgpKeyName(std::string_view accountID) { return "openpgp:" + std::string(accountID); }

SealingKey sealingKey(Secrets& secrets, std::string_view name, CreateKey create) {
    if (auto key = decodeKey(secrets.Get(name))) return key;
    if (create == CreateKey::no) return std::nullopt;
    // Both OMEMO files of an account may be opened at once (their set-up tasks, a message, the
    // panel) and share one key name: a key is made by one caller at a time, and one made
    // meanwhile is taken. A leaf lock: nothing else is locked while it is held.
    static std::mutex making;
    std::lock_guard lock(making);
    if (auto key = decodeKey(secrets.Get(name))) return key;
    // A key the store would forget at exit would seal the file for this run only.
    if (!secrets.Lasting()) return std::nullopt;
    const auto key = crypto::randomFixed<32>();
    if (!secrets.Set(name, base64Encode(key))) return std::nullopt;
    // The keychain may have given up during that call and kept the key in memory only.
    if (!secrets.Lasting() || decodeKey(secrets.Get(name)) != key) return std::nullopt;
    return key;
}

Result<Bytes> sealBytes(const crypto::Key32& key, crypto::ByteView plaintext) {
    const auto nonce = crypto::randomFixed<nonceSize>();
    VELKIN_TRY(sealed, crypto::aesGcmSeal(key, nonce, plaintext, bytesOf(sealLabel)));
    Bytes out(nonce.begin(), nonce.end());
    out.insert(out.end(), sealed.begin(), sealed.end());
    return out;
}

Result<Bytes> openBytes(const crypto::Key32& key, crypto::ByteView data) {
    if (data.size() < nonceSize) return fail(std::string(errDamaged));
    return crypto::aesGcmOpen(key, data.first(nonceSize), data.subspan(nonceSize), bytesOf(sealLabel));
}

Result<std::string> readStateFile(const fs::path& path, std::string_view magic, const SealingKey& key,
                                  std::string_view noKeyText) {
    VELKIN_TRY(data, readFile(path));
    if (data.size() <= magic.size() || !std::string_view(data).starts_with(magic)) return data;
    if (!key) return fail(std::string(noKeyText));
    VELKIN_TRY(opened, openBytes(*key, bytesOf(std::string_view(data).substr(magic.size()))));
    return std::string(opened.begin(), opened.end());
}

Result<void> writeStateFile(const fs::path& path, std::string_view magic, const SealingKey& key,
                            std::string_view json, std::string& scratch) {
    std::string_view bytes = json;
    if (key) {
        const auto nonce = crypto::randomFixed<nonceSize>();
        scratch.resize(magic.size() + nonceSize + json.size() + crypto::gcmTagSize);
        auto* out = reinterpret_cast<std::uint8_t*>(scratch.data());
        std::copy(magic.begin(), magic.end(), out);
        std::copy(nonce.begin(), nonce.end(), out + magic.size());
        VELKIN_TRY_VOID(crypto::aesGcmSealTo(*key, nonce, bytesOf(json), bytesOf(sealLabel),
                                             {out + magic.size() + nonceSize, json.size() + crypto::gcmTagSize}));
        bytes = scratch;
    }
    VELKIN_TRY_VOID(makeDirs(path.parent_path()));
    return replaceFile(path, bytes);
}

std::string seenKey(std::string_view innerXML) { return hexEncode(crypto::sha256(bytesOf(innerXML))); }

std::string sentKey(crypto::ByteView payload) {
    constexpr std::string_view label = "sent from this device\n";
    Bytes named(label.begin(), label.end());
    named.insert(named.end(), payload.begin(), payload.end());
    return hexEncode(crypto::sha256(named));
}

std::string receivedKey(std::string_view sender, std::uint32_t sid, Out out, crypto::ByteView key) {
    // The sender's part ends in a line break, which no bare JID holds.
    std::string who = std::string(out == Out::yes ? "received (own, from another device)\n" : "received\n");
    who.append(sender).append("/").append(std::to_string(sid)).append("\n");
    Bytes named(who.begin(), who.end());
    named.insert(named.end(), key.begin(), key.end());
    return hexEncode(crypto::sha256(named));
}

}  // namespace velkin::e2e
