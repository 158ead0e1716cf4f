// The part of the encryption panel both OMEMO schemes fill the same way: a contact's devices
// in the order of their list, each with its fingerprint and trust.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "e2e/omemo_info.h"
#include "e2e/omemo_state.h"
#include "e2e/pep.h"

namespace velkin::e2e {

// Appends `jid`'s listed devices to `info.Devices`. `self` is this device's id and `selfFP` its
// fingerprint, shown as verified. A device without a trust record is met for the first time
// here: `fetchBundle(jid, id)` gives its keys (or an error) and the first-use decision is made
// now, on a bundle that passed its checks, as a message from it would make it.
template <class State, class FetchBundle>
void appendPanelDevices(OmemoInfo& info, State& st, const DeviceInfo& list, const std::string& jid,
                        const std::string& own, std::uint32_t self, const std::string& selfFP,
                        std::string_view proto, FetchBundle&& fetchBundle) {
    for (const std::uint32_t id : list.IDs) {
        OmemoDevice d{.ID = id, .Proto = std::string(proto)};
        if (auto it = list.Label.find(id); it != list.Label.end()) d.Label = it->second;
        d.Own = jid == own;
        d.This = d.Own && id == self;
        if (d.This) {
            d.FP = selfFP;
            d.Level = std::string(levelVerified);
            info.Devices.push_back(std::move(d));
            continue;
        }
        const std::string key = deviceKey(jid, id);
        auto record = [&]() -> std::optional<DeviceTrust> {
            auto lock = st.lock();
            auto it = st.file().Trust.find(key);
            if (it == st.file().Trust.end()) return std::nullopt;
            return it->second;
        };
        auto trust = record();
        if (!trust) {
            if (auto bundle = fetchBundle(jid, id)) {
                st.trustDevice(jid, id, bundle->IK);
                trust = record();
            }
        }
        if (trust) {
            d.FP = trust->FP;
            d.Level = trust->Level;
        }
        info.Devices.push_back(std::move(d));
    }
}

}  // namespace velkin::e2e
