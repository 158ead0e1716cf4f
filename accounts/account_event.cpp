/*
 * Turns an account event into JSON as the hub publishes it. The one state change is tested twice
 * because id and mam fall between its error and state members in name order.
 */
#include "accounts/account_event.h"

#include "core/hub.h"

namespace velkin {

void toJson(JsonWriter& w, const AccountEvent& e) {
    w.object([&] {
        if (e.avatar) w.member("avatar", *e.avatar);
        if (e.carbons) w.member("carbons", *e.carbons);
        if (e.stateChange) {
            w.member("cert", e.stateChange->cert);
            w.member("error", e.stateChange->error);
        }
        w.member("id", e.id);
        if (e.mam) w.member("mam", *e.mam);
        if (e.stateChange) w.member("state", e.stateChange->state);
    });
}

void AccountEvent::publish(Hub& hub) const {
    hub.Publish("account", [&](JsonWriter& w) { toJson(w, *this); });
}

}  // namespace velkin
