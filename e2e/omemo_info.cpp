/*
 * Writes the encryption panel's data as JSON, one overload per struct. An OmemoInfo is the
 * outermost object: its pgp and devices members lead the writer on to the PGPInfo and OmemoDevice
 * overloads, and PGPInfo's keys lead on to PGPKey.
 */
#include "e2e/omemo_info.h"

namespace velkin {

void toJson(JsonWriter& w, const OmemoDevice& d) {
    w.object([&] {
        w.member("id", d.ID);
        w.member("proto", d.Proto);
        w.member("label", d.Label, Omit::whenEmpty);
        w.member("fp", d.FP, Omit::whenEmpty);
        // Written even when empty, so a device without a trust record still carries a level, while
        // an unseen fingerprint leaves its member out.
        w.member("level", d.Level);
        w.member("own", d.Own, Omit::whenEmpty);
        w.member("this", d.This, Omit::whenEmpty);
    });
}

void toJson(JsonWriter& w, const PGPKey& k) {
    w.object([&] {
        w.member("fp", k.FP);
        w.member("level", k.Level);
        w.member("own", k.Own, Omit::whenEmpty);
    });
}

void toJson(JsonWriter& w, const PGPInfo& p) {
    w.object([&] {
        w.member("enabled", p.Enabled);
        w.member("supported", p.Supported);
        w.member("fp", p.FP, Omit::whenEmpty);
        w.member("keys", p.Keys);
        w.member("error", p.Error, Omit::whenEmpty);
    });
}

void toJson(JsonWriter& w, const OmemoInfo& i) {
    w.object([&] {
        w.member("enabled", i.Enabled);
        w.member("supported", i.Supported);
        w.member("mode", i.Mode);
        w.member("active", i.Active);
        w.member("proto", i.Proto, Omit::whenEmpty);
        w.member("pgp", i.PGP);
        // Id and fingerprint leave no member behind while there are none to show, as when the keys
        // are pending.
        w.member("deviceId", i.DeviceID, Omit::whenEmpty);
        w.member("fp", i.FP, Omit::whenEmpty);
        w.member("deviceId1", i.DeviceID1, Omit::whenEmpty);
        w.member("fp1", i.FP1, Omit::whenEmpty);
        w.member("keysPending", i.KeysPending, Omit::whenEmpty);
        w.member("devices", i.Devices);
        w.member("error", i.Error, Omit::whenEmpty);
    });
}

}  // namespace velkin
