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
    // A read error mid-way looks like the end of the directory: what was read
    // so far is still worth offering. readdir_r is deprecated; readdir is safe
    // on a stream of one's own.
    // cppcheck-suppress readdirCalled
    while (const dirent *entry = readdir(dp))
        files.emplace_back(entry->d_name);
    closedir(dp);
    return 0;
}
