// vpnpick: choose an OpenVPN configuration from a numbered menu and connect.

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "countries.h"
#include "getdir.h"
#include "quote.h"

namespace {

// Reads the menu number the way a stream reads an unsigned: white space is
// skipped, the number ends at the first character that cannot continue it, and
// no number at all gives 0. Unlike a stream, a minus sign or a value past 32
// bits is not wrapped or clamped into a number that might name an entry: the
// result is false then. typed receives the sign and digits as written.
bool readchoice(std::istream &in, std::uint32_t &choice, std::string &typed)
{
    choice = 0;
    in >> std::ws;
    if (in.peek() == '+' || in.peek() == '-')
        typed += static_cast<char>(in.get());
    while (std::isdigit(in.peek()) != 0)
        typed += static_cast<char>(in.get());
    if (typed.find_first_of("0123456789") == std::string::npos)
        return true;
    if (typed[0] == '-')
        return false;
    std::uint64_t value = 0;
    for (const char c : typed.substr(typed[0] == '+' ? 1 : 0)) {
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > std::numeric_limits<std::uint32_t>::max())
            return false;
    }
    choice = static_cast<std::uint32_t>(value);
    return true;
}

} // namespace

int main()
{
    std::map<std::string, std::string> countries;
    std::vector<std::string> files;
    std::uint32_t choice = 0;
    const std::string dir = "/etc/openvpn";

    fillcountries(countries);
    getdir(dir, files);

    // Each line is put together first and then written and flushed at once:
    // with thousands of entries, one write per line is what the time goes on.
    std::string line;
    for (std::uint32_t i = 0; i < files.size(); ++i) {
        line = "\x1b[0m";
        line += std::to_string(i);
        line += ":\x1b[0m\x1b[4m";
        line += files[i];
        line += "\x1b[0m \xe2\x80\x94 \x1b[1m"; // U+2014 em dash; bold is left on
        line += countryof(countries, files[i]); // until the next line's reset
        line += '\n';
        std::cout.write(line.data(), static_cast<std::streamsize>(line.size())).flush();
    }
    std::cout << "Type the number of the server to connect to:\n>" << std::flush;

    std::string typed;
    if (!readchoice(std::cin, choice, typed) || choice >= files.size()) {
        // Reset first, so that neither this line nor the user's shell after it
        // stays bold.
        std::cout << "\x1b[0mThere is no server number " << (typed.empty() ? "0" : typed);
        if (files.empty())
            std::cout << "; the menu is empty." << std::endl;
        else
            std::cout << "; the menu numbers go from 0 to " << files.size() - 1 << '.' << std::endl;
        return 0;
    }

    std::cout << "Attempting to connect to: " << choice << " \x1b[4m" << files[choice] << "\x1b[0m "
              << std::endl
              << std::endl;

    // The shell never reads a byte of the name: it is one single-quoted word.
    const std::string command = "sudo openvpn " + quote(dir + "/" + files[choice]) + "; exec bash";
    // NOLINTNEXTLINE(cert-env33-c): handing the command to the shell is the job
    const int status = std::system(command.c_str());
    static_cast<void>(status); // what openvpn or bash did is theirs to report
    return 0;
}
