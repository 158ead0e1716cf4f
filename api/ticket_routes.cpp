/*
 * Hands the ticket the page holds to the shared ticket store and answers with the one to use from
 * now on.
 */
#include "api/ticket_routes.h"

#include <string>

#include "api/frame.h"

namespace velkin {

namespace {

struct TicketRequest {
    std::string Keep;
};
Result<void> fromJson(const JsonObjectReader& in, TicketRequest& v) { return in.fields(jsonField("keep", v.Keep)); }

struct TicketView {
    std::string Ticket;
    long long Seconds = 0;
};
void toJson(JsonWriter& w, const TicketView& v) {
    w.object([&] {
        w.member("ticket", v.Ticket);
        w.member("seconds", v.Seconds);
    });
}

}  // namespace

void registerTicketRoute(Router& router, std::shared_ptr<LaunchTickets> tickets) {
    router.handle("POST /api/ticket", wrap([tickets](HttpRequest& request) -> Result<ApiValue> {
        VELKIN_TRY(asked, body<TicketRequest>(request));
        // Whole seconds, any fraction dropped. The answer names the full lifetime for a kept
        // ticket just as for a new one.
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(LaunchTickets::lifetime).count();
        return TicketView{tickets->issue(asked.Keep), static_cast<long long>(seconds)};
    }));
}

}  // namespace velkin
