// The JSON of an OMEMO account record, which both generations keep in the same shape: the
// device id, the identity key, the current and the previous signed prekey, and the one-time
// prekeys under their decimal ids. Reading refuses an id that is not a 32-bit number.
#pragma once
#include <charconv>
#include <cstdint>
#include <map>
#include <string>

#include "e2e/crypto/dh_key.h"
#include "e2e/crypto/json_fields.h"

namespace velkin::crypto {

template <class Account>
void writeAccount(JsonWriter& w, const Account& a) {
    w.object([&] {
        w.member("deviceId", a.DeviceID);
        w.member("ik", a.IK);
        w.member("spk", a.SPK);
        if (a.OldSPK) w.member("oldSpk", *a.OldSPK);
        w.member("prekeys", a.Prekeys);
    });
}

template <class Account>
[[nodiscard]] Result<void> readAccount(const JsonObjectReader& in, Account& a) {
    std::map<std::string, DhKey> prekeys;
    auto ok = all([&] { return in.read("deviceId", a.DeviceID); },  //
                  [&] { return in.read("ik", a.IK); },              //
                  [&] { return in.read("spk", a.SPK); },            //
                  [&] { return in.read("oldSpk", a.OldSPK); },      //
                  [&] { return in.read("prekeys", prekeys); });
    if (!ok) return ok;
    a.Prekeys.clear();
    for (auto& [id, key] : prekeys) {
        std::uint32_t n = 0;
        const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
        if (ec != std::errc() || end != id.data() + id.size()) {
            return fieldFail(in, "prekeys", "bad prekey id " + jsonQuote(id));
        }
        a.Prekeys.insert_or_assign(n, std::move(key));
    }
    return {};
}

}  // namespace velkin::crypto
