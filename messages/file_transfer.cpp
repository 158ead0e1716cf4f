/*
 * Sends a file by storing it at an HTTP upload service and messaging its address. `sendFile` finds
 * the service and decides on sealing, `uploadFile` seals the bytes, asks for a slot and PUTs them
 * there, and only then does the address go out. A sealed file's IV and key travel in the link's
 * fragment, which `parseAESGCM` and `openFile` take apart again. The service found and the origin
 * of its download addresses are shared in `cache_`, guarded by `cache_.mu`. Methods ending in
 * `Locked` expect the caller to hold that mutex.
 */
#include "messages/file_transfer.h"

#include <algorithm>
#include <charconv>
#include <thread>

#include "accounts/avatars.h"
#include "accounts/conn.h"
#include "accounts/iq.h"
#include "core/app.h"
#include "e2e/crypto/aes.h"
#include "messages/e2e_hooks.h"
#include "messages/send.h"
#include "platform/encoding.h"
#include "platform/http/exchange.h"
#include "platform/id.h"
#include "platform/utf8.h"
#include "platform/xml_writer.h"
#include "xmpp/namespaces.h"

namespace velkin {

namespace {

// Sealing writes 12 + 32 = 44 bytes of key material, which makes a fragment of 88 hex digits.
constexpr std::size_t ivSize = 12;
constexpr std::size_t keySize = 32;

// The view borrows the text's memory, so the text must outlive it.
crypto::ByteView bytesOf(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }
std::string textOf(const Bytes& b) { return std::string(b.begin(), b.end()); }

bool mentions(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

}  // namespace

// ---- discovery answers and slot replies ----

bool offersUpload(const xmpp::DiscoResult& info) {
    return std::find(info.Features.begin(), info.Features.end(), xmpp::ns::httpUpload) != info.Features.end();
}

// A later "max-file-size" field replaces an earlier one even when it can't be read: "1000"
// followed by "10 MB" ends as 0, no limit. A field without a value is skipped and leaves the
// earlier limit standing.
std::int64_t uploadLimitOf(const xmpp::DiscoResult& info) {
    std::int64_t limit = 0;
    for (const auto& form : info.X) {
        for (const auto& field : form.Field) {
            if (field.Var != "max-file-size" || field.Value.empty()) continue;
            const std::string_view text = trimSpace(field.Value.front());
            std::int64_t n = 0;
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
            // The number must fill the whole text. For "10 MB" the parse stops at the blank with n
            // = 10, so `end` is short of the text's end and the limit becomes 0.
            limit = ec == std::errc() && end == text.data() + text.size() && n > 0 ? n : 0;
        }
    }
    return limit;
}

Result<xmpp::Slot> slotFromReply(const ReplyOutcome& reply) {
    if (reply.error) {
        // An error can come together with the stanza that caused it. That stanza is read first
        // because it says more than the general error, which is returned when nothing below
        // matches.
        const auto* iq = reply.value ? std::get_if<xmpp::IQ>(&*reply.value) : nullptr;
        if (iq && iq->Type == "error") {
            const xmpp::IQError& e = iq->Error;
            // This has to come before the condition tests: a too-large refusal can carry
            // "not-acceptable" as its condition and name the size only in a nested element, and
            // would then get the vaguer message. Hence the search through the condition, the text
            // and the raw query.
            if (mentions(e.Condition, "file-too-large") || mentions(e.Text, "file-too-large") ||
                mentions(iq->Query, "file-too-large"))
                return fail("that file is larger than the server accepts");
            if (e.Condition == "resource-constraint") return fail("the server has no room for more files right now");
            if (e.Condition == "not-acceptable") return fail("the server won't accept that file");
        }
        return std::unexpected(*reply.error);
    }
    const auto* slot = reply.value ? std::get_if<xmpp::Slot>(&*reply.value) : nullptr;
    if (!slot || slot->XMLName.space != xmpp::ns::httpUpload || slot->XMLName.local != "slot" || slot->Put.Url.empty() ||
        slot->Get.Url.empty())
        return fail("the server gave no place to put the file");
    return *slot;
}

// Names are compared in lower case but passed on as the server spelled them. A value with a line
// break inside would start a new header line in the request, so that header is dropped whole, not
// repaired.
Headers slotHeaders(const xmpp::SlotPut& put) {
    Headers out;
    for (const auto& h : put.Headers) {
        const std::string name = toLower(h.Name);
        if (name != "authorization" && name != "cookie" && name != "expires") continue;
        const std::string_view value = trimSpace(h.Value);
        if (value.empty() || value.find_first_of("\r\n") != std::string_view::npos) continue;
        out.add(h.Name, value);
    }
    return out;
}

std::vector<std::string> ownHostsOf(const Account& account) {
    std::vector<std::string> out;
    const std::string_view bare = bareOf(account.JID);
    // A JID without "@", or with nothing after it, adds no domain.
    if (auto at = bare.find('@'); at != std::string_view::npos && at + 1 < bare.size())
        out.push_back(toLower(bare.substr(at + 1)));
    std::string_view server = trimSpace(account.Server);
    if (!server.empty()) {
        const auto colon = server.rfind(':');
        const auto open = server.rfind('[');
        const auto close = server.rfind(']');
        // Tells a port's colon from the colons of a bracketed IPv6 address. In "[a::b]:5222" the
        // last colon follows the "]", so the port is cut off; in "[a::b]" it lies before the "]"
        // and the text stays whole. The brackets are removed afterwards, giving "a::b" in both
        // cases.
        const bool insideBrackets = open != std::string_view::npos && colon > open &&
                                    (close == std::string_view::npos || colon < close);
        if (colon != std::string_view::npos && !insideBrackets) server = server.substr(0, colon);
        while (!server.empty() && server.front() == '[') server.remove_prefix(1);
        while (!server.empty() && server.back() == ']') server.remove_suffix(1);
        if (!server.empty()) out.push_back(toLower(server));
    }
    return out;
}

std::optional<RemoteTls> caTLS(std::string_view pem) {
    if (trimSpace(pem).empty()) return std::nullopt;
    return RemoteTls{std::string(pem)};
}

// ---- the PUT ----

Result<void> putToSlot(const xmpp::SlotPut& put, std::string_view data, std::string_view contentType,
                       const std::vector<std::string>& ownHosts, const std::optional<RemoteTls>& tls,
                       const AddressPolicy* policy) {
    auto target = parseAddress(put.Url);
    // An address with user information in it is refused, along with one that has no host.
    if (!target || target->host.empty() || target->hasUser)
        return fail("the server gave an upload address that can't be used");
    // This one answer decides about plain http, both in the scheme test and in the client's
    // options.
    const bool own = hostAllowed(ownHosts, target->host);
    if (target->scheme != "https" && !(target->scheme == "http" && own))
        return fail("the server gave an upload address that isn't secure (https)");

    // `AnyHost` is needed because a slot may lie on a host unrelated to the account's server. The
    // exceptions for plain http and private addresses stay tied to the account's own hosts.
    fetchOpts options;
    options.AnyHost = true;
    options.AllowHTTP = own;
    options.HTTPHosts = ownHosts;
    options.PrivateOK = ownHosts;
    options.Timeout = putTimeout;
    options.TLS = tls;
    VELKIN_TRY(client, newRemoteClient(options, policy ? *policy : systemAddressPolicy()));
    // The slot's address is where this file goes; anywhere else it might point us is no
    // place the server handed out, so a redirect is the answer itself.
    client->keepRedirects();

    RemoteRequest request;
    request.method = "PUT";
    request.url = target->url;
    request.headers = slotHeaders(put);
    // This must be the type named in the slot request, since the service may hold the PUT to it;
    // `uploadFile` passes the same string to both. `slotHeaders` lets no Content-Type through, so
    // nothing from the slot competes with it.
    request.headers.set("Content-Type", contentType);
    request.body = std::string(data);
    auto answer = client->send(request);
    if (!answer) return failf("couldn't upload the file: {}", answer.error().message());
    // As redirects are not followed, a 302 ends up here and counts as a refusal.
    if (answer->status != 200 && answer->status != 201 && answer->status != 204)
        return failf("the server refused the file ({})", answer->status);
    return {};
}

// ---- sealed files and their links ----

Result<SealedFile> sealFile(std::string_view data) {
    std::array<std::uint8_t, keySize> key{};
    std::array<std::uint8_t, ivSize> iv{};
    randomBytes(key);
    randomBytes(iv);
    VELKIN_TRY(sealed, crypto::aesGcmSeal(key, iv, bytesOf(data), {}));
    return SealedFile{textOf(sealed), hexEncode(iv) + hexEncode(key)};
}

// Takes a 12-byte or a 16-byte IV, though `sealFile` writes only the shorter. The key is the last
// 32 bytes, so the IV's length is what remains: 96 hex digits are 48 bytes, and 48 - 32 = 16.
// Other lengths are refused before any decryption.
Result<std::string> openFile(std::string_view sealed, std::string_view fragment) {
    auto material = hexDecode(fragment);
    if (!material || (material->size() != ivSize + keySize && material->size() != 16 + keySize))
        return fail("the key in that link isn't valid");
    const std::size_t ivLength = material->size() - keySize;
    // Both views point into `material`, which must stay alive and unchanged until the decryption
    // is done.
    const crypto::ByteView iv(material->data(), ivLength);
    const crypto::ByteView key(material->data() + ivLength, keySize);
    auto opened = crypto::aesGcmOpen(key, iv, bytesOf(sealed), {});
    // GCM checks its tag over the whole file, so a wrong key, a changed byte and a cut-off
    // download all end here, and no partial content is returned.
    if (!opened) return fail("couldn't decrypt that file (the key doesn't fit it)");
    return textOf(*opened);
}

Result<AESGCMLink> parseAESGCM(std::string_view link) {
    std::string_view rest;
    std::string scheme;
    if (link.starts_with("aesgcm://")) {
        rest = link.substr(9);
        scheme = "https";
    } else if (link.starts_with("aesgcm+http://")) {
        rest = link.substr(14);
        scheme = "http";
    } else {
        return fail("not an encrypted file link");
    }
    const auto hash = rest.rfind('#');
    if (hash == std::string_view::npos) return fail("that link has no key");
    return AESGCMLink{scheme + "://" + std::string(rest.substr(0, hash)), std::string(rest.substr(hash + 1))};
}

std::string aesgcmLink(std::string_view address, std::string_view fragment) {
    const std::string tail = "#" + std::string(fragment);
    if (address.starts_with("https://")) return "aesgcm://" + std::string(address.substr(8)) + tail;
    if (address.starts_with("http://")) return "aesgcm+http://" + std::string(address.substr(7)) + tail;
    return "aesgcm://" + std::string(address) + tail;
}

std::string aesgcmName(std::string_view address) {
    auto parsed = parseAddress(address);
    if (!parsed) return "file";
    // The path of the parsed address, without query and fragment.
    std::string_view path = parsed->url;
    // The scheme is removed first so that its two slashes aren't taken for the start of the path.
    if (auto scheme = path.find("://"); scheme != std::string_view::npos) path.remove_prefix(scheme + 3);
    const auto slash = path.find('/');
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
    path = path.substr(0, path.find_first_of("?#"));
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    // With no slash left, `rfind` gives npos, and npos + 1 wraps to 0, so the whole (then empty)
    // path is taken.
    const std::string_view segment = path.substr(path.rfind('/') + 1);
    if (segment.empty()) return "file";
    // Decoding follows the split, so an encoded slash can't move the segment's start, and precedes
    // `cleanName`, which therefore sees the real characters. "/a/b%20c.txt?x=1" reaches it as "b
    // c.txt". A segment that can't be decoded is used raw.
    std::string name = cleanName(detail::percentDecode(segment).value_or(std::string(segment)));
    if (name.empty() || name == "image") return "file";
    return name;
}

// The first match wins, so the order of the tests matters. Only the first 512 bytes are looked at,
// and empty input ends as plain text.
std::string sniffContentType(std::string_view bytes) {
    using namespace std::string_view_literals;
    const std::string_view head = bytes.substr(0, 512);
    // markup, after leading blanks
    std::string_view text = head;
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
                             text.front() == '\r' || text.front() == '\f'))
        text.remove_prefix(1);
    for (std::string_view tag : {"<!DOCTYPE HTML"sv, "<HTML"sv, "<HEAD"sv, "<SCRIPT"sv, "<IFRAME"sv, "<H1"sv, "<DIV"sv,
                                 "<FONT"sv, "<TABLE"sv, "<A"sv, "<STYLE"sv, "<TITLE"sv, "<B"sv, "<BODY"sv, "<BR"sv,
                                 "<P"sv, "<!--"sv}) {
        // A tag counts only with a blank or ">" right behind it, so one more byte is needed. "<a>"
        // is HTML, while "<abbr>" matches "<A" but goes on with "b" and is not.
        if (text.size() <= tag.size()) continue;
        if (toUpper(text.substr(0, tag.size())) != tag) continue;
        const char next = text[tag.size()];
        if (next == ' ' || next == '>') return "text/html; charset=utf-8";
    }
    if (text.starts_with("<?xml"sv)) return "text/xml; charset=utf-8";
    if (head.starts_with("%PDF-"sv)) return "application/pdf";
    if (head.starts_with("%!PS-Adobe-"sv)) return "application/postscript";
    if (head.starts_with("\xFE\xFF"sv)) return "text/plain; charset=utf-16be";
    if (head.starts_with("\xFF\xFE"sv)) return "text/plain; charset=utf-16le";
    if (head.starts_with("\xEF\xBB\xBF"sv)) return "text/plain; charset=utf-8";
    if (auto picture = sniffPicture(head); !picture.empty()) return std::string(picture);
    // The `sv` suffix keeps the zero byte in the pattern; a plain C string would end before it and
    // match on "OggS" alone.
    if (head.starts_with("OggS\x00"sv)) return "application/ogg";
    // RIFF is a container for several formats, told apart by bytes 8 to 11. The size test must
    // come first, as `substr(8, 4)` throws on fewer than 8 bytes.
    if (head.size() >= 12 && head.starts_with("RIFF"sv) && head.substr(8, 4) == "WAVE"sv) return "audio/wave";
    if (head.size() >= 12 && head.starts_with("RIFF"sv) && head.substr(8, 4) == "AVI "sv) return "video/avi";
    if (head.size() >= 12 && head.starts_with("FORM"sv) && head.substr(8, 4) == "AIFF"sv) return "audio/aiff";
    if (head.starts_with("ID3"sv)) return "audio/mpeg";
    if (head.starts_with("MThd\x00\x00\x00\x06"sv)) return "audio/midi";
    if (head.starts_with("\x1A\x45\xDF\xA3"sv)) return "video/webm";
    if (head.size() >= 12) {
        // an ISO media file: a box of the given size whose type is "ftyp" with an mp4 brand
        const auto u = [&](std::size_t i) { return static_cast<std::uint8_t>(head[i]); };
        // The box size is big-endian. The bytes are cast to unsigned first, since a negative
        // `char` would spoil the sum.
        const std::size_t box = (std::size_t(u(0)) << 24) | (std::size_t(u(1)) << 16) | (std::size_t(u(2)) << 8) | u(3);
        if (box % 4 == 0 && box <= head.size() && head.substr(4, 4) == "ftyp"sv) {
            // Brands are four bytes each. A box of 24 bytes has them at 8, 16 and 20.
            for (std::size_t at = 8; at + 3 <= box && at + 3 <= head.size(); at += 4) {
                if (at == 12) continue;  // the minor version
                // Three letters are compared, so "mp41" and "mp42" both match. A file listing only
                // other brands falls through, and the zero byte that begins its box size makes it
                // "application/octet-stream".
                if (head.substr(at, 3) == "mp4"sv) return "video/mp4";
            }
        }
    }
    if (head.starts_with("\x1F\x8B\x08"sv)) return "application/x-gzip";
    if (head.starts_with("PK\x03\x04"sv)) return "application/zip";
    if (head.starts_with("Rar!\x1A\x07\x00"sv) || head.starts_with("Rar!\x1A\x07\x01\x00"sv))
        return "application/x-rar-compressed";
    if (head.starts_with("\x00\x61\x73\x6D"sv)) return "application/wasm";
    if (head.starts_with("wOFF"sv)) return "font/woff";
    if (head.starts_with("wOF2"sv)) return "font/woff2";
    for (char c : head) {
        const auto b = static_cast<std::uint8_t>(c);
        // Tab, line feed, form feed, carriage return and escape (0x1B) are allowed in text, as are
        // bytes from 0x80 up. Any other control byte below 0x20 means binary.
        if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F))
            return "application/octet-stream";
    }
    return "text/plain; charset=utf-8";
}

// ---- the account's side ----

std::vector<std::string> FileTransfer::ownHosts() { return ownHostsOf(conn_.cfgCopy()); }

std::optional<RemoteTls> FileTransfer::httpTLSConfig() { return caTLS(conn_.cfgCopy().CACert); }

Result<UploadService> FileTransfer::uploadService() {
    std::lock_guard lock(cache_.mu);
    return uploadServiceLocked();
}

// Kept apart from `uploadService` because `downloadOrigin` already holds the mutex, which can't be
// locked twice by one thread.
Result<UploadService> FileTransfer::uploadServiceLocked() {
    const auto now = conn_.clock().monotonic();
    if (cache_.ended) {
        const auto age = now - *cache_.ended;
        if (cache_.err && age < std::chrono::minutes(1)) return std::unexpected(*cache_.err);
        if (!cache_.err && cache_.svc && age < std::chrono::minutes(10)) return *cache_.svc;
    }
    auto found = findUploadService();
    // Both are cleared first, so after a search exactly one of service and error is set.
    cache_.svc.reset();
    cache_.err.reset();
    if (found) {
        cache_.svc = *found;
    } else {
        cache_.err = found.error();
    }
    // The time is taken again after the search, so a slow one doesn't use up part of the answer's
    // lifetime.
    cache_.ended = conn_.clock().monotonic();
    return found;
}

// On false the cache is left as it was. On success the old error is cleared too, so an upload also
// ends the waiting time after a failed `downloadOrigin`.
bool FileTransfer::rememberOriginLocked(const xmpp::Slot& slot) {
    auto get = parseAddress(slot.Get.Url);
    if (!get || get->host.empty() || get->hasUser || (get->scheme != "https" && get->scheme != "http")) return false;
    cache_.origin = addressOrigin(*get);
    cache_.originErr.reset();
    cache_.originAt = conn_.clock().monotonic();
    return true;
}

// Asks the server nothing itself, but waits for the lock while another caller's search is running.
std::optional<std::string> FileTransfer::knownDownloadOrigin() {
    std::lock_guard lock(cache_.mu);
    return cache_.origin;
}

Result<std::string> FileTransfer::downloadOrigin() {
    std::lock_guard lock(cache_.mu);
    if (cache_.originAt) {
        const auto age = conn_.clock().monotonic() - *cache_.originAt;
        if (cache_.origin && !cache_.originErr && age < std::chrono::minutes(10)) return *cache_.origin;
        if (cache_.originErr && age < std::chrono::minutes(1)) return std::unexpected(*cache_.originErr);
    }
    // The slot is asked for and never filled: the service hands out its address with it and
    // keeps nothing of it but a place that expires unused.
    auto slot = [&]() -> Result<xmpp::Slot> {
        VELKIN_TRY(service, uploadServiceLocked());
        return requestSlot(service.JID, "file", 1, "application/octet-stream");
    }();
    // `rememberOriginLocked` has just set the origin when it returns true, so reading it here is
    // valid.
    if (slot && rememberOriginLocked(*slot)) return *cache_.origin;
    // Only the error is replaced. An origin learned earlier stays, and `knownDownloadOrigin` still
    // gives it.
    cache_.originErr = slot ? Error("the server gave a download address that can't be used") : slot.error();
    cache_.originAt = conn_.clock().monotonic();
    return std::unexpected(*cache_.originErr);
}

Result<UploadService> FileTransfer::findUploadService() {
    const std::string dom = conn_.domain();
    // A failure here isn't final: the domain's items are tried next, and a service among them is
    // enough.
    Conn::DiscoInfoOutcome own = conn_.discoInfo(dom, uploadInfoTimeout);
    if (!own.error && offersUpload(own.info)) return UploadService{dom, uploadLimitOf(own.info)};

    Conn::DiscoItemsOutcome items = conn_.discoItems(dom);
    if (items.error) return std::unexpected(*items.error);
    std::vector<std::string> jids;
    for (const auto& item : items.items) {
        // Items with an empty JID count towards the limit too, although they are not asked.
        if (static_cast<int>(jids.size()) == uploadProbeLimit) break;
        jids.push_back(item.Jid);
    }
    // Sized before the threads start and never resized, with one element per probe. Each thread
    // writes only its own element, so no lock is needed.
    std::vector<std::optional<UploadService>> offered(jids.size());
    {
        // The threads use `jids` and `offered` by reference. Leaving this block joins them, which
        // must happen before the results are read. Asking 25 items in turn at 8 seconds each could
        // take 200 seconds, with the cache's lock held throughout.
        std::vector<std::jthread> probes;
        for (std::size_t i = 0; i < jids.size(); ++i) {
            if (jids[i].empty()) continue;
            probes.emplace_back([this, &jids, &offered, i] {
                Conn::DiscoInfoOutcome info = conn_.discoInfo(jids[i], uploadInfoTimeout);
                if (!info.error && offersUpload(info.info))
                    offered[i] = UploadService{jids[i], uploadLimitOf(info.info)};
            });
        }
    }  // every probe has ended here
    // Goes by the server's order, not by which probe answered first, so the choice doesn't depend
    // on timing.
    for (auto& o : offered)
        if (o) return *o;
    return fail("this server doesn't offer file upload");
}

// `size` must be the number of bytes the PUT will carry, so for a sealed file it includes the
// 16-byte tag.
Result<xmpp::Slot> FileTransfer::requestSlot(std::string_view service, std::string_view name, std::int64_t size,
                                             std::string_view contentType) {
    // The pending table takes the answer only from the service asked and with this request's
    // id; a slot anybody else sends with a guessed id is an ordinary stanza and changes nothing.
    const std::string request = XmlWriter::emptyElement(
        "request", {{"xmlns", xmpp::ns::httpUpload}, {"filename", name}, {"size", size}, {"content-type", contentType}});
    return slotFromReply(conn_.rawWait("get", service, request, slotTimeout));
}

Result<void> FileTransfer::putFile(std::string_view data, std::string_view contentType, const xmpp::Slot& slot) {
    return putToSlot(slot.Put, data, contentType, ownHosts(), httpTLSConfig(), conn_.app().fileAddresses);
}

Result<std::string> FileTransfer::uploadFile(std::string_view name, std::string_view contentType,
                                             std::string_view data, Seal seal) {
    if (data.empty()) return fail("that file is empty");
    VELKIN_TRY(service, uploadService());
    std::string fileName = cleanName(name);
    if (fileName.empty() || fileName == "image") fileName = "file";
    // Sniffing sees the plain bytes, before sealing, and only when the caller gave no type.
    std::string type = contentType.empty() ? sniffContentType(data) : std::string(contentType);

    std::string body;
    std::string fragment;
    if (seal == Seal::yes) {
        VELKIN_TRY(sealed, sealFile(data));
        body = std::move(sealed.data);
        fragment = std::move(sealed.fragment);
        // What is stored is ciphertext, so neither the given nor the sniffed type applies to it.
        type = "application/octet-stream";
    }
    // Views `body` or the caller's data without copying; `body` must not change from here on.
    const std::string_view payload = seal == Seal::yes ? std::string_view(body) : data;
    const auto size = static_cast<std::int64_t>(payload.size());
    // Compares the size after sealing, and a `Max` of 0 sets no limit. With a limit of 1,000,000,
    // a file of 999,990 bytes passes unsealed but is refused sealed, at 1,000,006.
    if (service.Max > 0 && service.Max < size)
        return failf("that file is larger than the server accepts ({} MB)", service.Max / 1'048'576);

    VELKIN_TRY(slot, requestSlot(service.JID, fileName, size, type));
    {
        // The lock is held only for this note and released before the PUT, which may run for 15
        // minutes and would block every other user of the cache. The result is ignored: an address
        // without a usable origin doesn't stop the upload.
        std::lock_guard lock(cache_.mu);
        rememberOriginLocked(slot);
    }
    VELKIN_TRY_VOID(putFile(payload, type, slot));
    return seal == Seal::yes ? aesgcmLink(slot.Get.Url, fragment) : slot.Get.Url;
}

Result<std::string> FileTransfer::sendFile(std::string_view conv, std::string_view kind, std::string_view name,
                                           std::string_view contentType, std::string_view data) {
    if (data.empty()) return fail("that file is empty");
    // Fails early when there is no service, before any encryption work. The answer is cached, so
    // `uploadFile` normally gets it without a second search.
    VELKIN_TRY_VOID(uploadService());
    Seal seal = Seal::no;
    // Files for a "muc" chat are never sealed. For others a non-empty chain means sealing, and an
    // error while getting the chain ends the send instead of falling back to an unsealed upload.
    if (kind != "muc") {
        VELKIN_TRY(chain, conn_.e2eSender().encryptChain(conv));
        if (!chain.empty()) seal = Seal::yes;
    }
    VELKIN_TRY(address, uploadFile(name, contentType, data, seal));
    // Runs only after the file is stored, so no message points to a failed upload. If sending
    // fails, the caller gets the error and the stored file stays at the service.
    VELKIN_TRY_VOID(conn_.sender().sendAttachmentLink(conv, kind, address));
    return address;
}

}  // namespace velkin
