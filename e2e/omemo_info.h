// What the encryption panel shows for one contact (or the account itself): whether each
// scheme is on and usable, the chat's mode and the scheme the next message would use, this
// device's ids and fingerprints, and every device and key of the contact with its trust.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/json.h"

namespace velkin {

struct OmemoDevice {
    std::uint32_t ID = 0;
    std::string Proto{};  // "omemo" or "omemo1"
    std::string Label{};
    std::string FP{};     // empty while its keys have not been seen
    std::string Level{};  // the trust level, empty without a record
    bool Own = false;     // a device of the own account
    bool This = false;    // this very device
};

struct PGPKey {
    std::string FP{};  // display form
    std::string Level{};
    bool Own = false;
};

struct PGPInfo {
    bool Enabled = false;
    bool Supported = false;  // at least one of the contact's keys can be encrypted to
    std::string FP{};        // the own key's fingerprint
    std::vector<PGPKey> Keys{};
    std::string Error{};
};

struct OmemoInfo {
    bool Enabled = false;    // OMEMO is on for the account
    bool Supported = false;  // the contact lists OMEMO devices
    std::string Mode{};      // the chat's mode; empty for the own account
    bool Active = false;     // a scheme would carry the next message
    std::string Proto{};     // that scheme
    PGPInfo PGP{};
    std::uint32_t DeviceID = 0;
    std::string FP{};
    std::uint32_t DeviceID1 = 0;
    std::string FP1{};
    // This device's OMEMO keys are not saved yet (the account has not connected since they
    // were made): no id or fingerprint is shown, as a restart would make others.
    bool KeysPending = false;
    std::vector<OmemoDevice> Devices{};  // OMEMO 2 first, then the original OMEMO
    std::string Error{};                 // what went wrong while filling the OMEMO 2 part
};

void toJson(JsonWriter& w, const OmemoDevice& d);
void toJson(JsonWriter& w, const PGPKey& k);
void toJson(JsonWriter& w, const PGPInfo& p);
void toJson(JsonWriter& w, const OmemoInfo& i);

}  // namespace velkin
