#ifndef VPNPICK_LAUNCH_H
#define VPNPICK_LAUNCH_H

#include <string>

// The command line that the shell runs for entry name of directory dir:
// openvpn through sudo on the entry's full path, one single-quoted word,
// started in dir so that the names a configuration gives relative to itself
// (ca ca.crt) are read there and never from wherever vpnpick was started;
// then, in the folder vpnpick was started from, an interactive bash.
std::string launchline(const std::string &dir, const std::string &name);

#endif
