// What plays an alert sound: the desktop's sound server through libcanberra, from one thread
// of the engine's own, so no process is started per sound and no caller waits for one.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velkin {

// The gain in decibels that plays a sound at `volume` percent as the sound server counts
// loudness: 50 is the file's own (0 dB), 100 the server's double volume; none for 0 or less
// (silence: nothing is played). Out-of-range volumes are clamped to 0..100.
std::optional<double> soundGainDecibels(std::int64_t volume);

class SoundPlayer {
public:
    virtual ~SoundPlayer() = default;
    // Starts `file` (the theme's sound `themeName`) at `volume` percent and returns at once;
    // `ended` is called, on any thread and exactly once, when it has finished or could not play.
    virtual void Play(const std::filesystem::path& file, const std::string& themeName, std::int64_t volume,
                      std::function<void()> ended) = 0;
    // Gets ready for the first sound (its connection to the sound server) without waiting.
    virtual void Prewarm() {}
};

// The player of the desktop's sound server (libcanberra's, which reaches PulseAudio or
// PipeWire); it connects at its first sound.
std::unique_ptr<SoundPlayer> newThemeSoundPlayer();

}  // namespace velkin
