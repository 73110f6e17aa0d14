#pragma once

#include <functional>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace halvex::test {

// Runs work in a child process under a file-size limit (RLIMIT_FSIZE), with SIGXFSZ
// ignored as the program ignores it, so a write past the limit fails with EFBIG. Gives
// the child's exit status (100: the limit could not be set), or minus the signal that
// ended it.
inline int exitStatusUnderFileSizeLimit(rlim_t limit, const std::function<int()>& work)
{
    const pid_t child = ::fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGXFSZ, &ignore, nullptr);
        const rlimit rl{limit, limit};
        if (::setrlimit(RLIMIT_FSIZE, &rl) != 0)
            ::_exit(100);
        ::_exit(work());
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

} // namespace halvex::test
