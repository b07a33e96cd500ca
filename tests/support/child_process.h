#pragma once

// Running a program from a test process that has threads of its own. posix_spawn runs nothing of
// ours in the child (fork would: an allocation there can wait for ever on a lock that another thread
// held at the fork, as under the sanitizers).
#include <string>
#include <sys/types.h>
#include <vector>

namespace test_support {

struct ChildStreams {
    int in = -1; // -1: /dev/null
    int out = -1; // -1: inherited
    int err = -1; // -1: inherited
};

// Starts `args` (searched in PATH, no shell); open descriptors pass to the child unless they are
// close-on-exec. Returns the child's id, or -1 with errno set.
pid_t spawn_child(const std::vector<std::string>& args, const ChildStreams& streams = {});

// Waits for the child: its exit status, or -1 when it did not exit (a signal ended it).
int wait_child(pid_t pid);

} // namespace test_support
