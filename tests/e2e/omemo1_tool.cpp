// omemo1_tool: the legacy OMEMO core as JSON over standard input and output, one request per
// line and one answer per line, so that another implementation can talk to it in tests.
//
// Requests ({"op": ...}):
//   init                          a new account                  -> {"deviceId","bundle","bundleXml"}
//   bundle                        the current bundle             -> the same
//   start    peer, bundle         a session from a peer's bundle -> {"ok":true}
//   encrypt  peer, text           payload + key material         -> {"key","kex","iv","payload"}
//   decrypt  peer, key, kex, iv, payload                         -> {"text"[, "prekeyId"]}
//   rotate                        a new signed prekey            -> {"ok":true}
//   state                         the records as stored          -> {"account","sessions"}
//   sign     priv, message[, nonce]   an XEdDSA signature        -> {"sig","pub"}
//   verify   pub, message, sig        an XEdDSA check            -> {"valid"}
// A bundle in requests is {"spkId","spk","spkSig","ik","prekeys":[{"id","pub"}]} with the keys
// in their wire form, as read from the XML; answers give the bundle the same way and as the
// XML we publish. Byte strings are standard Base64. A failure answers {"error": text} and
// changes nothing. Between requests the whole state goes through its JSON form and back, so
// every step also proves that the stored records carry everything a session needs.
#include <iostream>
#include <map>
#include <string>

#include "e2e/crypto/xeddsa.h"
#include "e2e/omemo1/account.h"
#include "e2e/omemo1/payload.h"
#include "platform/json.h"
#include "platform/json_read.h"
#include "tests/e2e/json_line_tool.h"

namespace velkin::omemo1 {
namespace {

constexpr std::string_view ns = "eu.siacs.conversations.axolotl";

struct WirePrekey {
    std::uint32_t id = 0;
    Bytes pub;
};

Result<void> fromJson(const JsonObjectReader& in, WirePrekey& p) {
    return in.fields(jsonField("id", p.id), jsonField("pub", p.pub));
}

struct WireBundle {
    std::uint32_t spkId = 0;
    Bytes spk, spkSig, ik;
    std::vector<WirePrekey> prekeys;
};

Result<void> fromJson(const JsonObjectReader& in, WireBundle& b) {
    return in.fields(jsonField("spkId", b.spkId), jsonField("spk", b.spk), jsonField("spkSig", b.spkSig),
                     jsonField("ik", b.ik), jsonField("prekeys", b.prekeys));
}

// The bundle as the client publishes it: keys in their 33-byte form, prekeys by ascending id.
std::string bundleXml(const BundleKeys& b) {
    auto wire = [](const Bytes& key) { return base64Encode(Encode(crypto::key32(key).value())); };
    std::string out = fmt::format(
        "<bundle xmlns='{}'><signedPreKeyPublic signedPreKeyId='{}'>{}</signedPreKeyPublic>"
        "<signedPreKeySignature>{}</signedPreKeySignature><identityKey>{}</identityKey><prekeys>",
        ns, b.SPKID, wire(b.SPK), base64Encode(b.SPKSig), wire(b.IK));
    for (const auto& p : b.Prekeys) {
        out += fmt::format("<preKeyPublic preKeyId='{}'>{}</preKeyPublic>", p.ID, base64Encode(Encode(p.Pub)));
    }
    return out + "</prekeys></bundle>";
}

void writeBundle(JsonWriter& w, const Account& a) {
    const BundleKeys b = a.Bundle();
    w.member("deviceId", a.DeviceID);
    w.key("bundle");
    w.object([&] {
        w.member("spkId", b.SPKID);
        w.member("spk", Encode(crypto::key32(b.SPK).value()));
        w.member("spkSig", b.SPKSig);
        w.member("ik", Encode(crypto::key32(b.IK).value()));
        w.key("prekeys");
        w.array([&] {
            for (const auto& p : b.Prekeys) {
                w.object([&] {
                    w.member("id", p.ID);
                    w.member("pub", Encode(p.Pub));
                });
            }
        });
    });
    w.member("bundleXml", bundleXml(b));
}

// What the client's bundle reader hands the core: keys decoded from their wire form (a key
// that does not decode goes on as it is, for the core to refuse), bad prekeys left out.
BundleKeys fromWire(const WireBundle& in) {
    BundleKeys b;
    b.SPKID = in.spkId;
    auto bare = [](const Bytes& wire) {
        auto k = Decode(wire);
        return k ? Bytes(k->begin(), k->end()) : wire;
    };
    b.SPK = bare(in.spk);
    b.IK = bare(in.ik);
    b.SPKSig = in.spkSig;
    for (const auto& p : in.prekeys) {
        if (auto k = Decode(p.pub)) b.Prekeys.push_back({p.id, *k});
    }
    return b;
}

struct State {
    std::optional<Account> account;
    std::map<std::string, Session> sessions;
};

void toJson(JsonWriter& w, const State& s) {
    w.object([&] {
        w.member("account", s.account);
        w.member("sessions", s.sessions);
    });
}

Result<void> fromJson(const JsonObjectReader& in, State& s) {
    return in.fields(jsonField("account", s.account), jsonField("sessions", s.sessions));
}

struct Request {
    std::string op;
    std::string peer;
    std::string text;
    Bytes key, iv, payload;
    bool kex = false;
    WireBundle bundle;
    Bytes priv, pub, message, nonce, sig;
};

Result<void> fromJson(const JsonObjectReader& in, Request& r) {
    return in.fields(jsonField("op", r.op), jsonField("peer", r.peer), jsonField("text", r.text),
                     jsonField("key", r.key), jsonField("iv", r.iv), jsonField("payload", r.payload),
                     jsonField("kex", r.kex), jsonField("bundle", r.bundle), jsonField("priv", r.priv),
                     jsonField("pub", r.pub), jsonField("message", r.message), jsonField("nonce", r.nonce),
                     jsonField("sig", r.sig));
}

using testtool::Answer;
using testtool::okAnswer;

Result<Answer> handleSignatures(const Request& r) {
    if (r.op == "sign") {
        const std::optional<Key32> priv = crypto::key32(r.priv);
        if (!priv) return fail("priv must be 32 bytes");
        Result<crypto::Signature64> sig = fail("nonce must be 64 bytes");
        if (r.nonce.empty()) {
            sig = crypto::xeddsaSign(*priv, r.message);
        } else if (r.nonce.size() == 64) {
            sig = crypto::xeddsaSign(*priv, r.message, crypto::Nonce64(r.nonce.data(), 64));
        }
        if (!sig) return std::unexpected(sig.error());
        auto pub = DhKey::fromPrivate(*priv);
        if (!pub) return std::unexpected(pub.error());
        JsonWriter w;
        w.object([&] {
            w.member("sig", Bytes(sig->begin(), sig->end()));
            w.member("pub", Bytes(pub->pub().begin(), pub->pub().end()));
        });
        return w.take();
    }
    JsonWriter w;
    w.object([&] { w.member("valid", Verify(r.pub, r.message, r.sig)); });
    return w.take();
}

Result<Answer> handle(State& st, const Request& r) {
    if (r.op == "sign" || r.op == "verify") return handleSignatures(r);
    if (r.op == "init") {
        auto a = NewAccount(Time::now());
        if (!a) return std::unexpected(a.error());
        st.account = std::move(*a);
        st.sessions.clear();
    }
    if (!st.account) return fail("no account yet");
    Account& account = *st.account;
    if (r.op == "init" || r.op == "bundle") {
        JsonWriter w;
        w.object([&] { writeBundle(w, account); });
        return w.take();
    }
    if (r.op == "rotate") {
        if (auto ok = account.RotateSPK(Time::now()); !ok) return std::unexpected(ok.error());
        return okAnswer;
    }
    if (r.op == "state") return toJsonText(st);
    if (r.op == "start") {
        auto s = account.StartSession(fromWire(r.bundle));
        if (!s) return std::unexpected(s.error());
        st.sessions.insert_or_assign(r.peer, std::move(*s));
        return okAnswer;
    }
    if (r.op == "encrypt") {
        auto found = st.sessions.find(r.peer);
        if (found == st.sessions.end()) return fail("no session with " + r.peer);
        auto payload = EncryptPayload(asBytes(r.text));
        if (!payload) return std::unexpected(payload.error());
        auto key = found->second.Encrypt(payload->keyMaterial);
        if (!key) return std::unexpected(key.error());
        JsonWriter w;
        w.object([&] {
            w.member("key", key->message);
            w.member("kex", key->isKeyExchange);
            w.member("iv", Bytes(payload->iv.begin(), payload->iv.end()));
            w.member("payload", payload->ciphertext);
        });
        return w.take();
    }
    if (r.op == "decrypt") {
        // The receive path in miniature: a key exchange whose base key made the session we
        // have goes to that session; any other one is accepted as a new session.
        auto found = st.sessions.find(r.peer);
        Bytes keyMaterial;
        std::optional<std::uint32_t> prekeyID;
        if (r.kex) {
            auto kex = ParsePreKeyMessage(r.key);
            if (!kex) return std::unexpected(kex.error());
            if (found != st.sessions.end() && found->second.BaseKey() == kex->baseKey) {
                auto plain = found->second.Decrypt(kex->message);
                if (!plain) return std::unexpected(plain.error());
                keyMaterial = std::move(*plain);
            } else {
                auto accepted = account.Accept(*kex);
                if (!accepted) return std::unexpected(accepted.error());
                keyMaterial = std::move(accepted->plaintext);
                prekeyID = accepted->prekeyID;
                st.sessions.insert_or_assign(r.peer, std::move(accepted->session));
            }
        } else {
            if (found == st.sessions.end()) return fail("no session with " + r.peer);
            auto plain = found->second.Decrypt(r.key);
            if (!plain) return std::unexpected(plain.error());
            keyMaterial = std::move(*plain);
        }
        auto text = DecryptPayload(keyMaterial, r.iv, r.payload);
        if (!text) return std::unexpected(text.error());
        JsonWriter w;
        w.object([&] {
            w.member("text", asText(*text));
            if (prekeyID) w.member("prekeyId", *prekeyID);
        });
        return w.take();
    }
    return fail("unknown op " + jsonQuote(r.op));
}

int run() { return testtool::runJsonLines<State, Request>(handle); }

}  // namespace
}  // namespace velkin::omemo1

int main() { return velkin::omemo1::run(); }
