// Sample content for `-demo`: two accounts with contacts, presence and avatars, a chat full of
// formatting samples and a room with a bot feed, settings that show rules, feeds, pins and
// important people, activity log lines, a catch-up digest and an inbox item. The connections
// are real ones marked online that are never started, so nothing reaches a network.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "messages/msg.h"
#include "platform/encoding.h"
#include "platform/time.h"

namespace velkin {

class App;

// The DEMO_* variables, each set when not empty.
struct DemoOptions {
    bool lateAvatar = false;  // DEMO_LATE_AVATAR
    std::string palette{};    // DEMO_PALETTE
    bool router = false;      // DEMO_ROUTER
    bool lookups = false;     // DEMO_LOOKUPS (with DEMO_ROUTER only)
    bool ticket = false;      // DEMO_TICKET
    bool links = false;       // DEMO_LINKS
    bool markdownReport = false;  // DEMO_MD
    bool noDigest = false;    // DEMO_NODIGEST

    static DemoOptions fromEnvironment();
};

inline constexpr std::string_view demoNick = "jordan";
inline constexpr std::string_view demoWorkDomain = "acme.example";
inline constexpr std::string_view demoHomeDomain = "home.example";
inline constexpr std::string_view demoRoomService = "conference.acme.example";

// The chat with Alice in list order, every message with a uid; the two picture messages only
// when a picture link is given.
std::vector<Msg> demoAliceChat(const Time& now, const DemoOptions& options, std::string_view pictureLink);
// The ops room in list order, every message with a uid.
std::vector<Msg> demoOpsRoom(const Time& now);

// A 96 by 96 PNG: the background colour with a white head and shoulders.
Bytes demoAvatarPNG(std::uint8_t red, std::uint8_t green, std::uint8_t blue);

// Seeds the App (before it serves anything) with the options given.
void seedDemoWith(App& app, const DemoOptions& options);

}  // namespace velkin
