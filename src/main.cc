// vpnpick: choose an OpenVPN configuration from a numbered menu and connect.

#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "countries.h"
#include "getdir.h"
#include "launch.h"

namespace {

// Past this many digits the refusal shows only the first ones: the line stays
// short whatever was typed, and the number stays recognisable.
constexpr std::size_t showndigits = 20;

// Reads the menu number the way a stream reads an unsigned: white space is
// skipped, the number ends at the first character that cannot continue it, and
// no number at all (a sign alone included) gives 0, as does a minus zero.
// Unlike a stream, another negative number or a value past 32 bits is not
// wrapped or clamped into a number that might name an entry: the result is
// false then. shown receives the number as typed, cut short when long.
bool readchoice(std::istream &in, std::uint32_t &choice, std::string &shown)
{
    constexpr std::uint64_t largest = std::numeric_limits<std::uint32_t>::max();
    choice = 0;
    in >> std::ws;
    std::string sign;
    if (in.peek() == '+' || in.peek() == '-')
        sign = static_cast<char>(in.get());
    std::string digits;
    std::uint64_t value = 0;
    bool cut = false;
    // Every digit is read, so that none is left for whoever reads next, but
    // memory stays flat: past 32 bits the value can name no entry, and only
    // the first digits are kept to be shown.
    while (std::isdigit(in.peek()) != 0) {
        const auto digit = static_cast<std::uint64_t>(in.get() - '0');
        if (value <= largest)
            value = (value * 10) + digit;
        if (digits.size() < showndigits)
            digits += static_cast<char>('0' + digit);
        else
            cut = true;
    }
    shown = digits.empty() ? "0" : sign + digits + (cut ? "..." : "");
    if (value > largest || (sign == "-" && value != 0))
        return false;
    choice = static_cast<std::uint32_t>(value);
    return true;
}

const char reset[] = "\x1b[0m";
const char bold[] = "\x1b[1m";

void say(const char *text, std::size_t size)
{
    // Nothing more can be done about a failed write from a handler.
    const ssize_t written = write(STDOUT_FILENO, text, size);
    static_cast<void>(written);
}

// Until the launch, an interruption would leave the user's terminal bold or
// underlined: reset the attributes, then die of the signal as if uncaught, so
// that a calling shell or script still sees what happened.
void interrupted(int sig)
{
    say(reset, sizeof reset - 1);
    // These do not fail for a valid signal.
    static_cast<void>(std::signal(sig, SIG_DFL));
    static_cast<void>(std::raise(sig));
}

// Whether what the program last wrote left bold on, as the last menu line
// does for the prompt, the number typed and the echo line; and whether it
// waits at the prompt, whose ">" a user should see again once back.
volatile std::sig_atomic_t boldon = 0;
volatile std::sig_atomic_t atprompt = 0;

struct sigaction stopping = {};

// A stop (Ctrl-Z, or a read or write from the background) would leave the
// user's shell bold just as an interruption would: reset, then stop as if
// uncaught. Once continued in the foreground, bold is back for the number
// typed and the echo line, as they were before, and so is the prompt's ">",
// as the shell's own lines have come after it meanwhile and the terminal
// dropped what was typed. Continued in the background, the terminal is
// another's, and is left alone.
void stopped(int sig)
{
    const int saved = errno;
    say(reset, sizeof reset - 1);
    struct sigaction plain = {};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    sigaction(sig, &plain, nullptr);
    sigset_t self;
    sigemptyset(&self);
    sigaddset(&self, sig);
    sigprocmask(SIG_UNBLOCK, &self, nullptr); // blocked while this handler runs
    static_cast<void>(std::raise(sig));
    // Continued: the next stop is caught again.
    sigaction(sig, &stopping, nullptr);
    if (tcgetpgrp(STDOUT_FILENO) == getpgrp()) {
        if (boldon != 0)
            say(bold, sizeof bold - 1);
        if (atprompt != 0)
            say(">", 1);
    }
    errno = saved;
}

// The interruptions, then the stops: the first ones end the program, the
// others stop it.
constexpr std::array<int, 7> caught = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP, SIGTTIN, SIGTTOU};
constexpr std::size_t interruptions = 4;

// What each of them did when the program started, to be handed on unchanged
// to the launched command.
std::array<struct sigaction, caught.size()> inherited;

void catchsignals()
{
    struct sigaction interrupting = {};
    interrupting.sa_handler = interrupted;
    sigemptyset(&interrupting.sa_mask);
    // The read at the prompt goes on after a stop, not cut short as if the
    // input had ended.
    stopping.sa_handler = stopped;
    stopping.sa_flags = SA_RESTART;
    sigemptyset(&stopping.sa_mask);
    for (std::size_t i = 0; i < caught.size(); ++i) {
        // One reset, whichever interruption comes first, and no stop in the
        // middle of it, which would turn bold on again before the end.
        sigaddset(&interrupting.sa_mask, caught[i]);
        // A stop's reset is written from the background too.
        if (i >= interruptions)
            sigaddset(&stopping.sa_mask, caught[i]);
    }
    for (std::size_t i = 0; i < caught.size(); ++i) {
        sigaction(caught[i], nullptr, &inherited[i]);
        // A signal ignored on purpose, as nohup and background jobs do, stays
        // ignored; so do the stops that a shell without job control ignores.
        if (inherited[i].sa_handler != SIG_IGN)
            sigaction(caught[i], i < interruptions ? &interrupting : &stopping, nullptr);
    }
}

// The prompt and the knowledge that it shows go together: a stop that the
// user or the terminal sends meanwhile waits until both are done, so that it
// brings the ">" back once continued. A stop for writing from the background
// is not held: it comes before anything is written, and the write goes on
// once continued.
void prompt()
{
    sigset_t stops;
    sigset_t before;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTSTP);
    sigaddset(&stops, SIGTTIN);
    sigprocmask(SIG_BLOCK, &stops, &before);
    std::cout << "Type the number of the server to connect to:\n>" << std::flush;
    atprompt = 1;
    sigprocmask(SIG_SETMASK, &before, nullptr);
}

void releasesignals()
{
    for (std::size_t i = 0; i < caught.size(); ++i)
        sigaction(caught[i], &inherited[i], nullptr);
}

} // namespace

int main()
{
    std::map<std::string, std::string> countries;
    std::vector<std::string> files;
    std::uint32_t choice = 0;
    const std::string dir = "/etc/openvpn";

    catchsignals();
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
    // Before the prompt: a stop may come as soon as it is on the screen.
    boldon = files.empty() ? 0 : 1;
    prompt();

    std::string shown;
    const bool valid = readchoice(std::cin, choice, shown);
    atprompt = 0;
    if (!valid || choice >= files.size()) {
        // Reset first, so that neither this line nor the user's shell after it
        // stays bold.
        boldon = 0;
        std::cout << "\x1b[0mThere is no server number " << shown;
        if (files.empty())
            std::cout << "; the menu is empty.\n";
        else
            std::cout << "; the menu numbers go from 0 to " << files.size() - 1 << ".\n";
        std::cout.flush();
        return 0;
    }

    // Out before the launch, whose programs write to the same terminal.
    std::cout << "Attempting to connect to: " << choice << " \x1b[4m" << files[choice];
    std::cout << "\x1b[0m \n\n" << std::flush;
    boldon = 0;

    const std::string command = launchline(dir, files[choice]);
    releasesignals(); // from here on the terminal is the launched programs'
    // NOLINTNEXTLINE(cert-env33-c): handing the command to the shell is the job
    const int status = std::system(command.c_str());
    static_cast<void>(status); // what openvpn or bash did is theirs to report
    return 0;
}
