#include <array>
#include <string_view>

#include "api/events.h"
#include "core/app.h"
#include "platform/files.h"

namespace velkin {

namespace {

// Avatars are at most 2 MiB when stored; anything much larger is not one of ours.
constexpr std::size_t maxAvatarBytes = 8 << 20;

bool isAvatarName(std::string_view hash) {
    if (hash.size() != 40) return false;
    for (char c : hash) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// The picture types of the browser's sniffing rules that an avatar may be; empty for others.
std::string_view pictureType(std::string_view bytes) {
    using namespace std::string_view_literals;
    if (bytes.starts_with("\x89PNG\r\n\x1a\n"sv)) return "image/png";
    if (bytes.starts_with("\xff\xd8\xff"sv)) return "image/jpeg";
    if (bytes.starts_with("GIF87a"sv) || bytes.starts_with("GIF89a"sv)) return "image/gif";
    if (bytes.size() >= 14 && bytes.starts_with("RIFF"sv) && bytes.substr(8, 6) == "WEBPVP"sv) return "image/webp";
    return {};
}

}  // namespace

HttpResponse serveAvatar(const App& app, HttpRequest& request) {
    std::string_view hash = request.param("hash");
    if (!isAvatarName(hash)) return HttpResponse::notFound();
    auto bytes = readFile(app.avatarDir / std::string(hash), maxAvatarBytes);
    if (!bytes) return HttpResponse::notFound();
    std::string_view type = pictureType(*bytes);
    if (type.empty()) return HttpResponse::notFound();

    HttpResponse response;
    response.headers.set("Content-Type", type);
    response.headers.set("Cache-Control", "private, max-age=31536000, immutable");
    response.headers.set("Content-Security-Policy", "default-src 'none'; sandbox");
    response.headers.set("X-Content-Type-Options", "nosniff");
    response.body = std::move(*bytes);
    return response;
}

}  // namespace velkin
