#ifndef VPNPICK_GETDIR_H
#define VPNPICK_GETDIR_H

#include <string>
#include <vector>

// Appends the name of every entry of directory dir to files, in the order the
// directory yields them, "." and ".." included. Returns 0, or the errno of a
// failed open after writing "Error(N) opening DIR" to standard output, or that
// of a failed read after writing "Error(N) reading DIR", the names read
// before it appended all the same.
int getdir(std::string dir, std::vector<std::string> &files);

#endif
