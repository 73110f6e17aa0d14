#pragma once

#include "control/HttpMessage.h"

#include <QByteArray>

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace halvex {

// Who may use the API: the access key in "Authorization: Bearer KEY", and requests of
// this server's own page only (a browser's Origin). Wrong keys cost their sender time:
// the transport waits before it answers them, holding no worker.
class ApiAuth final {
public:
    static constexpr size_t kMaxAddresses = 4096;
    static constexpr int kFreeFailures = 3; // per address, before any delay
    static constexpr int kStepMs = 100;     // each further failure waits this much longer
    static constexpr int kMaxDelayMs = 2000;
    static constexpr int kGlobalFree = 30; // failures a minute from all addresses together
    using Clock = std::chrono::steady_clock;

    // Any thread (SIGHUP replaces the key while requests come).
    void setKey(const QByteArray& key);
    QByteArray key() const;
    // The Authorization header's value holds the key.
    bool authorises(const std::string& authorization) const;
    // A request that a browser sent from a page of another origin (any method).
    static bool foreignOrigin(const HttpRequest& request);

    // Records a wrong key from address and gives the wait before its answer. The table of
    // addresses is bounded without being emptied: when full, the address quiet for the
    // longest goes; and failures from every address together slow each one down too.
    int failureDelayMs(const std::string& address, Clock::time_point now = Clock::now());
    // The wrong keys counted for address.
    int failures(const std::string& address);

private:
    struct Failures {
        int count = 0;
        Clock::time_point last;
    };
    mutable std::mutex keyMutex_;
    QByteArray key_;
    std::mutex failuresMutex_;
    std::map<std::string, Failures> failures_;
    int globalCount_ = 0;
    Clock::time_point globalSince_;
};

} // namespace halvex
