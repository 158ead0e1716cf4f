// Signed and encrypted messages: sign-and-encrypt of a signcrypt element, and the checks a
// received one must pass before anything in it is believed.
#include <algorithm>

#include "e2e/ox/ox.h"
#include "e2e/ox/rnp_context.h"
#include "platform/utf8.h"

namespace velkin::ox {

using namespace detail;

namespace {

Result<void> check(rnp_result_t rc) {
    if (rc != RNP_SUCCESS) return std::unexpected(rnpError(rc));
    return {};
}

// Collects the decrypted body and refuses to grow it past maxBody. RNP does not fail the
// operation when its output refuses data, so the verdict is read from here.
struct BodySink {
    std::string body;
    bool overflowed = false;

    static bool write(void* context, const void* data, size_t size) {
        auto& sink = *static_cast<BodySink*>(context);
        if (size > maxBody - sink.body.size()) {
            sink.overflowed = true;
            return false;
        }
        sink.body.append(static_cast<const char*>(data), size);
        return true;
    }
};

// Every white-space character goes, as peers wrap and indent the Base64 as they please.
std::string withoutSpace(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t pos = 0; pos < text.size();) {
        auto byte = static_cast<unsigned char>(text[pos]);
        if (byte < 0x80) {  // the common case, without decoding
            if (!isSpace(byte)) out.push_back(static_cast<char>(byte));
            ++pos;
            continue;
        }
        Rune rune = decodeRune(text, pos);
        if (!isSpace(rune.value)) out.append(text.substr(pos, rune.size));
        pos += rune.size;
    }
    return out;
}

// Integrity protection is part of "encrypted": without MDC or AEAD the ciphertext can be
// altered in transit and still decrypt.
bool integrityProtected(std::string_view mode, bool valid) {
    return valid && (mode == "cfb-mdc" || mode.starts_with("aead"));
}

std::unexpected<Error> notBoth() { return fail("ox: the message is not both encrypted and signed"); }

}  // namespace

Result<std::string> Encrypt(const Key& own, std::span<const Key> recipients,
                            std::string_view recipientJid, std::string_view payload) {
    if (recipients.empty()) return fail("ox: no recipient keys");
    if (!own.hasSecret()) return fail("ox: the own key has no secret part");
    auto context = Context::create();
    if (!context) return std::unexpected(context.error());
    if (auto ok = context->load(own, Context::Secret::yes); !ok) return std::unexpected(ok.error());
    for (const auto& recipient : recipients) {
        if (auto ok = context->load(recipient, Context::Secret::no); !ok) return std::unexpected(ok.error());
    }

    const std::string to[] = {std::string(recipientJid)};
    const std::string element = signcrypt(to, payload);
    auto input = inputFrom(asBytes(element));
    if (!input) return std::unexpected(input.error());
    auto output = memoryOutput();
    if (!output) return std::unexpected(output.error());
    rnp_op_encrypt_t raw = nullptr;
    if (auto ok = check(rnp_op_encrypt_create(&raw, context->get(), input->get(), output->get())); !ok) {
        return std::unexpected(ok.error());
    }
    EncryptOp op(raw);

    for (const auto& recipient : recipients) {
        auto handle = context->locate(recipient.fingerprint());
        if (!handle) return std::unexpected(handle.error());
        if (auto ok = check(rnp_op_encrypt_add_recipient(op.get(), handle->get())); !ok) {
            return std::unexpected(ok.error());
        }
    }
    auto signer = context->locate(own.fingerprint());
    if (!signer) return std::unexpected(signer.error());
    // A binary signature over literal data without file name or time, no compression.
    for (rnp_result_t rc : {rnp_op_encrypt_add_signature(op.get(), signer->get(), nullptr),
                            rnp_op_encrypt_set_cipher(op.get(), "AES256"),
                            rnp_op_encrypt_set_hash(op.get(), "SHA256"),
                            rnp_op_encrypt_set_compression(op.get(), "Uncompressed", 0),
                            rnp_op_encrypt_set_armor(op.get(), false),
                            rnp_op_encrypt_set_file_name(op.get(), ""),
                            rnp_op_encrypt_set_file_mtime(op.get(), 0)}) {
        if (auto ok = check(rc); !ok) return std::unexpected(ok.error());
    }
    if (auto ok = check(rnp_op_encrypt_execute(op.get())); !ok) return std::unexpected(ok.error());
    auto message = outputBytes(output->get());
    if (!message) return std::unexpected(message.error());
    return base64Encode(*message, Base64::standard);
}

Result<Signcrypted> Decrypt(std::string_view text, const Key& own, std::span<const Key> senderKeys) {
    auto message = base64Decode(withoutSpace(text), Base64::standard);
    if (!message) return fail("ox: the message is not base64");

    // The ring is the own key pair and the sender's keys, nothing else.
    auto context = Context::create();
    if (!context) return failWrap(context.error(), "ox");
    if (auto ok = context->load(own, Context::Secret::yes); !ok) return failWrap(ok.error(), "ox");
    for (const auto& sender : senderKeys) {
        if (auto ok = context->load(sender, Context::Secret::no); !ok) return failWrap(ok.error(), "ox");
    }

    auto input = inputFrom(*message);
    if (!input) return failWrap(input.error(), "ox");
    BodySink sink;
    rnp_output_t rawOutput = nullptr;
    if (auto ok = check(rnp_output_to_callback(&rawOutput, &BodySink::write, nullptr, &sink)); !ok) {
        return failWrap(ok.error(), "ox");
    }
    Output output(rawOutput);
    rnp_op_verify_t rawOp = nullptr;
    if (auto ok = check(rnp_op_verify_create(&rawOp, context->get(), input->get(), output.get())); !ok) {
        return failWrap(ok.error(), "ox");
    }
    VerifyOp op(rawOp);
    // Signatures are judged below, after the whole body, with our own texts.
    if (auto ok = check(rnp_op_verify_set_flags(op.get(), RNP_VERIFY_IGNORE_SIGS_ON_DECRYPT)); !ok) {
        return failWrap(ok.error(), "ox");
    }
    const rnp_result_t executed = rnp_op_verify_execute(op.get());

    if (sink.overflowed) {
        return fail("ox: the decrypted message is larger than 4 MiB", ErrorCode::tooLarge);
    }
    char* rawMode = nullptr;
    bool valid = false;
    std::string mode;
    if (rnp_op_verify_get_protection_info(op.get(), &rawMode, nullptr, &valid) == RNP_SUCCESS) {
        mode = takeString(rawMode);
    }
    size_t signatures = 0;
    if (rnp_op_verify_get_signature_count(op.get(), &signatures) != RNP_SUCCESS) signatures = 0;
    const bool encrypted = integrityProtected(mode, valid);
    // RNP only ignores signatures it cannot check on encrypted data: a message that is merely
    // signed fails there when the signer is unknown, which is the "not both" case below.
    const bool onlySigned = !encrypted && (mode == "none" || mode == "cfb") && signatures > 0;
    if (executed != RNP_SUCCESS && !onlySigned) return failWrap(rnpError(executed), "ox");
    if (!encrypted || signatures == 0) return notBoth();

    // The first signature made by a key in the ring decides.
    rnp_op_verify_signature_t chosen = nullptr;
    for (size_t i = 0; i < signatures && !chosen; ++i) {
        rnp_op_verify_signature_t signature = nullptr;
        if (rnp_op_verify_get_signature_at(op.get(), i, &signature) != RNP_SUCCESS) continue;
        if (rnp_op_verify_signature_get_status(signature) != RNP_ERROR_KEY_NOT_FOUND) chosen = signature;
    }
    if (!chosen) return fail("ox: signed by a key we do not know");
    if (rnp_result_t status = rnp_op_verify_signature_get_status(chosen); status != RNP_SUCCESS) {
        return failWrap(rnpError(status), "ox: bad signature");
    }
    rnp_key_handle_t rawSigningKey = nullptr;
    if (rnp_op_verify_signature_get_key(chosen, &rawSigningKey) != RNP_SUCCESS || !rawSigningKey) {
        return fail("ox: signed by a key we do not know");
    }
    KeyHandle signingKey(rawSigningKey);
    char* rawFingerprint = nullptr;
    if (auto ok = check(rnp_key_get_fprint(signingKey.get(), &rawFingerprint)); !ok) {
        return failWrap(ok.error(), "ox");
    }
    const std::string signingFingerprint = takeString(rawFingerprint);

    // Peers often sign with a subkey; the signer is the sender's key that holds it. Matching
    // the whole fingerprint, not just the key id, keeps an own-key signature from passing
    // as the sender's through a key id the two happen to share.
    const Key* signer = nullptr;
    for (const auto& sender : senderKeys) {
        const auto& fingerprints = sender.keyFingerprints();
        if (std::find(fingerprints.begin(), fingerprints.end(), signingFingerprint) != fingerprints.end()) {
            signer = &sender;
            break;
        }
    }
    if (!signer) return fail("ox: signed by a key that is not one of the sender's published keys");
    return parseSigncrypt(sink.body, Fingerprint(*signer));
}

}  // namespace velkin::ox
