// Avatar pictures: files in the data folder's `avatars` named by the SHA-1 of their bytes,
// read from vCard photos (vcard-temp) and announced for the own account by the photo hash in
// presence. Views carry only the name; the Web API serves the files.
//
// `Avatars` is the account's side: the own picture (fetched at each session start, replaced by
// the user), a contact's picture after its presence names a new one, and the throttled fetches
// for chat partners and room occupants. The free functions below read and write the pictures.
#pragma once
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <semaphore>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/feature.h"
#include "platform/result.h"
#include "platform/time.h"

namespace velkin {

class Conn;

// The largest picture kept, in bytes after decoding.
inline constexpr std::size_t maxAvatarPicture = 2'097'152;

// The 40 lower-case hex digits of the SHA-1 of the bytes.
std::string avatarName(std::string_view bytes);

// The picture type the browser's sniffing rules give the bytes ("image/png", "image/jpeg",
// "image/gif", "image/webp", "image/bmp", "image/x-icon"), or empty for anything else.
std::string_view sniffPicture(std::string_view bytes);

// Whether a sniffed type may be an avatar: GIF, PNG, JPEG or WebP.
bool avatarType(std::string_view type);

// Reads the photo of a vCard, checks it and writes its file under `avatarDir`; returns its
// name, or empty when there is no usable photo (nothing is written then). A failed file write
// still returns the name: the picture is known, only its copy here is missing.
std::string saveVCardPhoto(const std::filesystem::path& avatarDir, std::string_view vcard);

// The inner XML of the vCard's root element; empty for a self-closing root or no element.
std::string vcardInner(std::string_view vcard);

// The vCard inner XML without its PHOTO elements.
std::string withoutPhotos(std::string_view inner);

// The vCard to store for the own account: the kept fields and, for a picture, its PHOTO.
std::string vcardWithPhoto(std::string_view keptInner, std::string_view picture);

class Avatars final : public ConnFeature {
public:
    explicit Avatars(Conn& conn) : conn_(conn) {}
    Avatars(const Avatars&) = delete;
    Avatars& operator=(const Avatars&) = delete;

    // Fetches the own picture on a short task; the presence goes out again once it is known.
    void sessionStarted() override;

    // The name of the own picture, empty for none.
    std::string own() const;
    // Replaces the own picture in the account's vCard (no bytes: removes it), keeping the
    // vCard's other fields; then announces it.
    [[nodiscard]] Result<void> setOwn(std::string_view picture);
    // Fetches a roster contact's picture and shows it; waits for the answer, so it runs on a
    // short task.
    void fetchForContact(const std::string& bareJID);
    // The shared throttled fetch: once an hour per key, four at a time; `apply` gets the name
    // of the first candidate's stored picture.
    void want(std::string key, std::vector<std::string> candidates, std::function<void(const std::string&)> apply);
    // The picture of a room occupant that has none yet: asked of the room, then of the
    // occupant's real address when the room shows it.
    void wantForOccupant(std::string_view room, std::string_view nick);
    // The picture of a one-to-one chat partner when neither the chat nor the roster has one.
    void wantForChat(std::string_view bareJID);

private:
    friend struct DemoSeeder;

    void fetchOwn();
    // Keeps the own picture's name and tells the page.
    void keepOwn(const std::string& name);

    Conn& conn_;
    mutable std::mutex mu_;                  // a leaf
    std::string own_;                        // [mu]
    std::map<std::string, Time> tried_;      // [mu] throttle key to the last attempt
    std::counting_semaphore<4> fetchSlots_{4};  // the throttled fetches running
};

}  // namespace velkin
