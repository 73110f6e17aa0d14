/*
 * Checks bearer keys, spots requests from another web origin and works out how long a failed
 * attempt should be held up. The key and the failure records have a mutex each, so checking a key
 * doesn't wait for failure counting. The delay is only returned, so the waiting is left to the
 * caller.
 */
#include "control/ApiAuth.h"

#include "control/ControlKey.h"

#include <algorithm>

namespace halvex {

namespace {

constexpr auto kForgetAfter = std::chrono::minutes(10);
constexpr auto kGlobalWindow = std::chrono::minutes(1);

} // namespace

void ApiAuth::setKey(const QByteArray& key)
{
    std::lock_guard lock(keyMutex_);
    key_ = key;
}

QByteArray ApiAuth::key() const
{
    std::lock_guard lock(keyMutex_);
    return key_;
}

bool ApiAuth::authorises(const std::string& authorization) const
{
    static const std::string bearer = "Bearer ";
    if (authorization.compare(0, bearer.size(), bearer) != 0)
        return false;
    const QByteArray presented = QByteArray::fromStdString(authorization.substr(bearer.size()));
    std::lock_guard lock(keyMutex_);
    // With no key set every request is refused, even one presenting an empty key.
    return !key_.isEmpty() && keysEqual(presented, key_);
}

bool ApiAuth::foreignOrigin(const HttpRequest& request)
{
    const std::string origin = request.header("Origin");
    return !origin.empty() && origin != "http://" + request.header("Host");
}

int ApiAuth::failureDelayMs(const std::string& address, Clock::time_point now)
{
    std::lock_guard lock(failuresMutex_);
    if (now - globalSince_ > kGlobalWindow) {
        globalSince_ = now;
        globalCount_ = 0;
    }
    ++globalCount_;
    auto it = failures_.find(address);
    if (it == failures_.end()) {
        // A full table drops the address whose last failure is oldest, which keeps its size
        // bounded.
        if (failures_.size() >= kMaxAddresses) {
            const auto quietest = std::min_element(
                failures_.begin(), failures_.end(),
                [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
            failures_.erase(quietest);
        }
        it = failures_.emplace(address, Failures{}).first;
    }
    Failures& f = it->second;
    // More than ten quiet minutes start the count again at 1.
    f.count = now - f.last > kForgetAfter ? 1 : f.count + 1;
    f.last = now;
    const int own = std::max(0, f.count - kFreeFailures) * kStepMs;
    // Twenty failures beyond the shared allowance weigh as much as two beyond an address's own.
    const int global = std::max(0, globalCount_ - kGlobalFree) * kStepMs / 10;
    return std::min(std::max(own, global), kMaxDelayMs);
}

int ApiAuth::failures(const std::string& address)
{
    std::lock_guard lock(failuresMutex_);
    const auto it = failures_.find(address);
    return it == failures_.end() ? 0 : it->second.count;
}

} // namespace halvex
