// The card of a link or a clicked value, as the page draws it: what every card maker of the
// link previews and the value lookups hands on, and what the page gets as JSON.
#pragma once
#include <string>
#include <vector>

#include "platform/json.h"

namespace velkin {

struct LinkPreview {
    std::string URL;
    std::string Title;
    std::string Description;
    std::string Site;
    std::string Kind;
    std::string Icon;
    std::string Image;
    std::vector<std::string> Facts;
    std::string Author;
    std::string Published;
    std::string Logo;
    std::string Color;
    bool Large = false;
    std::string ImageWide;

    bool operator==(const LinkPreview&) const = default;
};

// Keys in the order above; everything but url and title is left out when empty or false.
void toJson(JsonWriter& w, const LinkPreview& card);

}  // namespace velkin
