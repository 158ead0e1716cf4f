// Reminders as the idle loop drives them. Firing and nagging belong to the reminders code;
// until it is in, a tick has nothing to fire.
#include "core/app.h"

namespace velkin {

void App::fireReminders() {}

void App::nagReminders() {}

}  // namespace velkin
