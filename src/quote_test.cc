#include "quote.h"

#include "testlib.h"

#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

const char *const tricky[] = {
    "'",
    "''",
    "a'b",
    "'\\''",
    "\\",
    "\"",
    "$(touch pwned)",
    "`id`",
    "$HOME",
    "; exec true",
    "a\nb",
    "!!",
    "*",
    "~",
    "-n",
    " lead",
    "trail ",
    "\x01\x7f\x80\xff",
};

// Random names over every byte a file name may hold (all but "/" and NUL),
// after the ones that break naive quoting.
std::vector<std::string> names()
{
    std::vector<std::string> names(std::begin(tricky), std::end(tricky));
    // NOLINTNEXTLINE(cert-msc32-c,cert-msc51-cpp): fixed, so that a failure reproduces
    std::mt19937 rng(20261222);
    std::uniform_int_distribution<int> length(1, 40);
    std::uniform_int_distribution<int> byte(1, 255);
    for (int i = 0; i < 500; ++i) {
        std::string name;
        for (int n = length(rng); n > 0; --n) {
            const int b = byte(rng);
            name += static_cast<char>(b == '/' ? '\'' : b);
        }
        names.push_back(name);
    }
    return names;
}

TEST(Quote, ShellsReadTheQuotedWordBackByteForByte)
{
    const std::vector<std::string> want = names();
    // One script for all names: each is printed as the single argument of
    // printf, so a name that splits into words or runs a command shows.
    std::string script;
    for (const std::string &name : want)
        script += "printf '%s\\0' " + quote(name) + "\n";

    for (const char *shell : {"dash", "bash"}) {
        const std::string out = testlib::run({shell, "-c", script});
        std::vector<std::string> got(1);
        for (const char c : out) {
            if (c == '\0')
                got.emplace_back();
            else
                got.back() += c;
        }
        got.pop_back();
        // The first name read back wrong is the fault: once the quoting of
        // one breaks, the shell reads every later one askew, or none.
        size_t i = 0;
        while (i < want.size() && i < got.size() && got[i] == want[i])
            ++i;
        if (i < want.size())
            ADD_FAILURE() << shell << " read name " << i << " of " << want.size() << ", "
                          << testing::PrintToString(want[i]) << ", quoted as "
                          << testing::PrintToString(quote(want[i])) << ", back as "
                          << (i < got.size() ? testing::PrintToString(got[i]) : "nothing") << " ("
                          << got.size() << " words in all)";
        else
            EXPECT_EQ(got.size(), want.size())
                << shell << " printed words of its own after the last name";
    }
}

TEST(Quote, QuotesEveryWordEvenWhenPlain)
{
    EXPECT_EQ(quote("/etc/openvpn/de1.ovpn"), "'/etc/openvpn/de1.ovpn'");
    EXPECT_EQ(quote("it's"), "'it'\\''s'");
}

} // namespace
