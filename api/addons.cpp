/*
 * Loads the add-ons from a folder and returns them in their browser form.
 */
#include "api/events.h"

namespace velkin {

std::vector<Addon> addonList(const std::filesystem::path& addonDir) { return addonsForBrowser(loadAddons(addonDir)); }

}  // namespace velkin
