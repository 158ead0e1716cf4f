// Keys: generation with the settings every Velkin account uses, the binary forms, reading a
// published or stored key, and the checks callers make on contacts' keys.
#include <algorithm>
#include <functional>
#include <vector>

#include "e2e/ox/ox.h"
#include "e2e/ox/rnp_context.h"
#include "platform/utf8.h"

namespace velkin::ox {

using namespace detail;

namespace {

using Step = std::function<rnp_result_t()>;

// Runs the steps in order and stops at the first that fails.
Result<void> run(const std::vector<Step>& steps) {
    // A step is called only after the one before it succeeded, so later steps may use what earlier
    // ones produced.
    for (const auto& step : steps) {
        if (rnp_result_t rc = step(); rc != RNP_SUCCESS) return std::unexpected(rnpError(rc));
    }
    return {};
}

// What a primary key and its subkey share: SHA-256 self-signatures, and no expiry, which RNP
// would otherwise set.
std::vector<Step> commonSettings(rnp_op_generate_t op) {
    // The steps run after this function has returned, so they capture op by value; a reference to
    // the parameter would dangle.
    return {[op] { return rnp_op_generate_set_expiration(op, 0); },
            [op] { return rnp_op_generate_set_hash(op, "SHA256"); }};
}

// Preferences that tell peers what we send: AES-256, SHA-256 and no compression.
std::vector<Step> preferences(rnp_op_generate_t op) {
    // Each list is cleared before its one entry is added, so no default of RNP stays beside it.
    return {[op] { return rnp_op_generate_clear_pref_ciphers(op); },
            [op] { return rnp_op_generate_add_pref_cipher(op, "AES256"); },
            [op] { return rnp_op_generate_clear_pref_hashes(op); },
            [op] { return rnp_op_generate_add_pref_hash(op, "SHA256"); },
            [op] { return rnp_op_generate_clear_pref_compression(op); },
            [op] { return rnp_op_generate_add_pref_compression(op, "Uncompressed"); }};
}

// The order of the operands is the order in which run() calls the steps, so settings must stand to
// the left of execute.
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

std::string UserID(std::string_view jid) { return "xmpp:" + toLower(jid); }

// The comparison is exact, so userId should come from UserID() or already be in lower case.
bool HasUserID(const Key& key, std::string_view userId) {
    const auto& ids = key.userIds();
    return std::find(ids.begin(), ids.end(), userId) != ids.end();
}

// Makes an EdDSA primary key that carries the user id, then an ECDH subkey bound to it, both in a
// context used for this one key. A failure at any point returns an error and no partial key.
Result<Key> NewKey(std::string_view jid) {
    const std::string userId = UserID(jid);
    auto context = Context::create();
    if (!context) return std::unexpected(context.error());

    rnp_op_generate_t raw = nullptr;
    if (rnp_result_t rc = rnp_op_generate_create(&raw, context->get(), "EDDSA"); rc != RNP_SUCCESS) {
        return std::unexpected(rnpError(rc));
    }
    GenerateOp primaryOp(raw);
    rnp_op_generate_t op = primaryOp.get();
    rnp_key_handle_t primaryRaw = nullptr;
    // The handle can be fetched only after execute has made the key. Capturing userId and
    // primaryRaw by reference is fine here because run() finishes within this statement.
    if (auto ok = run(std::vector<Step>{[&] { return rnp_op_generate_set_userid(op, userId.c_str()); }} +
                      commonSettings(op) + preferences(op) +
                      std::vector<Step>{[op] { return rnp_op_generate_execute(op); },
                                        [&] { return rnp_op_generate_get_key(op, &primaryRaw); }});
        !ok) {
        return std::unexpected(ok.error());
    }
    KeyHandle primary(primaryRaw);

    raw = nullptr;
    if (rnp_result_t rc = rnp_op_generate_subkey_create(&raw, context->get(), primary.get(), "ECDH");
        rc != RNP_SUCCESS) {
        return std::unexpected(rnpError(rc));
    }
    GenerateOp subkeyOp(raw);
    op = subkeyOp.get();
    // "ECDH" alone names no curve, so it is set before execute. The user id and the preferences
    // belong to the primary key and are not repeated.
    if (auto ok = run(std::vector<Step>{[op] { return rnp_op_generate_set_curve(op, "Curve25519"); }} +
                      commonSettings(op) +
                      std::vector<Step>{[op] { return rnp_op_generate_execute(op); }});
        !ok) {
        return std::unexpected(ok.error());
    }

    // Described only now, so that the result covers the subkey as well as the primary.
    auto key = describeKey(primary.get());
    if (!key) return key;
    // A JID that cannot travel as a user id (a NUL inside) would come back cut short.
    if (!HasUserID(*key, userId)) return fail("ox: the key has the wrong user id");
    return key;
}

std::string Fingerprint(const Key& key) { return key.fingerprint(); }

// "AAAABBBBCC" becomes "AAAA BBBB CC": substr() shortens the last group by itself. A fingerprint
// of 40 characters reserves 50 and uses 49, as no blank follows the last group.
std::string Pretty(std::string_view fingerprint) {
    std::string out;
    out.reserve(fingerprint.size() + fingerprint.size() / 4);
    for (size_t i = 0; i < fingerprint.size(); i += 4) {
        if (i > 0) out.push_back(' ');
        out.append(fingerprint.substr(i, 4));
    }
    return out;
}

Bytes PublicBytes(const Key& key) { return key.publicData(); }

// A public-only key is an error rather than empty bytes, so a caller cannot store nothing by
// mistake.
Result<Bytes> SecretBytes(const Key& key) {
    if (!key.hasSecret()) return fail("ox: the key has no secret part");
    return key.secretData();
}

// Imports the data into a fresh context and counts the primary keys found there. One primary with
// its subkeys is accepted; no primary, or two, is refused.
Result<Key> ReadKey(std::span<const std::uint8_t> data) {
    if (data.empty()) return fail("ox: expected exactly one key");
    auto context = Context::create();
    if (!context) return std::unexpected(context.error());
    auto input = inputFrom(data);
    if (!input) return std::unexpected(input.error());
    // Both flags are needed, as the same function reads contacts' public keys and the stored own
    // secret key.
    if (rnp_result_t rc = rnp_import_keys(context->get(), input->get(),
                                          RNP_LOAD_SAVE_PUBLIC_KEYS | RNP_LOAD_SAVE_SECRET_KEYS, nullptr);
        rc != RNP_SUCCESS) {
        return std::unexpected(rnpError(rc));
    }

    rnp_identifier_iterator_t rawIterator = nullptr;
    if (rnp_result_t rc = rnp_identifier_iterator_create(context->get(), &rawIterator, "fingerprint");
        rc != RNP_SUCCESS) {
        return std::unexpected(rnpError(rc));
    }
    Iterator iterator(rawIterator);
    KeyHandle primary;
    size_t primaries = 0;
    const char* fingerprint = nullptr;
    while (rnp_identifier_iterator_next(iterator.get(), &fingerprint) == RNP_SUCCESS && fingerprint) {
        auto handle = context->locate(fingerprint);
        if (!handle) return std::unexpected(handle.error());
        bool isPrimary = false;
        if (rnp_result_t rc = rnp_key_is_primary(handle->get(), &isPrimary); rc != RNP_SUCCESS) {
            return std::unexpected(rnpError(rc));
        }
        // The iterator also yields subkeys. A key from NewKey() has two fingerprints but must
        // count as one key.
        if (!isPrimary) continue;
        ++primaries;
        primary = std::move(*handle);
    }
    if (primaries != 1) return fail("ox: expected exactly one key");
    return describeKey(primary.get());
}

// Tells whether the key can be encrypted to at the given time. Every error on the way counts as
// not usable.
bool Usable(const Key& key, Time at) {
    auto context = Context::create();
    // The time is set before the lookups below, so that RNP judges validity at that moment and not
    // at the current time.
    if (!context || !context->load(key, Context::Secret::no) || !context->setTime(at.unixSeconds())) {
        return false;
    }
    auto primary = context->locate(key.fingerprint());
    if (!primary) return false;
    rnp_key_handle_t raw = nullptr;
    // The key that encrypts is usually a subkey, so validity and expiry are checked on it and not
    // on the primary.
    if (rnp_key_get_default_key(primary->get(), "encrypt", 0, &raw) != RNP_SUCCESS || !raw) return false;
    KeyHandle encryptionKey(raw);
    bool valid = false;
    if (rnp_key_is_valid(encryptionKey.get(), &valid) != RNP_SUCCESS || !valid) return false;
    uint64_t till = 0;
    if (rnp_key_valid_till64(encryptionKey.get(), &till) != RNP_SUCCESS) return false;
    // The end is exclusive: with till at 1000, 999 passes and 1000 does not. A negative time skips
    // the comparison, because the cast would turn -1 into the largest uint64_t.
    return at.unixSeconds() < 0 || static_cast<uint64_t>(at.unixSeconds()) < till;
}

}  // namespace velkin::ox
