/*
 * Carries signals from their handler to the event loop through one pipe shared by the process: the
 * handler writes the number as a byte, and a notifier on the read end has readSignal emit it.
 */
#include "platform/SignalBridge.h"

#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace halvex {

namespace {
int gPipe[2] = {-1, -1};

void onSignal(int number)
{
    const unsigned char byte = static_cast<unsigned char>(number);
    [[maybe_unused]] const ssize_t n = ::write(gPipe[1], &byte, 1); // async-signal-safe
}
} // namespace

void SignalBridge::catchSignals()
{
    // An open pipe means the handlers are already set. Non-blocking ends keep a full pipe from
    // hanging the handler and let readSignal stop once it is empty.
    if (gPipe[0] >= 0 || ::pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int number : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(number, &action, nullptr);
}

SignalBridge::SignalBridge(QObject* parent) : QObject(parent)
{
    catchSignals();
    if (gPipe[0] < 0)
        return;
    // Signals caught before now wait in the pipe and are reported once events run.
    notifier_ = new QSocketNotifier(gPipe[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &SignalBridge::readSignal);
}

SignalBridge::~SignalBridge()
{
    // The handlers go before the pipe, or a late signal would write to a closed descriptor.
    for (int number : {SIGTERM, SIGINT, SIGHUP})
        ::signal(number, SIG_DFL);
    delete notifier_;
    for (int& fd : gPipe) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

void SignalBridge::readSignal()
{
    unsigned char byte = 0;
    while (::read(gPipe[0], &byte, 1) == 1)
        emit terminationRequested(byte);
}

} // namespace halvex
