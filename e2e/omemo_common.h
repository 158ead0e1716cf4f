// What both OMEMO schemes do the same way over their own kinds of state, session and bundle:
// the session to a remote device under the first-use trust rule, and the encryption panel's
// device rows.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "e2e/omemo_info.h"
#include "e2e/omemo_state.h"
#include "e2e/pep.h"
#include "platform/result.h"

namespace velkin::e2e {

// Whether a message may go to the device, with a session ready when it may: a known session is
// judged by the identity key it was made with; otherwise `fetchBundle(jid, device)` gives the
// device's keys, they are judged, and a session is started from them.
template <class State, class FetchBundle>
[[nodiscard]] Result<bool> sessionForDevice(State& state, const std::string& jid, std::uint32_t device,
                                            FetchBundle&& fetchBundle) {
    const std::string key = deviceKey(jid, device);
    std::optional<std::decay_t<decltype(state.file().Sessions.begin()->second.RemoteIK)>> remote;
    {
        auto lock = state.lock();
        if (auto it = state.file().Sessions.find(key); it != state.file().Sessions.end()) remote = it->second.RemoteIK;
    }
    if (remote) return state.trustDevice(jid, device, *remote).trusted;
    VELKIN_TRY(bundle, fetchBundle(jid, device));
    if (!state.trustDevice(jid, device, bundle.IK).trusted) return false;
    auto lock = state.lock();
    // Another send may have started one meanwhile (a reply and the follow-up task, say): keep
    // that one, or the other side would get two key exchanges and lose messages of the first.
    if (state.file().Sessions.contains(key)) return true;
    VELKIN_TRY(session, state.account().StartSession(bundle));
    state.file().Sessions.emplace(key, std::move(session));
    return true;
}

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
