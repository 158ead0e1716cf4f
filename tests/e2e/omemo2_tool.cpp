// omemo2_tool: the OMEMO 2 core as JSON over standard input and output, one request per line
// and one answer per line, so that another implementation can talk to it in tests.
//
// Requests ({"op": ...}):
//   init                          a new account                  -> {"deviceId", "bundle"}
//   bundle                        the current bundle             -> {"spkId","spk","spkSig","ik","prekeys":[{"id","pub"}]}
//   start    peer, bundle         a session from a peer's bundle -> {"ok":true}
//   encrypt  peer, text           payload + key blob             -> {"key","kex","payload"}
//   decrypt  peer, key, kex, payload                            -> {"text"[, "prekeyId"]}
//   rotate                        a new signed prekey            -> {"ok":true}
//   state                         the records as stored          -> {"account","sessions"}
// Byte strings are standard Base64. A failure answers {"error": text} and changes nothing.
// Between requests the whole state goes through its JSON form and back, so every step also
// proves that the stored records carry everything a session needs.
#include <iostream>
#include <map>
#include <string>

#include <boost/json.hpp>

#include "e2e/omemo2/account.h"
#include "platform/json.h"
#include "platform/json_read.h"
#include "tests/e2e/json_line_tool.h"

namespace velkin::omemo2 {

// The bundle in the tool's own JSON; beside the record so that the JSON templates find it.
void toJson(JsonWriter& w, const BundleKeys& b) {
    w.object([&] {
        w.member("spkId", b.SPKID);
        w.member("spk", b.SPK);
        w.member("spkSig", b.SPKSig);
        w.member("ik", b.IK);
        w.key("prekeys");
        w.array([&] {
            for (const auto& p : b.Prekeys) {
                w.object([&] {
                    w.member("id", p.ID);
                    w.member("pub", p.Pub);
                });
            }
        });
    });
}

Result<void> fromJson(const JsonObjectReader& in, PreKeyPub& p) {
    return in.fields(jsonField("id", p.ID), jsonField("pub", p.Pub));
}

Result<void> fromJson(const JsonObjectReader& in, BundleKeys& b) {
    return in.fields(jsonField("spkId", b.SPKID), jsonField("spk", b.SPK), jsonField("spkSig", b.SPKSig),
                     jsonField("ik", b.IK), jsonField("prekeys", b.Prekeys));
}

namespace {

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
    Bytes key;
    bool kex = false;
    Bytes payload;
    BundleKeys bundle;
};

Result<void> fromJson(const JsonObjectReader& in, Request& r) {
    return in.fields(jsonField("op", r.op), jsonField("peer", r.peer), jsonField("text", r.text),
                     jsonField("key", r.key), jsonField("kex", r.kex), jsonField("payload", r.payload),
                     jsonField("bundle", r.bundle));
}

using testtool::Answer;
using testtool::okAnswer;

Result<Answer> handle(State& st, const Request& r) {
    if (r.op == "init") {
        auto a = NewAccount(Time::now());
        if (!a) return std::unexpected(a.error());
        st.account = std::move(*a);
        st.sessions.clear();
        JsonWriter w;
        w.object([&] {
            w.member("deviceId", st.account->DeviceID);
            w.member("bundle", st.account->Bundle());
        });
        return w.take();
    }
    if (!st.account) return fail("no account yet");
    Account& account = *st.account;
    if (r.op == "bundle") return toJsonText(account.Bundle());
    if (r.op == "rotate") {
        if (auto ok = account.RotateSPK(Time::now()); !ok) return std::unexpected(ok.error());
        return okAnswer;
    }
    if (r.op == "state") return toJsonText(st);
    if (r.op == "start") {
        auto s = account.StartSession(r.bundle);
        if (!s) return std::unexpected(s.error());
        st.sessions.insert_or_assign(r.peer, std::move(*s));
        return okAnswer;
    }
    if (r.op == "encrypt") {
        auto found = st.sessions.find(r.peer);
        if (found == st.sessions.end()) return fail("no session with " + r.peer);
        auto payload = EncryptPayload(asBytes(r.text));
        if (!payload) return std::unexpected(payload.error());
        auto key = found->second.Encrypt(payload->keyAndTag);
        if (!key) return std::unexpected(key.error());
        JsonWriter w;
        w.object([&] {
            w.member("key", key->message);
            w.member("kex", key->isKeyExchange);
            w.member("payload", payload->ciphertext);
        });
        return w.take();
    }
    if (r.op == "decrypt") {
        // The receive path in miniature: a repeated key exchange goes to the session it made.
        Bytes keyBlob;
        std::optional<std::uint32_t> prekeyID;
        auto found = st.sessions.find(r.peer);
        Bytes auth = r.key;
        bool accept = false;
        if (r.kex) {
            auto info = KeyExchangeInfo(r.key);
            if (!info) return std::unexpected(info.error());
            accept = found == st.sessions.end() || !found->second.ReceivedE ||
                     !std::equal(found->second.ReceivedE->begin(), found->second.ReceivedE->end(), info->ek.begin(),
                                 info->ek.end());
            auth = std::move(info->authMessage);
        }
        if (accept) {
            auto accepted = account.AcceptKeyExchange(r.key);
            if (!accepted) return std::unexpected(accepted.error());
            keyBlob = std::move(accepted->plaintext);
            prekeyID = accepted->prekeyID;
            st.sessions.insert_or_assign(r.peer, std::move(accepted->session));
        } else {
            if (found == st.sessions.end()) return fail("no session with " + r.peer);
            auto plain = found->second.Decrypt(auth);
            if (!plain) return std::unexpected(plain.error());
            keyBlob = std::move(*plain);
        }
        auto text = DecryptPayload(keyBlob, r.payload);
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
}  // namespace velkin::omemo2

int main() { return velkin::omemo2::run(); }
