// Service discovery and entity capabilities: the engine's identity and the features it
// advertises (every broadcast presence carries their hash; disco#info queries get the list),
// so that peers only use what the engine handles.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace velkin {

// The node that names this client software in its capabilities.
inline constexpr std::string_view capsNode = "https://velkin.app";

// The features of an account, sorted and each once: discovery and capabilities, the ones its
// features handle, plus the OMEMO and OpenPGP notifications when those are on for it.
std::vector<std::string> capsFeatureList(const std::vector<std::string_view>& handled, bool omemo, bool openpgp);

// The XEP-0115 verification string (SHA-1, no forms) of one identity and a sorted feature list.
std::string capsHash(std::string_view category, std::string_view type, std::string_view name,
                     const std::vector<std::string>& features);

}  // namespace velkin
