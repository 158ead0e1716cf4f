/*
 * Turns schemes into their written names and back, and supplies the reading used when no scheme is
 * on.
 */
#include "messages/e2e_hooks.h"

namespace velkin {

std::string_view schemeName(Scheme scheme) {
    switch (scheme) {
    case Scheme::omemo2: return "omemo";
    case Scheme::omemo1: return "omemo1";
    case Scheme::openpgp: return "openpgp";
    }
    return "";
}

std::optional<Scheme> schemeNamed(std::string_view name) {
    // The search goes through schemeName, so the names stand in one place, but a new scheme must
    // be added to this list or its name is not recognised.
    for (Scheme scheme : {Scheme::omemo2, Scheme::omemo1, Scheme::openpgp}) {
        if (schemeName(scheme) == name) return scheme;
    }
    return std::nullopt;
}

EncResult PlainOnly::decrypt(Scheme, const xmpp::XMLElement&, Out, const xmpp::Chat& chat) {
    EncResult r;
    r.text = chat.Text;
    return r;
}

}  // namespace velkin
