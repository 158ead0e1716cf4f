// A private PulseAudio for tests: a sound server of its own on a socket in a temp folder with one
// sink. A held sink writes into a pipe that is full and that nobody reads at first, so a sound
// played to it stays listed until the test lets the pipe drain; a silent one plays in real time into nothing.
// Asked with pactl.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/result.h"
#include "tests/support/process.h"

namespace velkin::testsupport {

// A sound being played, as the server lists it.
struct SinkInput {
    std::string volume;                              // the first channel's gain, e.g. "8.77 dB"
    std::map<std::string, std::string> properties;  // "event.id", "media.filename", ...
};

enum class Sink { held, silent };

class SoundServer {
public:
    // Fails when pulseaudio is not installed or does not answer within 20 s.
    [[nodiscard]] static Result<std::unique_ptr<SoundServer>> start(Sink sink = Sink::held);
    ~SoundServer();
    SoundServer(const SoundServer&) = delete;
    SoundServer& operator=(const SoundServer&) = delete;

    // The value of PULSE_SERVER that reaches it.
    std::string address() const { return "unix:" + (dir_.path() / "native").string(); }
    // The sounds it plays now; an empty list also when pactl fails.
    std::vector<SinkInput> playing() const;
    // Reads the sink's pipe from now on, so what is playing runs out (faster than in real time).
    [[nodiscard]] bool Release();

private:
    explicit SoundServer(TempDir dir) : dir_(std::move(dir)) {}
    Result<CommandResult> pactl(std::vector<std::string> args) const;

    TempDir dir_;
    pid_t pid_ = -1;
    std::jthread drain_;
};

}  // namespace velkin::testsupport
