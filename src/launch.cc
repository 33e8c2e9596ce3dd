#include "launch.h"

#include "quote.h"

std::string launchline(const std::string &dir, const std::string &name)
{
    // The subshell keeps the change of folder from the bash that follows;
    // exec leaves sudo where the shell's own child would be, so that signals
    // and the exit status go as they did without it. Should the folder be
    // gone meanwhile, openvpn is not started in the wrong one.
    return "(cd " + quote(dir) + " && exec sudo openvpn " + quote(dir + "/" + name) +
           "); exec bash";
}
