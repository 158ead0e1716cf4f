#include <memory>

#include "accounts/conn.h"
#include "core/app.h"
#include "links/remote_fetch.h"
#include "messages/file_transfer.h"
#include "platform/utf8.h"

namespace velkin {

Result<OpenedFile> App::FetchEncryptedFile(std::string_view link) {
    auto parsed = parseAESGCM(link);
    if (!parsed) return std::unexpected(parsed.error());

    // The own servers of every account may be reached over plain HTTP and at private
    // addresses; their extra CA certificates are trusted for the download.
    std::vector<std::string> hosts;
    std::string roots;
    for (const auto& c : connections()) {
        auto conn = std::dynamic_pointer_cast<Conn>(c);
        if (!conn) continue;
        const Account account = conn->cfgCopy();
        for (auto& h : ownHostsOf(account)) hosts.push_back(std::move(h));
        if (!trimSpace(account.CACert).empty()) {
            if (!roots.empty()) roots += "\n";
            roots += account.CACert;
        }
    }

    auto address = parseAddress(parsed->address);
    if (!address || address->host.empty()) return fail("that link can't be used");
    const bool listed = hostAllowed(hosts, address->host);
    if (address->scheme == "http" && !listed) return fail("that link isn't secure");

    fetchOpts options;
    options.AnyHost = true;
    // plain http, redirects included, only to the listed hosts
    options.AllowHTTP = !hosts.empty();
    options.HTTPHosts = hosts;
    options.PrivateOK = hosts;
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
