/*
 * A background thread looks through the process's own sockets at short intervals and shuts down
 * those that take too much or too long to deliver a request. The transport's side reports through
 * enter and leave when a handler is at work, and the scan leaves such connections alone. Both
 * sides meet in one map under mutex_, keyed by the peer's address and port as text. The port given
 * to start must be the one really bound, since the scan picks sockets by it.
 */
#include "control/ConnectionGuard.h"

#include "control/BackgroundPriority.h"

#include <arpa/inet.h>
#include <chrono>
#include <dirent.h>
#include <linux/tcp.h> // tcp_info with the byte counts
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvex {

namespace {

// The steady clock keeps a change of the system time from stretching or cutting the time limit.
long long nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// "address port" of a socket address, as the HTTP library writes a peer's.
std::string peerKey(const sockaddr_storage& address)
{
    // This text must equal the key that enter and leave build, character for character, or a
    // connection with a handler at work would look idle to the scan.
    char text[INET6_ADDRSTRLEN] = {};
    int port = 0;
    if (address.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(address);
        ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
        port = ntohs(a.sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(address);
        ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
        port = ntohs(a.sin6_port);
    }
    return std::string(text) + " " + std::to_string(port);
}

// The port in host byte order; -1 for other families, such as Unix sockets, so they never match
// the listening port.
int localPort(const sockaddr_storage& address)
{
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return -1;
}

} // namespace

void ConnectionGuard::start(int port)
{
    // Both are set before the thread exists, so it sees them without the lock.
    port_ = port;
    stopping_ = false;
    thread_ = std::thread([this] {
        runThisThreadInBackground();
        run();
    });
}

void ConnectionGuard::stop()
{
    {
        // Under the lock the flag cannot change between run's test and its wait. The lock is
        // released before the join, because run needs it to wake up.
        std::lock_guard lock(mutex_);
        stopping_ = true;
        wake_.notify_all();
    }
    if (thread_.joinable())
        thread_.join();
}

void ConnectionGuard::enter(const std::string& address, int port)
{
    std::lock_guard lock(mutex_);
    // The entry is made here if no scan has met the socket yet; seen stays false, so the next scan
    // takes the baseline.
    connections_[address + " " + std::to_string(port)].active = true;
}

void ConnectionGuard::leave(const std::string& address, int port)
{
    std::lock_guard lock(mutex_);
    auto& c = connections_[address + " " + std::to_string(port)];
    c.active = false;
    c.seen = false; // the baseline is taken again at the next look
}

void ConnectionGuard::run()
{
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        wake_.wait_for(lock, std::chrono::milliseconds(kIntervalMs));
        if (stopping_)
            break;
        // scan takes mutex_ itself, and a std::mutex cannot be locked twice by one thread.
        // Handlers are also not held up while /proc is read.
        lock.unlock();
        scan();
        lock.lock();
    }
}

void ConnectionGuard::scan()
{
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        return;
    const long long now = nowMs();
    std::set<std::string> present;
    while (const dirent* e = ::readdir(dir)) {
        // atoi gives 0 for "." and "..", so the test for the standard streams skips them too.
        const int fd = std::atoi(e->d_name);
        if (fd <= 2 || fd == ::dirfd(dir))
            continue;
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode))
            continue;
        sockaddr_storage local{}, peer{};
        socklen_t localSize = sizeof local, peerSize = sizeof peer;
        // The listening socket has the same local port but no peer, so getpeername fails and it is
        // left out.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
            localPort(local) != port_ ||
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0)
            continue;
        tcp_info info{};
        socklen_t infoSize = sizeof info;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &infoSize) != 0)
            continue;
        const long long received = (long long)info.tcpi_bytes_received;
        const std::string key = peerKey(peer);
        present.insert(key);
        // Held to the end of this pass, so enter cannot slip in between the test of active and the
        // shutdown.
        std::lock_guard lock(mutex_);
        Connection& c = connections_[key];
        // Both limits count from this look, not from the connection's first byte. With a baseline
        // of 1000 bytes, the connection is cut once more than 66536 have arrived. One that stays
        // idle after its last answer runs into the time limit too.
        if (!c.seen) {
            c.seen = true;
            c.baseline = received;
            c.since = now;
        }
        if (c.active)
            continue;
        if (received - c.baseline > kMaxRequestBytes || now - c.since > kRequestSeconds * 1000LL)
            ::shutdown(fd, SHUT_RDWR); // the worker's next read fails and it closes the socket
    }
    ::closedir(dir);
    // Entries of closed sockets go, so a new connection from the same address and port does not
    // inherit an old baseline. Active ones stay even if this pass did not see their socket.
    std::lock_guard lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();)
        it = present.count(it->first) || it->second.active ? std::next(it) : connections_.erase(it);
}

} // namespace halvex
