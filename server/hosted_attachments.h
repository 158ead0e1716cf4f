// Pictures and files of people who signed in through the hosted sign-in: they go to the hosted
// attachment service instead of a local upload store. Publishing converts a picture as a local
// upload would and creates the attachment within the service's policy, under the page's upload
// intent (a retried upload makes the service answer with the same attachment); listing and
// clearing go page by page; the view is what the page shows of one attachment.
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "platform/json.h"
#include "platform/result.h"
#include "platform/time.h"
#include "server/host.h"
#include "server/tarnu_client.h"

namespace velkin {

// The request's attachment client through the mode's Host.
[[nodiscard]] Result<std::shared_ptr<TarnuClient>> shareClient(Host& host, const HttpRequest& request);

[[nodiscard]] Result<TarnuAttachment> publishAttachment(TarnuClient& client, std::span<const std::uint8_t> picture,
                                                        std::string_view name, std::string_view uploadIntent,
                                                        const Time& now);
[[nodiscard]] Result<TarnuAttachment> publishFileAttachment(TarnuClient& client, std::span<const std::uint8_t> file,
                                                            std::string_view name, std::string_view uploadIntent);
// Deletes every attachment, first page after first page, until a listing comes back empty.
[[nodiscard]] Result<void> clearShareAttachments(TarnuClient& client);

void writeAttachmentView(JsonWriter& w, const TarnuAttachment& attachment);
// GET /api/uploads of an identity user: one page of views with the policy's figures. The limit
// text ("" for the default of 50) must be a decimal number.
[[nodiscard]] Result<std::string> listShareAttachments(TarnuClient& client, std::string_view limit,
                                                       std::string_view cursor, bool hasCursor);

}  // namespace velkin
