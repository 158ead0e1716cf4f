// The scripts the shell runs in the engine's pages: menu calls on the page's main component,
// the self test's checks and its wrapper, and the extraction of a rendered page's title and text.
#pragma once
#include <span>
#include <string>
#include <string_view>

namespace velkin::shell {

// "(()=>{const a=Alpine.$data(document.body);" + call + "})()"
std::string menuScript(std::string_view call);

struct SelfTestCheck {
    std::string_view label;
    std::string_view script;  // the body of an async function
};
std::span<const SelfTestCheck> selfTestChecks();

// Runs a check's body and keeps the JSON text of its value (or of "ERROR " + message) in
// window.__t, where the self test polls for it.
std::string checkWrapper(std::string_view body);

// The body of an async function that waits for the page to settle and answers
// {title, description, heads, lines}.
std::string_view extractionScript();

// The self test's lines.
std::string valueLine(std::string_view label, std::string_view value);
std::string noAnswerLine(std::string_view label);
std::string evalFailedLine(std::string_view label, std::string_view error);
std::string renderLine(std::string_view title, std::string_view description, std::size_t base64Length);

}  // namespace velkin::shell
