#ifndef VPNPICK_TESTLIB_H
#define VPNPICK_TESTLIB_H

// What the unit tests share: running a program, and a test's need of a file
// that a package has.

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace testlib {

// Runs argv, its first word found on PATH, and returns what it wrote to
// standard output.
inline std::string run(const std::vector<std::string> &argv)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "pipe failed";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output alone is the pipe's: the read below ends when the
    // program and what it leaves running close it.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    for (const std::string &arg : argv)
        args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int err = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    if (err != 0)
        return "cannot run " + argv[0];
    int status = 0;
    waitpid(pid, &status, 0);
    return out;
}

// Where command is on PATH, or "" where it is not.
inline std::string which(const std::string &command)
{
    std::string path = run({"sh", "-c", "command -v \"$0\"", command});
    if (!path.empty() && path.back() == '\n')
        path.pop_back();
    return path.empty() || path[0] != '/' ? "" : path;
}

// Whether every test must run here, as in CI: a skip is a failure then.
inline bool mustrun()
{
    const char *must = std::getenv("VPNPICK_TESTS_MUST_RUN");
    return must != nullptr && std::string(must) == "1";
}

} // namespace testlib

// Skips the test, naming the package that has what it needs, where have is
// false; fails it instead where every test must run.
#define NEEDS(have, what, package)                                                                 \
    do {                                                                                           \
        if (!(have)) {                                                                             \
            if (testlib::mustrun())                                                                \
                FAIL() << "needs " << (what) << ", from the package " << (package)                 \
                       << ", which is not here, and VPNPICK_TESTS_MUST_RUN=1 says every test "     \
                          "must run";                                                              \
            GTEST_SKIP() << "needs " << (what) << ", from the package " << (package)               \
                         << ", which is not installed here";                                       \
        }                                                                                          \
    } while (false)

#endif
