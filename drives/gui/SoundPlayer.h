#pragma once

#include <QString>

namespace halvex {

// Where the shared sound player sends its sounds; tests put a recorder in its place.
class SoundOutput {
public:
    virtual ~SoundOutput() = default;
    // Starts the named sound and returns at once; a sound that cannot play is skipped.
    virtual void start(const QString& name) = 0;
    virtual void stop(const QString& name) = 0;
};

// Starts the program's sound "INSERT" or "EJECT" and returns at once. The program has
// one player: starting a sound stops the one still playing, whichever drive started it.
// Without an audio device nothing is heard and nothing fails.
void playSound(const QString& name);

// Sends the shared player's sounds to output instead of the audio device; nullptr puts
// the audio device back. The caller keeps ownership. For tests.
void setSoundOutput(SoundOutput* output);

} // namespace halvex
