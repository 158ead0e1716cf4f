/*
 * Picks a SASL mechanism and channel binding and runs the client side of a SCRAM exchange. A login
 * calls chooseMechanism on the offered list, then begin, which fixes the nonce, the GS2 header and
 * the binding data. clientFinal answers the server's challenge with a proof and stores the
 * signature the server must return, and verify compares it, so the calls must come in that order
 * on one object. upgradeHash stands apart from an exchange and shares only the iteration check and
 * key derivation.
 */
#include "xmpp/scram.h"

#include <algorithm>
#include <charconv>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "platform/encoding.h"

namespace velkin::xmpp {

namespace {

std::string b64(std::string_view bytes) { return base64Encode(asBytes(bytes)); }

Result<std::string> unb64(std::string_view text) {
    auto bytes = base64Decode(text);
    if (!bytes) return std::unexpected(bytes.error());
    return std::string(asText(*bytes));
}

// The largest iteration count we compute: a server asking for more would pin the thread for
// minutes; real servers use thousands.
constexpr int kMaxIterations = 10'000'000;

// Takes the numbers hashOf returns. begin refuses a mechanism whose number is 0, so an exchange it
// started doesn't meet the nullptr case.
const EVP_MD* digestFor(int hash) {
    switch (hash) {
        case 1: return EVP_sha1();
        case 256: return EVP_sha256();
        case 512: return EVP_sha512();
        default: return nullptr;
    }
}

std::string hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), out, &n);
    // The result is raw bytes and may hold zeros, so the length is passed explicitly: 20, 32 or 64
    // bytes for the three hashes.
    return std::string(reinterpret_cast<char*>(out), n);
}

std::string digest(const EVP_MD* md, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
    return std::string(reinterpret_cast<char*>(out), n);
}

Result<std::string> saltedPassword(const EVP_MD* md, std::string_view password, std::string_view salt,
                                   int iterations) {
    // The output is as long as the digest, as SCRAM defines its salted password. The iteration
    // count must have passed parseIterations, which keeps it positive and bounded.
    std::string out(static_cast<std::size_t>(EVP_MD_get_size(md)), '\0');
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                          iterations, md, static_cast<int>(out.size()),
                          reinterpret_cast<unsigned char*>(out.data())) != 1)
        return fail("SCRAM: key derivation failed");
    return out;
}

Result<int> parseIterations(std::string_view text) {
    int value = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be a number: "4096x" stops before the end and "99999999999" overflows
    // int, so both are invalid. "-5" does parse and is refused by the range check below.
    if (text.empty() || ec != std::errc() || p != text.data() + text.size())
        return failf("SCRAM: invalid iteration count \"{}\"", text);
    if (value < 1 || value > kMaxIterations) return failf("SCRAM: iteration count {} out of range", value);
    return value;
}

// Matches the exact, case-sensitive name. A -PLUS name gives the same number as its plain form,
// because binding changes the messages but not the hash; 0 means the name isn't SCRAM.
int hashOf(std::string_view mechanism) {
    if (mechanism == "SCRAM-SHA-1" || mechanism == "SCRAM-SHA-1-PLUS") return 1;
    if (mechanism == "SCRAM-SHA-256" || mechanism == "SCRAM-SHA-256-PLUS") return 256;
    if (mechanism == "SCRAM-SHA-512" || mechanism == "SCRAM-SHA-512-PLUS") return 512;
    return 0;
}

// RFC 5802 saslname: "=" and "," may not appear as they are.
std::string escapeSaslName(std::string_view name) {
    // One pass over the input, so the "=" of an inserted escape isn't escaped again: "a=b,c"
    // becomes "a=3Db=2Cc".
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        if (c == '=') out += "=3D";
        else if (c == ',') out += "=2C";
        else out += c;
    }
    return out;
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

// These are protocol names: begin writes them into the GS2 header and servers list them, so their
// spelling can't change.
std::string_view channelBindingName(ChannelBinding binding) {
    switch (binding) {
        case ChannelBinding::tlsUnique: return "tls-unique";
        case ChannelBinding::tlsExporter: return "tls-exporter";
        case ChannelBinding::tlsServerEndPoint: return "tls-server-end-point";
        case ChannelBinding::none: break;
    }
    return "";
}

std::string_view bindingPlanName(BindingPlan plan) {
    switch (plan) {
        case BindingPlan::tlsUnique: return "tls-unique";
        case BindingPlan::tlsExporter: return "tls-exporter";
        case BindingPlan::withoutBinding: return "none";
        case BindingPlan::byVersion: break;
    }
    return "by TLS version";
}

TlsBinding bindingOf(const TlsStream& tls) {
    TlsBinding b;
    b.version = tls.version();
    b.tlsUnique = tls.tlsUnique();
    // The label and the length of 32 are those of the standard tls-exporter binding. A failed
    // export is kept in the result instead of ending the call, because only an exchange that binds
    // with tls-exporter needs it.
    b.exporter = tls.exportKeyingMaterial("EXPORTER-Channel-Binding", 32);
    b.serverEndPoint = tls.serverEndPoint();
    return b;
}

bool isScram(std::string_view mechanism) { return hashOf(mechanism) != 0; }

std::string chooseMechanism(const std::vector<std::string>& offered, const MechanismRules& rules) {
    // A forced name skips the conditions below, including those on TLS and PLAIN. If the server
    // doesn't offer it the result is empty, with no fallback to another mechanism.
    if (!rules.forced.empty()) return contains(offered, rules.forced) ? rules.forced : std::string();
    struct Candidate {
        const char* name;
        bool applies;
    };
    // Strongest first, and the first entry that applies and is offered wins, whatever the server's
    // order. With PLAIN, SCRAM-SHA-1 and SCRAM-SHA-256-PLUS offered over TLS but plus false, the
    // result is SCRAM-SHA-1. PLAIN sends the password itself, so it needs TLS or insecureAllowed.
    const Candidate order[] = {
        {"SCRAM-SHA-512-PLUS", rules.tls && rules.plus},
        {"SCRAM-SHA-256-PLUS", rules.tls && rules.plus},
        {"SCRAM-SHA-1-PLUS", rules.tls && rules.plus},
        {"SCRAM-SHA-512", true},
        {"SCRAM-SHA-256", true},
        {"SCRAM-SHA-1", true},
        {"X-OAUTH2", rules.oauth},
        {"PLAIN", !rules.noPlain && (rules.tls || rules.insecureAllowed)},
    };
    for (const auto& c : order) {
        if (c.applies && contains(offered, c.name)) return c.name;
    }
    return {};
}

Result<ChannelBinding> chooseChannelBinding(std::string_view mechanism, TlsVersion version,
                                            const std::vector<std::string>& serverTypes, BindingPlan plan) {
    // The plan counts only when the server lists no types and there is a TLS connection. Without
    // TLS the switch below ends in its error.
    if (serverTypes.empty() && version != TlsVersion::none) {
        if (plan == BindingPlan::tlsUnique) return ChannelBinding::tlsUnique;
        if (plan == BindingPlan::tlsExporter) return ChannelBinding::tlsExporter;
    }
    // Says only that the list holds the end-point type; the switch checks that the preferred type
    // is missing. On TLS 1.2, a list of just tls-server-end-point gives that type, while adding
    // tls-unique gives tls-unique.
    const bool endPointOnly = contains(serverTypes, "tls-server-end-point");
    switch (version) {
        case TlsVersion::tls10:
        case TlsVersion::tls11:
        case TlsVersion::tls12:
            return endPointOnly && !contains(serverTypes, "tls-unique") ? ChannelBinding::tlsServerEndPoint
                                                                        : ChannelBinding::tlsUnique;
        case TlsVersion::tls13:
            return endPointOnly && !contains(serverTypes, "tls-exporter") ? ChannelBinding::tlsServerEndPoint
                                                                          : ChannelBinding::tlsExporter;
        default: return failf("{}: unknown TLS version", mechanism);
    }
}

Result<ScramClient> ScramClient::begin(std::string_view mechanism, const TlsBinding* tls,
                                       const std::vector<std::string>& serverBindings, std::string_view user,
                                       std::string nonce, BindingPlan plan) {
    ScramClient s;
    s.mechanism_ = mechanism;
    s.hash_ = hashOf(mechanism);
    if (s.hash_ == 0) return fail("unsupported auth mechanism");
    if (nonce.empty()) return fail("SCRAM: no random nonce available");
    s.nonce_ = std::move(nonce);
    if (mechanism.ends_with("-PLUS")) {
        // A null tls counts as no TLS version, for which chooseChannelBinding fails. The return
        // below therefore comes before the switch dereferences the pointer.
        auto binding = chooseChannelBinding(mechanism, tls ? tls->version : TlsVersion::none, serverBindings, plan);
        if (!binding) return std::unexpected(binding.error());
        s.binding_ = *binding;
        switch (s.binding_) {
            case ChannelBinding::tlsUnique: s.bindingData_ = tls->tlsUnique; break;
            case ChannelBinding::tlsExporter:
                // An export error stored by bindingOf surfaces here, and only when this binding
                // was chosen.
                if (!tls->exporter) return std::unexpected(tls->exporter.error());
                s.bindingData_ = *tls->exporter;
                break;
            case ChannelBinding::tlsServerEndPoint: s.bindingData_ = tls->serverEndPoint; break;
            case ChannelBinding::none: break;
        }
        // The connection may have no value for the chosen type. Stopping here keeps a -PLUS
        // exchange from claiming a binding with no data behind it.
        if (s.bindingData_.empty()) return failf("{}: no keying material", mechanism);
        // Gives "p=tls-exporter,," for example. The empty place between the commas is the
        // authorization identity, which isn't sent.
        s.gs2Header_ = "p=" + std::string(channelBindingName(s.binding_)) + ",,";
    } else {
        // "n": no binding in this exchange. Never "y" ("the server can't bind"), which a server
        // that offers -PLUS must refuse as a downgrade, also when we chose to leave -PLUS out.
        s.gs2Header_ = "n,,";
    }
    // For user alice and nonce abc without binding this is "n,,n=alice,r=abc". clientFinal later
    // cuts the header off by its length, so the header must stay at the front.
    s.clientFirst_ = s.gs2Header_ + "n=" + escapeSaslName(user) + ",r=" + s.nonce_;
    return s;
}

Result<std::string> ScramClient::clientFinal(std::string_view challengeBase64, std::string_view password) {
    auto serverFirst = unb64(challengeBase64);
    if (!serverFirst) return std::unexpected(serverFirst.error());
    std::string combinedNonce, salt;
    int iterations = 0;
    std::string_view rest = *serverFirst;
    // Splits at commas and looks only at the first two characters of each attribute, because a
    // base64 salt may itself contain "=". Unknown attributes are skipped, and a repeated one
    // replaces the earlier value.
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string_view attr = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (attr.starts_with("r=")) {
            const std::string_view value = attr.substr(2);
            // The server must extend our nonce, which ties its reply to this exchange and not to
            // an older one.
            if (!value.starts_with(nonce_)) return fail("SCRAM: server nonce didn't start with client nonce");
            combinedNonce = value;
        } else if (attr.starts_with("s=")) {
            auto decoded = unb64(attr.substr(2));
            if (!decoded) return std::unexpected(decoded.error());
            if (decoded->empty()) return fail("SCRAM: server sent empty salt");
            salt = std::move(*decoded);
        } else if (attr.starts_with("i=")) {
            auto count = parseIterations(attr.substr(2));
            if (!count) return std::unexpected(count.error());
            iterations = *count;
        } else if (attr.starts_with("m=")) {
            // SCRAM keeps "m" for extensions a client must understand, so an exchange that carries
            // it has to fail.
            return fail("scram: server sent reserved 'm' attribute");
        }
    }
    // A server that leaves out the nonce, salt or count gets no proof from us: nothing useful
    // could come of computing one.
    if (combinedNonce.empty() || salt.empty() || iterations == 0)
        return fail("SCRAM: server's first message lacks its nonce, salt or iteration count");

    // Sends back the GS2 header and binding data so the server can compare them with its own view
    // of the connection. Without binding the input is "n,," and the field reads "c=biws".
    const std::string withoutProof = "c=" + b64(gs2Header_ + bindingData_) + ",r=" + combinedNonce;
    const EVP_MD* md = digestFor(hash_);
    auto salted = saltedPassword(md, password, salt, iterations);
    if (!salted) return std::unexpected(salted.error());
    const std::string clientKey = hmac(md, *salted, "Client Key");
    const std::string storedKey = digest(md, clientKey);
    // Both sides sign this text, so it must match byte for byte: the first message without its GS2
    // header, the server's message as received, and the final message without its proof.
    const std::string authMessage =
        clientFirst_.substr(gs2Header_.size()) + "," + *serverFirst + "," + withoutProof;
    const std::string clientSignature = hmac(md, storedKey, authMessage);
    std::string proof = clientKey;
    // Both strings are digests of the same hash and so equally long. The server computes the same
    // signature from its stored key, undoes the XOR to get the client key, and checks that key's
    // hash.
    for (std::size_t k = 0; k < proof.size(); ++k) proof[k] = static_cast<char>(proof[k] ^ clientSignature[k]);
    // Kept for verify: only a server that holds the account's server key can produce the same
    // value.
    serverSignature_ = hmac(md, hmac(md, *salted, "Server Key"), authMessage);
    return withoutProof + ",p=" + b64(proof);
}

Result<void> ScramClient::verify(std::string_view serverFinal) const {
    // A server that reports an error sends "e=" in place of "v=" and is refused here.
    if (!serverFinal.starts_with("v=")) return fail("server sent unexpected content in SCRAM success message");
    std::string_view value = serverFinal.substr(2);
    value = value.substr(0, value.find(','));  // extensions may follow
    auto signature = unb64(value);
    if (!signature) return std::unexpected(signature.error());
    // An empty stored signature means clientFinal hasn't succeeded, and nothing may match it. The
    // sizes are compared first because CRYPTO_memcmp reads the given length from both buffers; its
    // running time doesn't depend on where they differ.
    if (serverSignature_.empty() || signature->size() != serverSignature_.size() ||
        CRYPTO_memcmp(signature->data(), serverSignature_.data(), serverSignature_.size()) != 0)
        return fail("SCRAM: server signature mismatch");
    return {};
}

Result<std::string> upgradeHash(std::string_view task, std::string_view saltBase64, std::string_view iterations,
                                std::string_view password) {
    // The task name alone picks the hash, whatever mechanism the login used. SHA-1 isn't accepted
    // as an upgrade target.
    const EVP_MD* md = nullptr;
    if (task == "UPGR-SCRAM-SHA-256") md = EVP_sha256();
    else if (task == "UPGR-SCRAM-SHA-512") md = EVP_sha512();
    else return failf("sasl2 upgrade: unknown task {}", task);
    auto salt = unb64(saltBase64);
    if (!salt) return std::unexpected(salt.error());
    if (salt->empty()) return fail("SCRAM: server sent empty salt");
    auto count = parseIterations(iterations);
    if (!count) return std::unexpected(count.error());
    // Returns raw bytes, 32 or 64 of them, so a caller that puts them into XML has to encode them
    // first.
    return saltedPassword(md, password, *salt, *count);
}

}  // namespace velkin::xmpp
