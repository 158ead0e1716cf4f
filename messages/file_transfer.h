// Files sent through the account's HTTP upload service and the encrypted file links that
// carry a sealed file's key in their fragment: finding the service, asking it for a place,
// storing the file there through the guarded client, and opening such a link for the page.
// A newcomer starts at `FileTransfer::sendFile`, the account's side of sending a file; the
// free functions below are its rules, each testable without a connection. The App's download
// of an encrypted link is in core/app_files.cpp.
#pragma once
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "links/remote_fetch.h"
#include "platform/clock.h"
#include "platform/http/http.h"
#include "platform/result.h"
#include "xmpp/namespaces.h"
#include "xmpp/stanza.h"

namespace velkin {

struct Account;
class Conn;
struct ReplyOutcome;

// Time-outs and sizes of file transfer.
inline constexpr std::chrono::seconds slotTimeout{20};
inline constexpr std::chrono::seconds uploadInfoTimeout{8};
inline constexpr std::chrono::minutes putTimeout{15};
inline constexpr std::chrono::minutes encryptedFetchTimeout{5};
inline constexpr std::size_t maxEncryptedDownload = 104'857'616;  // 100 MiB and the 16-byte tag
inline constexpr int uploadProbeLimit = 25;

// The upload service of an account and its announced size limit (0: none announced).
struct UploadService {
    std::string JID;
    std::int64_t Max = 0;
};

// The last search for a connection's upload service. The lock is held through a search, so
// concurrent callers wait for the one running instead of asking again.
struct FileCache {
    std::mutex mu;
    std::optional<UploadService> svc;       // [mu]
    std::optional<Error> err;               // [mu]
    std::optional<Clock::Monotonic> ended;  // [mu]
    // The origin of the download addresses the service hands out, as its last slot gave it, or
    // the error of the last try to learn it, and when that was.
    std::optional<std::string> origin;         // [mu]
    std::optional<Error> originErr;            // [mu]
    std::optional<Clock::Monotonic> originAt;  // [mu]
};

// The account's side of sending a file: its upload service, the slot, the PUT and the message
// with the address.
//
// Lock: the cache's lock is held through a search for the service, which asks the server, so
// it comes before every lock of the Conn (the state lock, the write lock, the pending table).
class FileTransfer final {
public:
    explicit FileTransfer(Conn& conn) : conn_(conn) {}
    FileTransfer(const FileTransfer&) = delete;
    FileTransfer& operator=(const FileTransfer&) = delete;

    // The account's upload service: searched at most once in 10 minutes after a success and
    // once a minute after a failure; concurrent callers wait for the one search.
    [[nodiscard]] Result<UploadService> uploadService();
    // The origin (addressOrigin) of the download addresses the account's upload service hands
    // out: the one its last slot gave, or, when none did in the last 10 minutes, learned by
    // asking it for a slot that is never filled (after a failure, asked again after a minute at
    // most). Only the account's own server names it, so its links may be opened over plain http
    // and at private addresses, and no other address on the server's machine may.
    [[nodiscard]] Result<std::string> downloadOrigin();
    // The origin known already, however old, without asking.
    std::optional<std::string> knownDownloadOrigin();
    [[nodiscard]] Result<xmpp::Slot> requestSlot(std::string_view service, std::string_view name, std::int64_t size,
                                                 std::string_view contentType);
    [[nodiscard]] Result<void> putFile(std::string_view data, std::string_view contentType, const xmpp::Slot& slot);
    enum class Seal { no, yes };
    // Uploads a file, sealed or not, and gives the address to send: the download address, or
    // the encrypted link of a sealed file. Nothing is sent.
    [[nodiscard]] Result<std::string> uploadFile(std::string_view name, std::string_view contentType, std::string_view data,
                                                 Seal seal);
    // Uploads a file (sealed when the chat is end-to-end encrypted) and sends its address;
    // the address sent.
    [[nodiscard]] Result<std::string> sendFile(std::string_view conv, std::string_view kind, std::string_view name,
                                               std::string_view contentType, std::string_view data);

private:
    // The own domain when it offers uploads, else the first of its items that does, in the
    // server's order (the first uploadProbeLimit items, asked in parallel).
    [[nodiscard]] Result<UploadService> findUploadService();
    // uploadService with the cache's lock held.
    [[nodiscard]] Result<UploadService> uploadServiceLocked();
    // Keeps the origin of a slot's download address; false when it is no http(s) address. The
    // cache's lock is held.
    bool rememberOriginLocked(const xmpp::Slot& slot);
    // The hosts that may be reached over plain HTTP and at private addresses.
    std::vector<std::string> ownHosts();
    std::optional<RemoteTls> httpTLSConfig();

    Conn& conn_;
    FileCache cache_;
};

// Whether a discovery answer offers uploads, and the limit its forms give ("max-file-size",
// the last one read counts; blanks around it trimmed; unreadable is 0).
bool offersUpload(const xmpp::DiscoResult& info);
std::int64_t uploadLimitOf(const xmpp::DiscoResult& info);

// Reads the answer to a slot request: the slot, or the refusal in words the user understands.
// Only an answer that the pending table handed over (from the service asked, with the
// request's id) gets here; it must be a slot result with both addresses.
[[nodiscard]] Result<xmpp::Slot> slotFromReply(const ReplyOutcome& reply);

// The slot's headers that go with the PUT: Authorization, Cookie and Expires only, trimmed,
// non-empty and without line breaks.
Headers slotHeaders(const xmpp::SlotPut& put);

// The hosts of an account that may be reached over plain HTTP and at private addresses: the
// JID's domain and the host of the server it names, lower case.
std::vector<std::string> ownHostsOf(const Account& account);

// The TLS settings for extra CA certificates; none when the text is blank (system roots).
std::optional<RemoteTls> caTLS(std::string_view pem);

// Stores data at the slot's PUT address through the guarded client: https, or http for an own
// host; private addresses only for own hosts; no redirects (a redirect is the answer).
// `policy` null means the system's address judgement.
[[nodiscard]] Result<void> putToSlot(const xmpp::SlotPut& put, std::string_view data, std::string_view contentType,
                                     const std::vector<std::string>& ownHosts, const std::optional<RemoteTls>& tls,
                                     const AddressPolicy* policy);

// A sealed file: AES-256-GCM ciphertext and tag, and the key fragment (24 hex digits of the
// IV, then 64 of the key).
struct SealedFile {
    std::string data;
    std::string fragment;
};
[[nodiscard]] Result<SealedFile> sealFile(std::string_view data);
[[nodiscard]] Result<std::string> openFile(std::string_view sealed, std::string_view fragment);

// An encrypted file link taken apart: the download address (https or http) and its fragment.
struct AESGCMLink {
    std::string address;
    std::string fragment;
};
[[nodiscard]] Result<AESGCMLink> parseAESGCM(std::string_view link);
// The link for a download address and a fragment.
std::string aesgcmLink(std::string_view address, std::string_view fragment);
// The file name an address suggests ("file" when it suggests none).
std::string aesgcmName(std::string_view address);

// The type the content sniffing rules give bytes of unknown type.
std::string sniffContentType(std::string_view bytes);

// A file the App downloaded and opened.
struct OpenedFile {
    std::string data;
    std::string name;
};

}  // namespace velkin
