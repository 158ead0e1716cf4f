// The loop the interop tools share: one JSON request per input line, one JSON answer per
// output line. Between requests the whole state goes through its JSON form and back, so every
// step also proves the stored records carry everything a session needs; a failed request
// leaves the stored state as it was.
#pragma once
#include <iostream>
#include <string>

#include "platform/json.h"
#include "platform/json_read.h"
#include "platform/result.h"

namespace velkin::testtool {

using Answer = std::string;

inline std::string errorAnswer(const Error& e) {
    JsonWriter w;
    w.object([&] { w.member("error", e.message()); });
    return w.take();
}

inline const std::string okAnswer = R"({"ok":true})";

template <class State, class Request, class Handle>
int runJsonLines(Handle&& handle) {
    std::string stored = toJsonText(State{});
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        State st;
        if (auto ok = decodeJson(stored, st); !ok) {
            std::cout << errorAnswer(wrap(ok.error(), "reading the stored state")) << "\n" << std::flush;
            return 1;
        }
        Request r;
        Result<Answer> answer = [&]() -> Result<Answer> {
            if (auto ok = decodeJson(line, r); !ok) return std::unexpected(ok.error());
            return handle(st, r);
        }();
        if (answer) {
            stored = toJsonText(st);
            std::cout << *answer << "\n";
        } else {
            std::cout << errorAnswer(answer.error()) << "\n";
        }
        std::cout << std::flush;
    }
    return 0;
}

}  // namespace velkin::testtool
