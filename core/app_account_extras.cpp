// The App's side of avatars: the photos of vCards kept under avatarDir.
#include "accounts/avatars.h"
#include "core/app.h"

namespace velkin {

std::string App::saveVCardPhoto(std::string_view vcard) { return velkin::saveVCardPhoto(avatarDir, vcard); }

}  // namespace velkin
