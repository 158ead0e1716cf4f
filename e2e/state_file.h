// The files an account keeps its end-to-end keys, sessions and trust in (one per scheme:
// omemo/ACCOUNT.json, omemo1/ACCOUNT.json, openpgp/ACCOUNT.json in the data folder), and how
// they are sealed: a magic line, a 12-byte nonce and AES-256-GCM under a 32-byte key of the
// account's kept in the keychain. Without a lasting keychain the files are plain JSON, so the
// keys still open after a restart (a sealing key kept only in memory would lock them out).
//
// These are the file rules only; the records inside belong to each scheme (e2e/omemo_state.h).
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/secrets.h"
#include "e2e/crypto/curve25519.h"
#include "e2e/crypto/hash.h"
#include "messages/incoming.h"
#include "platform/result.h"

namespace velkin::e2e {

namespace fs = std::filesystem;

// The first bytes of a sealed file: the OMEMO 2 and the OpenPGP file, and the original OMEMO's.
inline constexpr std::string_view sealedMagic = "OMEMO-SEALED-1\n";
inline constexpr std::string_view sealedMagic1 = "OMEMO1-SEALED-1\n";

inline constexpr std::string_view errDamaged = "the OMEMO file is damaged";

// The keychain names of the sealing keys: one shared by both OMEMO files, one for OpenPGP.
std::string omemoKeyName(std::string_view accountID);
std::string pgpKeyName(std::string_view accountID);

using SealingKey = std::optional<crypto::Key32>;

enum class CreateKey { no, yes };

// The stored key under `name` when it is 32 bytes of Base64; with CreateKey::yes a missing
// or unusable one is made and stored, and used only when the store keeps it across restarts
// and gives it back. Nothing means the files are written in the clear.
SealingKey sealingKey(Secrets& secrets, std::string_view name, CreateKey create);

// A fresh 12-byte nonce, then the sealed text with its tag.
[[nodiscard]] Result<Bytes> sealBytes(const crypto::Key32& key, crypto::ByteView plaintext);
// The reverse; fewer bytes than a nonce: "the OMEMO file is damaged".
[[nodiscard]] Result<Bytes> openBytes(const crypto::Key32& key, crypto::ByteView data);

// The file's JSON text, opened when it is sealed (starts with `magic` and is longer). A
// missing file gives ErrorCode::notFound; a sealed one without a key gives `noKeyText`.
[[nodiscard]] Result<std::string> readStateFile(const fs::path& path, std::string_view magic, const SealingKey& key,
                                                std::string_view noKeyText);
// Writes the JSON, sealed when there is a key, through "PATH.tmp" and a rename (folder 0700,
// file 0600). `scratch` holds the sealed bytes: a caller that keeps it between writes spares a
// fresh buffer of the file's size each time.
[[nodiscard]] Result<void> writeStateFile(const fs::path& path, std::string_view magic, const SealingKey& key,
                                          std::string_view json, std::string& scratch);

// The replay cache's name for a received element: the SHA-256 of its inner XML in hex.
std::string seenKey(std::string_view innerXML);
// The replay cache's name for the text of a message this device sent: the SHA-256 of its
// payload's ciphertext (which the archive's copy carries unchanged however a server rewrites
// the XML around it), set apart from the names of received elements.
std::string sentKey(crypto::ByteView payload);
// The replay cache's name for the text of a received message: the SHA-256 of its key's bytes
// for this device (which, like the payload, stay as they were however a server rewrites the
// XML around them; the archive's copy of a key exchange comes with its attributes in another
// order), with the sender's bare JID, device and direction, set apart from the other names.
std::string receivedKey(std::string_view sender, std::uint32_t sid, Out out, crypto::ByteView key);

}  // namespace velkin::e2e
