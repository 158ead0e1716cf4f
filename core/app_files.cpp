#include <algorithm>
#include <memory>

#include "accounts/conn.h"
#include "core/app.h"
#include "links/remote_fetch.h"
#include "messages/file_transfer.h"
#include "platform/utf8.h"

namespace velkin {

namespace {

// Whether an address can be opened only as the account's upload service: plain http, or a host
// that is no public name (an address literal, a local or one-word name) or that lies within an
// account's own hosts. Any other one goes by the guarded fetch's rules as they stand, so the
// service need not be asked about it.
bool mayBeTheUploadService(const ParsedAddress& address, const std::vector<std::string>& ownHosts) {
    if (address.scheme != "https" || !safeTargetName(address.host)) return true;
    const std::string host = toLower(address.host);
    return std::ranges::any_of(ownHosts, [&](const std::string& own) { return host == own || host.ends_with("." + own); });
}

}  // namespace

Result<OpenedFile> App::FetchEncryptedFile(std::string_view link) {
    auto parsed = parseAESGCM(link);
    if (!parsed) return std::unexpected(parsed.error());
    auto address = parseAddress(parsed->address);
    if (!address || address->host.empty()) return fail("that link can't be used");
    const std::string origin = addressOrigin(*address);

    // A link is a contact's text: it may reach plain http and private addresses only where an
    // account's own server hands out its downloads (the origin of its upload service's
    // addresses), never some other port or path on that server's machine. The accounts' extra
    // CA certificates are trusted for the download.
    std::vector<std::shared_ptr<Conn>> conns;
    std::vector<std::string> ownHosts;
    std::vector<std::string> trusted;
    std::string roots;
    for (const auto& c : connections()) {
        auto conn = std::dynamic_pointer_cast<Conn>(c);
        if (!conn) continue;
        const Account account = conn->cfgCopy();
        for (auto& h : ownHostsOf(account)) ownHosts.push_back(std::move(h));
        if (!trimSpace(account.CACert).empty()) {
            if (!roots.empty()) roots += "\n";
            roots += account.CACert;
        }
        if (auto known = conn->fileTransfer().knownDownloadOrigin()) trusted.push_back(std::move(*known));
        conns.push_back(std::move(conn));
    }
    const auto isTrusted = [&] { return std::ranges::find(trusted, origin) != trusted.end(); };
    if (!isTrusted() && mayBeTheUploadService(*address, ownHosts)) {
        for (const auto& conn : conns) {
            if (auto asked = conn->fileTransfer().downloadOrigin()) trusted.push_back(std::move(*asked));
            if (isTrusted()) break;
        }
    }
    if (address->scheme == "http" && !isTrusted()) return fail("that link isn't secure");

    fetchOpts options;
    options.AnyHost = true;
    options.TrustedOrigins = std::move(trusted);
    options.Timeout = encryptedFetchTimeout;
    options.TLS = caTLS(roots);
    auto got = fetchBytes(parsed->address, maxEncryptedDownload, "*/*", options,
                          fileAddresses ? *fileAddresses : systemAddressPolicy());
    if (!got) return std::unexpected(got.error());
    auto opened = openFile(got->body, parsed->fragment);
    if (!opened) return std::unexpected(opened.error());
    return OpenedFile{std::move(*opened), aesgcmName(parsed->address)};
}

}  // namespace velkin
