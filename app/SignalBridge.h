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

signals:
    void terminationRequested(int signalNumber);

private:
    void readSignal();
    QSocketNotifier* notifier_ = nullptr;
};

} // namespace halvex
