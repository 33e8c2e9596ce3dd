#include "getdir.h"

#include <dirent.h>

#include <cerrno>
#include <iostream>

int getdir(std::string dir, std::vector<std::string> &files)
{
    DIR *dp = opendir(dir.c_str());
    if (dp == nullptr) {
        const int err = errno; // before the output below can change it
        std::cout << "Error(" << err << ") opening " << dir << std::endl;
        return err;
    }
    // A read error mid-way looks like the end of the directory: what was read
    // so far is still worth offering.
    while (const dirent *entry = readdir(dp))
        files.emplace_back(entry->d_name);
    closedir(dp);
    return 0;
}
