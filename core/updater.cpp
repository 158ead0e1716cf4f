/*
 * Takes an update from feed to installed file, one operation at a time. Check fetches the feed,
 * compares versions and stores the outcome in status_ and feed_; install downloads into the
 * executable's own folder, verifies the file and renames it into place; Apply adds the restart.
 * op_ is held for a whole Check or Apply and only tried, so a second caller gets an answer at
 * once, while mu_ covers short accesses to the state. publish takes mu_ itself, so it must run
 * after that lock is released.
 */
#include "core/updater.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/settings_check.h"
#include "links/remote_fetch.h"
#include "platform/crypto.h"
#include "platform/encoding.h"
#include "platform/files.h"
#include "platform/utf8.h"

extern char** environ;

namespace velkin {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t feedLimit = 262'144;
constexpr auto feedTimeout = 30s;
constexpr auto downloadTimeout = 600s;

std::string lowerText(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

Result<std::array<std::int64_t, 3>> parseVer(std::string_view given) {
    auto bad = [&] { return failf("bad version {}", quote(given)); };
    std::string_view text = trimSpace(given);
    if (text.starts_with('v')) text.remove_prefix(1);
    std::array<std::int64_t, 3> parts{};
    std::size_t count = 0;
    for (;;) {
        auto dot = text.find('.');
        std::string_view part = text.substr(0, dot);
        if (count == 3 || part.empty()) return bad();
        std::int64_t value = 0;
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        // The number must use up the whole part, so "3-rc1" fails because from_chars stops at the
        // '-'. Overflow arrives as ec.
        if (ec != std::errc() || end != part.data() + part.size() || value < 0) return bad();
        parts[count++] = value;
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return parts;
}

// The loopback names the feed rule lets through over plain http may be dialed where they
// point; every other feed or download address gets the public-address rule in full.
fetchOpts updateFetchOptions(std::string_view url, std::chrono::seconds timeout) {
    fetchOpts o;
    o.AnyHost = true;
    o.Timeout = timeout;
    auto parsed = parseAddress(url);
    if (parsed && (parsed->host == "localhost" || parsed->host == "127.0.0.1")) {
        o.AllowHTTP = true;
        o.PrivateOK = {"localhost", "127.0.0.1"};
    }
    return o;
}

std::optional<std::array<std::uint8_t, 32>> decodeKey(std::string_view text) {
    auto bytes = base64Decode(trimSpace(text), Base64::standard);
    if (!bytes || bytes->size() != 32) return std::nullopt;
    std::array<std::uint8_t, 32> key{};
    std::memcpy(key.data(), bytes->data(), key.size());
    return key;
}

// Gives an empty path when the link can't be read; canApply and relaunch both treat that as
// unknown. If the target can't be resolved, the link text is used as it is.
fs::path runningExe() {
    std::error_code ec;
    fs::path link = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    fs::path resolved = fs::canonical(link, ec);
    return ec ? link : resolved;
}

// The kernel ends each argument with a NUL, so "a\0\0b\0" yields "a", "" and "b": empty arguments
// keep their place. An unreadable file gives an empty list.
std::vector<std::string> ownArguments() {
    auto text = readFile("/proc/self/cmdline", 1 << 20);
    std::vector<std::string> args;
    if (!text) return args;
    std::string_view rest = *text;
    while (!rest.empty()) {
        auto end = rest.find('\0');
        args.emplace_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return args;
}

// The delay lets the caller return first, so Apply can still set Restarting and publish it. _Exit
// runs no destructors or atexit handlers and need not flush stdio, hence the explicit fflush.
void exitLater(int code) {
    std::thread([code] {
        std::this_thread::sleep_for(500ms);
        std::fflush(nullptr);
        std::_Exit(code);
    }).detach();
}

std::shared_ptr<Updater>& processSlot() {
    static std::shared_ptr<Updater> updater;
    return updater;
}
std::mutex processMu;

}  // namespace

Result<void> fromJson(const JsonObjectReader& in, UpdateAsset& v) {
    return in.fields(jsonField("url", v.URL), jsonField("sha256", v.SHA256), jsonField("sig", v.Sig));
}

Result<void> fromJson(const JsonObjectReader& in, UpdateFeed& v) {
    return in.fields(jsonField("version", v.Version), jsonField("notes", v.Notes), jsonField("assets", v.Assets));
}

void toJson(JsonWriter& w, const UpdateStatus& v) {
    w.object([&] {
        w.member("current", v.Current);
        w.member("latest", v.Latest);
        w.member("notes", v.Notes);
        w.member("available", v.Available);
        w.member("configured", v.Configured);
        w.member("canApply", v.CanApply);
        w.key("checked").time(v.Checked);
        w.member("error", v.Error, Omit::whenEmpty);
        w.member("applying", v.Applying);
        w.member("checking", v.Checking);
        w.member("ready", v.Ready);
        w.member("restarting", v.Restarting);
    });
}

Result<int> compareVersions(std::string_view a, std::string_view b) {
    auto x = parseVer(a);
    if (!x) return std::unexpected(x.error());
    auto y = parseVer(b);
    if (!y) return std::unexpected(y.error());
    // The first differing number decides, and parts compare as numbers, not text: 1.10.0 is newer
    // than 1.9.9.
    for (std::size_t i = 0; i < 3; ++i)
        if ((*x)[i] != (*y)[i]) return (*x)[i] < (*y)[i] ? -1 : 1;
    return 0;
}

std::string signedUpdateMessage(std::string_view signingLine, std::string_view version, std::string_view platform,
                                std::string_view sha256) {
    // Lowering the checksum makes a feed that writes it in capitals yield the same signed bytes.
    // The version goes in exactly as given, so "v1.4.0" and "1.4.0" need different signatures.
    return fmt::format("{}\n{}\n{}\n{}", signingLine, version, platform, lowerText(sha256));
}

Result<HttpClientRequest> newJSONRequest(std::string_view address, std::string body, std::string_view token) {
    auto parsed = parseAddress(address);
    if (!parsed || parsed->host.empty()) return fail("not a valid address");
    HttpClientRequest request;
    request.method = "POST";
    request.url = parsed->url;
    request.body = std::move(body);
    request.headers.set("Content-Type", "application/json");
    request.headers.set("Accept", "application/json");
    request.headers.set("User-Agent", "Velkin/" + thisBuild().version);
    if (!token.empty()) request.headers.set("Authorization", "Bearer " + std::string(token));
    return request;
}

// Checks the signature before any network access, then streams the body to a temporary file while
// hashing it. The URL is not part of the signed message; the checksum is, so whatever the address
// serves must still hash to the signed value.
Result<fs::path> downloadVerified(const VerifiedDownload& what) {
    if (!what.publicKey) return fail("this build has no update signing key, so it can't install updates");
    auto sig = base64Decode(what.sig, Base64::standard);
    const std::string message = signedUpdateMessage(what.signingLine, what.version, what.platform, what.sha256);
    if (!sig || sig->size() != 64 ||
        !ed25519Verify(*what.publicKey, asBytes(message), std::span<const std::uint8_t, 64>(sig->data(), 64)))
        return fail("the update's signature is not valid; not installing it");
    auto expected = hexDecode(what.sha256);
    if (!expected || expected->size() != 32) return fail("the update has a bad checksum");
    if (auto ok = httpsOrLoopback(what.url); !ok) return failf("update download: {}", ok.error().message());

    auto client = newRemoteClient(updateFetchOptions(what.url, downloadTimeout));
    if (!client) return fail("couldn't download the update");

    fs::path file;
    int fd = -1;
    std::optional<Error> fileError;
    bool tooLarge = false, writeFailed = false;
    std::uint64_t received = 0;
    Sha256Stream digest;
    RemoteSink sink;
    // The file is created only once a 200 arrives, so a refused download touches nothing on disk.
    // It sits in what.folder, which install sets to the executable's folder, because rename can't
    // cross file systems.
    sink.head = [&](const RemoteAnswer& head) {
        if (head.status != 200) return false;
        std::string pattern = (what.folder / ".velkin-update-XXXXXX").string();
        // mkostemp writes the chosen name over the X's in pattern, which is why file is set from
        // it afterwards. O_CLOEXEC keeps the descriptor out of a process started meanwhile.
        fd = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd < 0) {
            fileError = Error(fmt::format("can't write next to the app: {}", errnoText(errno)));
            return false;
        }
        file = pattern;
        return true;
    };
    sink.data = [&](std::string_view bytes) {
        // Counted before writing, so the file never grows past maxBytes. A total of exactly
        // maxBytes is still accepted.
        received += bytes.size();
        if (received > what.maxBytes) {
            tooLarge = true;
            return false;
        }
        digest.update(asBytes(bytes));
        // write may take only part of the bytes: if it accepts 4096 of 16384, the loop goes on
        // with the remaining 12288. An interrupted call is simply repeated.
        while (!bytes.empty()) {
            ssize_t n = ::write(fd, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                writeFailed = true;
                return false;
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    };
    RemoteRequest request;
    request.url = what.url;
    request.headers.set("User-Agent", "Velkin/" + thisBuild().version);
    auto answer = (*client)->send(request, sink);

    // Works at any stage: fd is -1 when nothing is open and file is empty when nothing was
    // created, so only what exists is cleaned up.
    auto discard = [&](std::string text) -> Result<fs::path> {
        if (fd >= 0) ::close(fd);
        if (!file.empty()) ::unlink(file.c_str());
        return fail(std::move(text));
    };
    if (!answer) return discard("couldn't download the update");
    if (answer->status != 200) return discard(fmt::format("download answered {}", answer->status));
    if (fileError) return discard(fileError->message());
    if (tooLarge) return discard("the update is unexpectedly large");
    if (writeFailed || answer->readError) return discard("the download was interrupted");
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        fd = -1;
        return discard("the download was interrupted");
    }
    // Already closed, so a later discard must only remove the file and not close a descriptor
    // number that may have been reused.
    fd = -1;
    if (hexEncode(digest.finish()) != lowerText(what.sha256))
        return discard("the downloaded file doesn't match its checksum; not installing it");
    // mkostemp creates the file as 0600, which could not be executed.
    if (::chmod(file.c_str(), 0755) != 0) {
        std::string text = fmt::format("chmod {}: {}", file.string(), errnoText(errno));
        return discard(std::move(text));
    }
    return file;
}

// Both paths must be on one file system. Renaming a running executable is allowed because the
// process keeps its open inode. Between the two renames there is briefly no file at exe.
Result<void> replaceExe(const fs::path& exe, const fs::path& newFile) {
    const fs::path old = exe.string() + ".old";
    ::unlink(old.c_str());
    if (::rename(exe.c_str(), old.c_str()) != 0) return failf("can't replace {}: {}", exe.string(), errnoText(errno));
    if (::rename(newFile.c_str(), exe.c_str()) != 0) {
        // Saved first, because the rename that puts the old file back may overwrite errno.
        std::string cause = errnoText(errno);
        ::rename(old.c_str(), exe.c_str());
        return failf("can't install the update: {}", cause);
    }
    return {};
}

Result<void> relaunch() {
    const char* supervised = std::getenv("VELKIN_SUPERVISED");
    if (supervised != nullptr && std::string_view(supervised) == "1") {
        exitLater(75);
        return {};
    }
    const fs::path exe = runningExe();
    if (exe.empty()) return fail("the running program's path is unknown");
    std::vector<std::string> args = ownArguments();
    if (args.empty()) args.push_back(exe.string());
    std::vector<std::string> env;
    // An inherited marker is dropped before the new one is added, so repeated restarts don't pile
    // up duplicates.
    for (char** e = environ; *e != nullptr; ++e)
        if (!std::string_view(*e).starts_with("VELKIN_RESTARTED=")) env.emplace_back(*e);
    env.emplace_back("VELKIN_RESTARTED=1");
    // These arrays point into the strings of args and env, so neither vector may change until
    // posix_spawn has returned. Both lists must end with a null pointer.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn returns the error number instead of setting errno. On failure no exit is
    // scheduled and this process keeps running.
    if (int rc = ::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), envp.data()); rc != 0)
        return failf("fork/exec {}: {}", exe.string(), errnoText(rc));
    exitLater(0);
    return {};
}

// ---- the Updater

std::shared_ptr<Updater> Updater::NewUpdater(std::function<UpdateSettings()> settings, PublishFunc publish) {
    Parts parts;
    parts.build = thisBuild();
    parts.settings = std::move(settings);
    parts.publish = std::move(publish);
    parts.exe = runningExe();
    parts.restart = relaunch;
    return make(std::move(parts));
}

std::shared_ptr<Updater> Updater::make(Parts parts) {
    // The build that runs now is the one an earlier update installed: only now may the copy
    // it replaced go.
    if (!parts.exe.empty()) ::unlink((parts.exe.string() + ".old").c_str());
    // The constructor is private, so make_shared could not reach it.
    return std::shared_ptr<Updater>(new Updater(std::move(parts)));
}

// Fills in clock, restart and publish so later code can call them unchecked. settings gets no
// default, so each use has to test it first.
Updater::Updater(Parts parts) : parts_(std::move(parts)) {
    clock_ = parts_.clock != nullptr ? parts_.clock : &systemClock();
    if (!parts_.restart) parts_.restart = relaunch;
    if (!parts_.publish) parts_.publish = [](std::string_view, std::string) {};
    key_ = decodeKey(parts_.build.publicKey);
}

// A configured address wins over the build's default, and one of only white space counts as none.
// Settings are read afresh on each call, which is how install notices a change.
std::string Updater::feedURL() const {
    std::string url(trimSpace(parts_.settings ? parts_.settings().URL : std::string()));
    return url.empty() ? parts_.build.defaultFeed : url;
}

bool Updater::canApply() const {
    return key_.has_value() && parts_.build.version != "dev" && !parts_.exe.empty();
}

// The caller holds mu_. Current, Configured and CanApply are worked out here and never kept in
// status_. The settings callback runs under mu_, so it must not call back into Status or Check.
UpdateStatus Updater::statusLocked() const {
    UpdateStatus s = status_;
    s.Current = parts_.build.version;
    s.Configured = !feedURL().empty();
    s.CanApply = canApply();
    return s;
}

UpdateStatus Updater::Status() const {
    std::lock_guard lock(mu_);
    return statusLocked();
}

// The callback runs without mu_, but the calling Check or Apply still holds op_, so it must not
// call either of them on the same thread.
void Updater::publish() {
    UpdateStatus s = Status();
    JsonWriter w;
    toJson(w, s);
    parts_.publish("update", w.text());
}

Result<UpdateFeed> Updater::fetchFeed(const std::string& url) const {
    if (auto ok = httpsOrLoopback(url); !ok) return failf("update feed: {}", ok.error().message());
    auto client = newRemoteClient(updateFetchOptions(url, feedTimeout));
    if (!client) return fail("couldn't reach the update server");
    std::string body;
    RemoteSink sink;
    sink.data = [&](std::string_view bytes) {
        // Appends only what still fits: with 262,000 bytes held, a 16,384-byte chunk adds 144 and
        // the transfer is told to stop.
        body.append(bytes.substr(0, std::min(bytes.size(), feedLimit - body.size())));
        return body.size() < feedLimit;
    };
    RemoteRequest request;
    request.url = url;
    request.headers.set("User-Agent", "Velkin/" + parts_.build.version);
    auto answer = (*client)->send(request, sink);
    if (!answer) return fail("couldn't reach the update server");
    if (answer->status != 200) return failf("update server answered {}", answer->status);
    UpdateFeed feed;
    if (answer->readError || !decodeJson(body, feed)) return fail("the update feed isn't valid");
    // Refused here, so a later comparison can only fail because of this build's own version.
    if (!parseVer(feed.Version)) return fail("the update feed has no valid version");
    return feed;
}

UpdateStatus Updater::Check() {
    // If another Check or Apply is running, its current status is returned instead of waiting for
    // it.
    std::unique_lock op(op_, std::try_to_lock);
    if (!op.owns_lock()) return Status();
    {
        std::lock_guard lock(mu_);
        // Once a file is installed, a new check would overwrite status_ and lose Ready, and with
        // it the pending restart.
        if (status_.Ready) return statusLocked();
        status_.Checking = true;
    }
    publish();

    // Starts with every flag false and replaces status_ as a whole below, which also clears
    // Checking and any earlier error.
    UpdateStatus fresh;
    fresh.Checked = clock_->now();
    UpdateFeed feed;
    const std::string url = feedURL();
    if (url.empty()) {
        fresh.Error = "No update address is set.";
    } else if (auto read = fetchFeed(url); !read) {
        fresh.Error = read.error().message();
    } else {
        feed = std::move(*read);
        fresh.Latest = feed.Version;
        fresh.Notes = feed.Notes;
        // A build whose version doesn't parse, such as "dev", gets an error here, so Available
        // stays false without an Error being shown.
        auto newer = compareVersions(feed.Version, parts_.build.version);
        if (newer && *newer > 0) {
            fresh.Available = true;
            if (!feed.Assets.contains(parts_.build.platform)) {
                fresh.Available = false;
                fresh.Error = "this release has no build for " + parts_.build.platform;
            }
        }
    }
    {
        std::lock_guard lock(mu_);
        status_ = fresh;
        // Stored together with the address it came from, so install can tell whether the feed
        // still belongs to the current settings.
        feed_ = std::move(feed);
        feedFrom_ = url;
    }
    // The result can be dropped because install records a failure in status_.Error. mu_ is already
    // free here, as install takes it again.
    if (fresh.Available && canApply() && !(parts_.settings && parts_.settings().Manual)) (void)install();
    publish();
    return Status();
}

// The caller must hold op_. Works on copies of the feed and its address, so mu_ stays free during
// the download and Status can still answer.
Result<void> Updater::install() {
    UpdateFeed feed;
    std::string from;
    {
        std::lock_guard lock(mu_);
        feed = feed_;
        from = feedFrom_;
        status_.Applying = true;
        status_.Error.clear();
    }
    publish();

    Result<void> result = [&]() -> Result<void> {
        const std::string changed = "the update address changed; check again";
        if (feedURL() != from) return fail(changed);
        auto asset = feed.Assets.find(parts_.build.platform);
        if (asset == feed.Assets.end()) return fail("this release has no build for " + parts_.build.platform);
        auto file = downloadVerified({asset->second.URL, asset->second.SHA256, asset->second.Sig, feed.Version,
                                      parts_.build.platform, key_, parts_.build.signingLine,
                                      parts_.exe.parent_path()});
        if (!file) return std::unexpected(file.error());
        // The address is compared again because settings may change while the download runs, which
        // can take up to 600 seconds.
        Result<void> replaced = feedURL() == from ? replaceExe(parts_.exe, *file) : fail(changed);
        ::unlink(file->c_str());  // gone already when it was moved into place
        return replaced;
    }();

    {
        std::lock_guard lock(mu_);
        status_.Applying = false;
        if (result) {
            // Available stays set in both outcomes: after a failure Apply can try again, and after
            // success it passes its checks and goes on to the restart.
            status_.Ready = true;
        } else {
            status_.Error = result.error().message();
        }
    }
    publish();
    return result;
}

Result<void> Updater::Apply() {
    std::unique_lock op(op_, std::try_to_lock);
    if (!op.owns_lock()) return fail("an update is already in progress");
    UpdateStatus s = Status();
    if (s.Restarting) return fail("Velkin is restarting");
    if (!s.Available) return fail("there is no update to install");
    if (!s.CanApply) return fail("this build can't install updates");
    // Ready is already set when Check installed the update or an earlier restart failed; then only
    // the restart is repeated.
    if (!s.Ready) {
        if (auto installed = install(); !installed) return installed;
    }
    // relaunch only schedules the exit, so the lines below still run and announce Restarting.
    if (auto restarted = parts_.restart(); !restarted)
        return failWrap(restarted.error(), "update installed, but couldn't restart");
    {
        std::lock_guard lock(mu_);
        status_.Restarting = true;
    }
    publish();
    return {};
}

// A false return from sleepFor ends the loop. Settings are read again each round, so turning
// manual mode off takes effect at the next wake-up, up to six hours later.
void Updater::Loop(std::stop_token stop) {
    if (!clock_->sleepFor(30s, stop)) return;
    for (;;) {
        bool manual = parts_.settings && parts_.settings().Manual;
        if (!manual && !feedURL().empty()) Check();
        if (!clock_->sleepFor(6h, stop)) return;
    }
}

// Returns a shared_ptr copy, so a caller's updater stays alive even if setProcessUpdater replaces
// it meanwhile.
std::shared_ptr<Updater> processUpdater() {
    std::lock_guard lock(processMu);
    return processSlot();
}

void setProcessUpdater(std::shared_ptr<Updater> updater) {
    std::lock_guard lock(processMu);
    processSlot() = std::move(updater);
}

}  // namespace velkin
