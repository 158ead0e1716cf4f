#include "messages/archive_position.h"

#include "platform/files.h"
#include "platform/json.h"
#include "platform/json_read.h"
#include "platform/log.h"

namespace velkin {

namespace {

// The file: {"own": id, "rooms": {room: id}, "read": {conversation: time}, "ownFrom": time};
// an archive without a position is left out, "read" only once a conversation was read, and
// "ownFrom" only once the account logged in without a position of its own archive.
struct PositionFile {
    std::string own;
    std::map<std::string, std::string> rooms;
    std::map<std::string, Time> read;
    Time ownFrom;
};

[[nodiscard]] Result<void> fromJson(const JsonObjectReader& in, PositionFile& p) {
    return in.fields(jsonField("own", p.own), jsonField("rooms", p.rooms), jsonField("read", p.read),
                     jsonField("ownFrom", p.ownFrom));
}

// How often the writer behind looks whether the second it waits for is over: it reads the
// engine's clock, which tests move by hand, in short real steps instead of sleeping on it.
constexpr auto writeBehindStep = std::chrono::milliseconds(50);

constexpr std::size_t largestFile = 4 * 1024 * 1024;

// Account ids are hexadecimal; anything else is spelled out so it can't leave the folder.
std::string safeName(std::string_view id) {
    std::string out;
    for (char c : id) {
        const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
        out += plain ? std::string(1, c) : fmt::format("_{:02x}", static_cast<unsigned char>(c));
    }
    return out;
}

}  // namespace

std::filesystem::path ArchivePosition::fileFor(const std::filesystem::path& dataDir, std::string_view accountID) {
    return dataDir / "archive-position" / (safeName(accountID) + ".json");
}

ArchivePosition::ArchivePosition(std::filesystem::path file, Clock& clock) : file_(std::move(file)), clock_(clock) {
    auto text = readFile(file_, largestFile);
    if (!text) return;
    PositionFile stored;
    if (!decodeJson(*text, stored)) return;
    if (!stored.own.empty()) ids_[""] = stored.own;
    for (auto& [room, id] : stored.rooms) {
        if (!room.empty() && !id.empty()) ids_[room] = std::move(id);
    }
    for (auto& [conv, t] : stored.read) {
        if (!conv.empty() && !t.isZero()) read_[conv] = t;
    }
    ownFrom_ = stored.ownFrom;
}

ArchivePosition::~ArchivePosition() {
    writer_.request_stop();
    if (writer_.joinable()) writer_.join();
}

void ArchivePosition::writeBehind(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
        if (!dirty_) {
            wake_.wait(lock, stop, [&] { return dirty_; });
            continue;
        }
        if (written_ && clock_.monotonic() - *written_ < writeEvery) {
            wake_.wait_for(lock, stop, writeBehindStep, [] { return false; });
            continue;
        }
        if (auto wrote = writeLocked(); !wrote) logf("archive position: {}", wrote.error().message());
    }
}

Time ArchivePosition::ownFrom() const {
    std::lock_guard lock(mu_);
    return ownFrom_;
}

Result<void> ArchivePosition::beginOwnAt(const Time& t) {
    std::lock_guard lock(mu_);
    if (!ownFrom_.isZero() || t.isZero()) return {};
    ownFrom_ = t;
    dirty_ = true;
    return writeLocked();
}

Time ArchivePosition::readUpTo(std::string_view convJID) const {
    std::lock_guard lock(mu_);
    auto it = read_.find(std::string(convJID));
    return it == read_.end() ? Time{} : it->second;
}

void ArchivePosition::markRead(std::string_view convJID, const Time& t) {
    if (t.isZero() || convJID.empty()) return;
    std::lock_guard lock(mu_);
    Time& kept = read_[std::string(convJID)];
    if (!t.after(kept)) return;
    kept = t;
    dirty_ = true;
    writeWhenDueLocked();
}

void ArchivePosition::writeWhenDueLocked() {
    if (written_ && clock_.monotonic() - *written_ < writeEvery) {
        // Started on first need: most positions are written at once and never need it.
        if (!writer_.joinable()) writer_ = std::jthread([this](std::stop_token stop) { writeBehind(stop); });
        wake_.notify_all();
        return;
    }
    if (auto wrote = writeLocked(); !wrote) logf("archive position: {}", wrote.error().message());
}

std::optional<std::string> ArchivePosition::of(std::string_view archive) const {
    std::lock_guard lock(mu_);
    auto it = ids_.find(std::string(archive));
    if (it == ids_.end()) return std::nullopt;
    return it->second;
}

void ArchivePosition::advance(std::string_view archive, std::string id) {
    if (id.empty()) return;
    std::lock_guard lock(mu_);
    std::string& kept = ids_[std::string(archive)];
    if (kept == id) return;
    kept = std::move(id);
    dirty_ = true;
    writeWhenDueLocked();
}

Result<void> ArchivePosition::flush() {
    std::lock_guard lock(mu_);
    if (!dirty_) return {};
    return writeLocked();
}

Result<void> ArchivePosition::writeLocked() {
    JsonWriter w;
    w.object([&] {
        if (auto own = ids_.find(""); own != ids_.end()) w.member("own", own->second);
        w.key("rooms");
        w.object([&] {
            for (const auto& [room, id] : ids_) {
                if (!room.empty()) w.member(room, id);
            }
        });
        if (!read_.empty()) {
            w.key("read");
            w.object([&] {
                for (const auto& [conv, t] : read_) w.member(conv, t);
            });
        }
        if (!ownFrom_.isZero()) w.member("ownFrom", ownFrom_);
    });
    written_ = clock_.monotonic();
    VELKIN_TRY_VOID(makeDirs(file_.parent_path()));
    VELKIN_TRY_VOID(replaceFile(file_, w.text()));
    dirty_ = false;
    return {};
}

}  // namespace velkin
