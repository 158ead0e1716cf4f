// The desktop engine keeps itself up to date: it reads a small signed feed, downloads the build
// for its own platform through the guarded client, checks its Ed25519 signature and SHA-256
// before anything on disk changes, swaps it in beside a ".old" copy and restarts. The ".old"
// copy is removed only by the next start, so the old build stays until the new one runs.
// One Updater per process; every change of its state is published as "update".
#pragma once
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/hub.h"
#include "core/settings.h"
#include "platform/clock.h"
#include "platform/http_client.h"
#include "platform/json.h"
#include "platform/json_read.h"
#include "platform/result.h"
#include "platform/time.h"

namespace velkin {

namespace fs = std::filesystem;

// What the build fixes: its version ("dev" for development builds), the default feed address
// (may be empty), the signing public key (standard base64 of 32 bytes; anything else leaves
// the build without a key), its platform key ("linux-amd64", …) and the first line of every
// signed message (14 characters; the signing tool uses the same).
struct UpdateBuild {
    std::string version;
    std::string defaultFeed;
    std::string publicKey;
    std::string platform;
    std::string signingLine;
};
const UpdateBuild& thisBuild();

struct UpdateAsset {
    std::string URL;
    std::string SHA256;
    std::string Sig;
};
struct UpdateFeed {
    std::string Version;
    std::string Notes;
    std::map<std::string, UpdateAsset> Assets;
};
[[nodiscard]] Result<void> fromJson(const JsonObjectReader& in, UpdateAsset& v);
[[nodiscard]] Result<void> fromJson(const JsonObjectReader& in, UpdateFeed& v);

struct UpdateStatus {
    std::string Current;
    std::string Latest;
    std::string Notes;
    bool Available = false;
    bool Configured = false;
    bool CanApply = false;
    Time Checked;
    std::string Error;
    bool Applying = false;
    bool Checking = false;
    bool Ready = false;
    bool Restarting = false;
};
void toJson(JsonWriter& w, const UpdateStatus& v);

// -1, 0 or 1; "bad version %q" when either side does not parse.
[[nodiscard]] Result<int> compareVersions(std::string_view a, std::string_view b);

// The bytes the feed's signature covers: the signing line, the version, the platform key and
// the checksum in lower case, each but the last ended by a line feed.
std::string signedUpdateMessage(std::string_view signingLine, std::string_view version, std::string_view platform,
                                std::string_view sha256);

// A JSON POST: Content-Type and Accept "application/json", User-Agent "Velkin/<version>", and
// "Authorization: Bearer <token>" when a token is given. "not a valid address" when the
// address does not parse.
[[nodiscard]] Result<HttpClientRequest> newJSONRequest(std::string_view address, std::string body, std::string_view token);

// The verified download in `folder`, mode 0755; every failure leaves no file behind.
struct VerifiedDownload {
    std::string url;
    std::string sha256;
    std::string sig;
    std::string version;
    std::string platform;
    std::optional<std::array<std::uint8_t, 32>> publicKey;
    std::string signingLine;
    fs::path folder;
    std::uint64_t maxBytes = 314'572'800;  // 300 MiB
};
[[nodiscard]] Result<fs::path> downloadVerified(const VerifiedDownload& what);

// Moves exe aside to exe + ".old" and the new file into its place; puts the old one back when
// the second step fails.
[[nodiscard]] Result<void> replaceExe(const fs::path& exe, const fs::path& newFile);

// Under the desktop shell (VELKIN_SUPERVISED=1) ends the process with 75 after 0.5 s, so the
// shell starts the new build; otherwise starts the new build with this process's arguments
// and VELKIN_RESTARTED=1, then ends this one with 0 after 0.5 s.
[[nodiscard]] Result<void> relaunch();

class Updater {
public:
    struct Parts {
        UpdateBuild build;
        std::function<UpdateSettings()> settings;
        PublishFunc publish;
        fs::path exe;                           // resolved; empty when unknown
        std::function<Result<void>()> restart;  // relaunch when not given
        Clock* clock = nullptr;                 // the system clock when not given
    };

    // The process's updater over this build: the running executable, relaunch, and the
    // ".old" file of an earlier update removed.
    static std::shared_ptr<Updater> NewUpdater(std::function<UpdateSettings()> settings, PublishFunc publish);
    // The same over given parts (tests).
    static std::shared_ptr<Updater> make(Parts parts);

    UpdateStatus Status() const;
    // Checks now; installs at once when an update is available, the build can install and the
    // settings are not manual. Returns the status afterwards.
    UpdateStatus Check();
    // Installs the available update unless it is installed already, then restarts.
    [[nodiscard]] Result<void> Apply();
    // 30 s after start, then every 6 hours: a check unless manual or no feed is known.
    void Loop(std::stop_token stop);

    std::string feedURL() const;

private:
    explicit Updater(Parts parts);
    [[nodiscard]] Result<UpdateFeed> fetchFeed(const std::string& url) const;
    [[nodiscard]] Result<void> install();
    void publish();
    bool canApply() const;
    UpdateStatus statusLocked() const;

    Parts parts_;
    Clock* clock_;
    std::optional<std::array<std::uint8_t, 32>> key_;
    std::mutex op_;  // only ever tried
    mutable std::mutex mu_;
    UpdateStatus status_;  // under mu_
    UpdateFeed feed_;      // under mu_
    std::string feedFrom_;  // under mu_
};

// The process's single updater, for the update routes; null in server mode and the demo.
std::shared_ptr<Updater> processUpdater();
void setProcessUpdater(std::shared_ptr<Updater> updater);

}  // namespace velkin
