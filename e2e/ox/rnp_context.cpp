/*
 * Turns RNP's C calls into owning handles and Result values, and turns a key held in a context
 * into a Key that stands on its own. An operation creates a Context, loads its keys, sets a time
 * if it needs one, and then locates handles by fingerprint. Those handles refer into the context,
 * so it has to outlive them. describeKey goes the other way, copying everything out so that the
 * Key it returns no longer depends on RNP.
 */
#include "e2e/ox/rnp_context.h"

#include <cstring>

namespace velkin::ox {

// The one place that fills a Key's private fields.
struct KeyAccess {
    // Nothing is checked here: the caller must pass parts that all describe the same key. An empty
    // secretData is what makes hasSecret() false.
    static Key make(Bytes publicData, Bytes secretData, std::string fingerprint,
                    std::vector<std::string> keyFingerprints, std::vector<std::string> userIds) {
        Key key;
        key.public_ = std::move(publicData);
        key.secret_ = std::move(secretData);
        key.fingerprint_ = std::move(fingerprint);
        key.keyFingerprints_ = std::move(keyFingerprints);
        key.userIds_ = std::move(userIds);
        return key;
    }
};

namespace detail {

// Only the first letter is lowered, so "Bad format" becomes "openpgp: bad format" and names later
// in the text keep their capitals.
Error rnpError(rnp_result_t result) {
    std::string text = rnp_result_to_string(result);
    // RNP capitalises its texts ("Bad format"); errors here continue a sentence.
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return Error("openpgp: " + text);
}

std::string takeString(char* text) {
    // Owning the text before copying it frees it even if the copy throws. A null pointer is never
    // passed to the destroy function.
    Buffer owner(text);
    return text ? std::string(text) : std::string();
}

Result<Input> inputFrom(std::span<const std::uint8_t> bytes) {
    // RNP refuses a null buffer even for no bytes.
    static const std::uint8_t nothing = 0;
    rnp_input_t input = nullptr;
    // The final false tells RNP to read the caller's memory in place instead of copying it, hence
    // the rule that the bytes outlive the input.
    rnp_result_t rc =
        rnp_input_from_memory(&input, bytes.empty() ? &nothing : bytes.data(), bytes.size(), false);
    if (rc != RNP_SUCCESS) return std::unexpected(rnpError(rc));
    return Input(input);
}

Result<Output> memoryOutput() {
    rnp_output_t output = nullptr;
    // A limit of 0 lets the output grow without bound.
    if (rnp_result_t rc = rnp_output_to_memory(&output, 0); rc != RNP_SUCCESS) {
        return std::unexpected(rnpError(rc));
    }
    return Output(output);
}

Result<Bytes> outputBytes(rnp_output_t output) {
    std::uint8_t* data = nullptr;
    size_t size = 0;
    // With false, RNP hands out a pointer into the output's own buffer. It is not ours to free and
    // dies with the output, so the bytes are copied before returning.
    if (rnp_result_t rc = rnp_output_memory_get_buf(output, &data, &size, false); rc != RNP_SUCCESS) {
        return std::unexpected(rnpError(rc));
    }
    return Bytes(data, data + size);
}

Result<Context> Context::create() {
    rnp_ffi_t ffi = nullptr;
    // The two names are the storage formats of the public and the secret ring. Both rings start
    // empty.
    if (rnp_result_t rc = rnp_ffi_create(&ffi, "GPG", "GPG"); rc != RNP_SUCCESS) {
        return std::unexpected(rnpError(rc));
    }
    return Context(Ffi(ffi));
}

Result<void> Context::load(const Key& key, Secret withSecret) {
    // Asking for the secret parts of a public-only key is no error: its public parts are loaded,
    // and a later step that needs the secret fails instead.
    bool secret = withSecret == Secret::yes && key.hasSecret();
    // One import is enough, because a transferable secret key also contains the public parts. That
    // is why both flags are set below when it is used.
    const Bytes& data = secret ? key.secretData() : key.publicData();
    auto input = inputFrom(data);
    if (!input) return std::unexpected(input.error());
    uint32_t flags = RNP_LOAD_SAVE_PUBLIC_KEYS | (secret ? RNP_LOAD_SAVE_SECRET_KEYS : 0);
    if (rnp_result_t rc = rnp_import_keys(ffi_.get(), input->get(), flags, nullptr); rc != RNP_SUCCESS) {
        return std::unexpected(rnpError(rc));
    }
    return {};
}

Result<KeyHandle> Context::locate(std::string_view fingerprint) {
    // A string_view need not end in NUL, which the C call requires.
    std::string id(fingerprint);
    rnp_key_handle_t handle = nullptr;
    if (rnp_result_t rc = rnp_locate_key(ffi_.get(), "fingerprint", id.c_str(), &handle); rc != RNP_SUCCESS) {
        return std::unexpected(rnpError(rc));
    }
    // RNP reports success with a null handle when nothing matches, so the result code alone does
    // not show that the key was found.
    if (!handle) return fail("openpgp: key not found", ErrorCode::notFound);
    return KeyHandle(handle);
}

Result<void> Context::setTime(std::int64_t unixSeconds) {
    if (unixSeconds < 0) unixSeconds = 0;
    if (rnp_result_t rc = rnp_set_timestamp(ffi_.get(), static_cast<uint64_t>(unixSeconds)); rc != RNP_SUCCESS) {
        return std::unexpected(rnpError(rc));
    }
    return {};
}

namespace {

Result<std::string> fingerprintOf(rnp_key_handle_t key) {
    char* text = nullptr;
    if (rnp_result_t rc = rnp_key_get_fprint(key, &text); rc != RNP_SUCCESS) {
        return std::unexpected(rnpError(rc));
    }
    return takeString(text);
}

Result<Bytes> exportKey(rnp_key_handle_t key, uint32_t flags) {
    auto output = memoryOutput();
    if (!output) return std::unexpected(output.error());
    // Without the subkeys flag only the primary key would be written and the encryption subkey
    // lost. The armour flag is left out, so the output is binary.
    if (rnp_result_t rc = rnp_key_export(key, output->get(), flags | RNP_KEY_EXPORT_SUBKEYS); rc != RNP_SUCCESS) {
        return std::unexpected(rnpError(rc));
    }
    return outputBytes(output->get());
}

// User ids whose self-signature holds; an id that never got one proves nothing about whose
// key this is. Read as bytes: a NUL inside must not cut the id short.
Result<std::vector<std::string>> validUserIds(rnp_key_handle_t key) {
    size_t count = 0;
    if (rnp_result_t rc = rnp_key_get_uid_count(key, &count); rc != RNP_SUCCESS) {
        return std::unexpected(rnpError(rc));
    }
    std::vector<std::string> ids;
    for (size_t i = 0; i < count; ++i) {
        rnp_uid_handle_t raw = nullptr;
        if (rnp_result_t rc = rnp_key_get_uid_handle_at(key, i, &raw); rc != RNP_SUCCESS) {
            return std::unexpected(rnpError(rc));
        }
        // Owned at once, so that the skips and early returns below release it.
        UidHandle uid(raw);
        uint32_t type = 0;
        bool valid = false;
        // Attributes such as images are no user ids and are passed over. An entry whose type or
        // validity cannot be read is skipped as well, whereas failing to read the data of a valid
        // one fails the whole call.
        if (rnp_uid_get_type(uid.get(), &type) != RNP_SUCCESS || type != RNP_USER_ID) continue;
        if (rnp_uid_is_valid(uid.get(), &valid) != RNP_SUCCESS || !valid) continue;
        void* data = nullptr;
        size_t size = 0;
        if (rnp_result_t rc = rnp_uid_get_data(uid.get(), &data, &size); rc != RNP_SUCCESS) {
            return std::unexpected(rnpError(rc));
        }
        Buffer owner(data);
        ids.emplace_back(static_cast<const char*>(data), size);
    }
    return ids;
}

}  // namespace

Result<Key> describeKey(rnp_key_handle_t primary) {
    auto fingerprint = fingerprintOf(primary);
    if (!fingerprint) return std::unexpected(fingerprint.error());
    // The primary key's fingerprint comes first, followed by the subkeys in RNP's order. It is
    // copied here because the original is moved into the Key at the end.
    std::vector<std::string> fingerprints{*fingerprint};
    size_t subkeys = 0;
    if (rnp_result_t rc = rnp_key_get_subkey_count(primary, &subkeys); rc != RNP_SUCCESS) {
        return std::unexpected(rnpError(rc));
    }
    for (size_t i = 0; i < subkeys; ++i) {
        rnp_key_handle_t raw = nullptr;
        if (rnp_result_t rc = rnp_key_get_subkey_at(primary, i, &raw); rc != RNP_SUCCESS) {
            return std::unexpected(rnpError(rc));
        }
        KeyHandle subkey(raw);
        auto subFingerprint = fingerprintOf(subkey.get());
        if (!subFingerprint) return std::unexpected(subFingerprint.error());
        fingerprints.push_back(std::move(*subFingerprint));
    }
    auto ids = validUserIds(primary);
    if (!ids) return std::unexpected(ids.error());

    auto publicData = exportKey(primary, RNP_KEY_EXPORT_PUBLIC);
    if (!publicData) return std::unexpected(publicData.error());
    Bytes secretData;
    bool haveSecret = false;
    if (rnp_result_t rc = rnp_key_have_secret(primary, &haveSecret); rc != RNP_SUCCESS) {
        return std::unexpected(rnpError(rc));
    }
    // Exporting secret parts that are not there would fail, so a public-only key skips this and
    // keeps secretData empty.
    if (haveSecret) {
        auto exported = exportKey(primary, RNP_KEY_EXPORT_SECRET);
        if (!exported) return std::unexpected(exported.error());
        secretData = std::move(*exported);
    }
    return KeyAccess::make(std::move(*publicData), std::move(secretData), std::move(*fingerprint),
                           std::move(fingerprints), std::move(*ids));
}

}  // namespace detail
}  // namespace velkin::ox
