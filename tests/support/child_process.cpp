/*
 * Starts a program with posix_spawnp and collects its exit status. The redirections are queued as
 * file actions that take effect in the child, so the parent's own descriptors stay unchanged. Each
 * started child needs one wait_child call, or it remains a zombie.
 */
#include "support/child_process.h"

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace test_support {

pid_t spawn_child(const std::vector<std::string>& args, const ChildStreams& streams)
{
    if (args.empty()) {
        errno = EINVAL;
        return -1;
    }
    std::vector<char*> argv;
    // These pointers borrow from `args`, which outlives the spawn call.
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (streams.in >= 0)
        posix_spawn_file_actions_adddup2(&actions, streams.in, 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (streams.out >= 0)
        posix_spawn_file_actions_adddup2(&actions, streams.out, 1);
    if (streams.err >= 0)
        posix_spawn_file_actions_adddup2(&actions, streams.err, 2);
    pid_t pid = -1;
    const int error = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        // posix_spawnp returns its error code, so it is copied to errno for the caller.
        errno = error;
        return -1;
    }
    return pid;
}

int wait_child(pid_t pid)
{
    int status = 0;
    // A signal handled in this process can interrupt the wait; only then is it retried.
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace test_support
