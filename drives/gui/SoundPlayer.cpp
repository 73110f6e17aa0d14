#include "drives/gui/SoundPlayer.h"

#include <QCoreApplication>
#include <QFile>
#include <QHash>
#include <QPointer>
#include <QSoundEffect>
#include <QUrl>

namespace halvex {

namespace {

// Plays the wave resources through QSoundEffect, one effect per sound, made on first use
// and owned by the application object so that they go before the audio backend does.
class EffectOutput final : public SoundOutput {
public:
    void start(const QString& name) override
    {
        if (QSoundEffect* effect = effectFor(name)) {
            effect->stop(); // the same sound again starts from its beginning
            effect->play();
        }
    }

    void stop(const QString& name) override
    {
        if (QSoundEffect* effect = effects_.value(name))
            effect->stop();
    }

private:
    QSoundEffect* effectFor(const QString& name)
    {
        if (QSoundEffect* effect = effects_.value(name))
            return effect;
        QCoreApplication* app = QCoreApplication::instance();
        const QString path = QStringLiteral(":/sounds/") + name + QStringLiteral(".wav");
        if (!app || !QFile::exists(path))
            return nullptr;
        auto* effect = new QSoundEffect(app);
        effect->setSource(QUrl(QStringLiteral("qrc") + path));
        effects_.insert(name, effect);
        return effect;
    }

    QHash<QString, QPointer<QSoundEffect>> effects_;
};

// The one player of the program and the sound it started last.
struct SharedPlayer {
    EffectOutput device;
    SoundOutput* output = &device;
    QString current;
};

SharedPlayer& sharedPlayer()
{
    static SharedPlayer player;
    return player;
}

} // namespace

void playSound(const QString& name)
{
    SharedPlayer& player = sharedPlayer();
    if (!player.current.isEmpty())
        player.output->stop(player.current);
    player.current = name;
    player.output->start(name);
}

void setSoundOutput(SoundOutput* output)
{
    SharedPlayer& player = sharedPlayer();
    player.output = output ? output : &player.device;
    player.current.clear();
}

} // namespace halvex
