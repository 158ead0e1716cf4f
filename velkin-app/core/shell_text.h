// The small rules of the desktop shell that need no window kit: the unread count in a page
// title, whether an address belongs to the engine, which addresses may reach the system opener,
// the words of VELKIN_ARGS, and the print forms of the self test and the debug channel.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace velkin::shell {

// The count a title begins with: "(3) Velkin" gives 3, "(99+) Velkin" 99, anything else 0.
int unread(std::string_view title);

// True when both parse as absolute addresses and their schemes and hosts (with port) agree.
bool sameOrigin(std::string_view address, std::string_view base);

// Only web, mail and chat addresses are handed to the system opener; a file, a share, a
// script or a desktop entry reached from a page would otherwise run with the user's rights.
bool openerAllows(std::string_view address);

// Only http and https pages with a host are rendered in the hidden window.
bool renderable(std::string_view address);

// The words of a text split at runs of white space; quotes mean nothing.
std::vector<std::string> splitWords(std::string_view text);

// A text in double quotes with backslash escapes for quotes, backslashes and control
// characters; other characters as they are (invalid UTF-8 bytes as \xNN).
std::string quoted(std::string_view text);

// The label filled with blanks to 34 characters, as every self-test line begins.
std::string padLabel(std::string_view label);

// A decoded page value in plain print form: texts as they are, numbers shortest, true/false,
// lists as "[a b]", objects as "map[k:v ...]" sorted by key, null as "<nil>".
std::string printForm(const boost::json::value& value);

}  // namespace velkin::shell
