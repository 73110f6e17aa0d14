#pragma once

#include <QObject>

class QSocketNotifier;

namespace halvex {

// Turns SIGTERM, SIGINT and SIGHUP into a Qt signal on the event loop (self-pipe), so
// that they close the main window as its close box does.
class SignalBridge final : public QObject {
    Q_OBJECT
public:
    explicit SignalBridge(QObject* parent = nullptr);
    ~SignalBridge() override;

    // Catches the signals from now on, before any QCoreApplication exists: a signal
    // caught early is reported once a SignalBridge is built and events run.
    static void catchSignals();

signals:
    void terminationRequested(int signalNumber);

private:
    void readSignal();
    QSocketNotifier* notifier_ = nullptr;
};

} // namespace halvex
