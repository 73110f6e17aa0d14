#pragma once

#include "drives/gui/SoundPlayer.h"

#include <QStringList>

namespace halvex::test {

// Takes the shared player's output while it lives and records "start X" / "stop X".
class SoundRecorder final : public SoundOutput {
public:
    SoundRecorder() { setSoundOutput(this); }
    ~SoundRecorder() override { setSoundOutput(nullptr); }
    void start(const QString& name) override { events << QStringLiteral("start ") + name; }
    void stop(const QString& name) override { events << QStringLiteral("stop ") + name; }
    QStringList started() const { return events.filter(QStringLiteral("start ")); }
    QStringList events;
};

} // namespace halvex::test
