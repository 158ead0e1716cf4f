/*
 * Wraps the host's session JSON in a handler that shares ownership of the host.
 */
#include "api/session.h"

#include <boost/json/value.hpp>

namespace velkin {

handler sessionRoute(std::shared_ptr<Host> host) {
    return [host = std::move(host)](HttpRequest& request) -> Result<ApiValue> {
        return ApiValue(boost::json::value(host->Session(request)));
    };
}

}  // namespace velkin
