#include "getdir.h"

#include <dirent.h>

#include <cerrno>
#include <iostream>

// The path is taken by value: the routine works on its own copy of it.
// cppcheck-suppress passedByValue
// NOLINTNEXTLINE(performance-unnecessary-value-param)
int getdir(std::string dir, std::vector<std::string> &files)
{
    DIR *dp = opendir(dir.c_str());
    if (dp == nullptr) {
        const int err = errno; // before the output below can change it
        std::cout << "Error(" << err << ") opening " << dir << '\n' << std::flush;
        return err;
    }
    // readdir tells its end from a failure only by errno, which it leaves
    // alone at the end. A failure mid-way is said, and what was read so far
    // is still worth offering. readdir_r is deprecated; readdir is safe on a
    // stream of one's own.
    int err = 0;
    for (;;) {
        errno = 0;
        // cppcheck-suppress readdirCalled
        const dirent *entry = readdir(dp);
        if (entry == nullptr) {
            err = errno;
            break;
        }
        files.emplace_back(entry->d_name);
    }
    closedir(dp);
    if (err != 0)
        std::cout << "Error(" << err << ") reading " << dir << '\n' << std::flush;
    return err;
}
