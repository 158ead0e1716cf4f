// Desktop mode's tickets for the page's reads that cannot carry the launch token in a header
// (core/launch_tickets.h): POST /api/ticket {"keep": "<a ticket>"} answers {"ticket", "seconds"},
// the same ticket kept alive when it still lives, else a new one. Only a request carrying the
// token reaches it: the guard lets no ticket or cookie write.
#pragma once
#include <memory>

#include "core/launch_tickets.h"
#include "platform/http/router.h"

namespace velkin {

void registerTicketRoute(Router& router, std::shared_ptr<LaunchTickets> tickets);

}  // namespace velkin
