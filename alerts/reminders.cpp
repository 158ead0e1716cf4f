// Reminders as the idle loop drives them. This build keeps no reminders, so a tick has nothing
// to fire or nag about.
#include "core/app.h"

namespace velkin {

void App::fireReminders() {}

void App::nagReminders() {}

}  // namespace velkin
