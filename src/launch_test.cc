/*
 * Runs the line that launchline builds in several real shells and checks what it started, with
 * which arguments and in which folder. The Launch fixture lays out a temporary tree with a
 * configuration folder, a starting folder and a bin folder where one fake program stands in for
 * both sudo and bash. The fakes write their calls, arguments and folders into the record folder,
 * which slurp() and recorded() read back. A separate test holds the line to the one printed in the
 * manual, so the two have to change together.
 */
#include "launch.h"

#include "testlib.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A POSIX shell that may stand at /bin/sh: its command, the word after it
// that makes it a shell, if any, and its package.
struct Shell {
    const char *name;
    const char *command;
    const char *applet;
    const char *package;
};

const Shell shells[] = {
    {"sh", "sh", nullptr, "the system's own"}, {"dash", "dash", nullptr, "dash"},
    {"bash", "bash", nullptr, "bash"},         {"busybox", "busybox", "sh", "busybox"},
    {"mksh", "mksh", nullptr, "mksh"},
};

// Names that would run a command, split, or lead the shell elsewhere, were
// a byte of them read by the shell.
const char *const hostile[] = {
    "de-fra.ovpn",   "it's.ovpn",        "x'); touch pwned; ('", "$(touch pwned)",
    "`touch pwned`", "a b\tc\nd",        "; exec true",          "-v",
    "\\'\\",         "\x01\x7f\x80\xff",
};

// A file that is missing reads as empty, so a program that was never started shows up as a failed
// comparison.
std::string slurp(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The arguments recorded by the fake (tests/fake): NUL-separated, their count
// first.
std::vector<std::string> recorded(const fs::path &path)
{
    std::vector<std::string> words(1);
    for (const char c : slurp(path)) {
        if (c == '\0')
            words.emplace_back();
        else
            words.back() += c;
    }
    words.pop_back();
    // The count tells a call without arguments from a broken record: 0 alone gives an empty list,
    // and 2, openvpn and a path give two words, while an empty file or a wrong count is malformed.
    if (words.empty() || words[0] != std::to_string(words.size() - 1))
        return {"malformed record"};
    words.erase(words.begin());
    return words;
}

class Launch : public testing::TestWithParam<Shell> {
  protected:
    void SetUp() override
    {
        const char *tmpdir = std::getenv("TMPDIR");
        const std::string where =
            (tmpdir != nullptr ? std::string(tmpdir) : "/tmp") + "/vpnpick-launch.XXXXXX";
        // mkdtemp changes the name in place and needs a closing NUL, so it gets a buffer of its
        // own.
        std::vector<char> name(where.begin(), where.end());
        name.push_back('\0');
        ASSERT_NE(mkdtemp(name.data()), nullptr) << where;
        // The folders recorded are compared as text with paths built from top, so links in the
        // temporary path are resolved first.
        top = fs::canonical(name.data());
        for (const char *d : {"etc", "bin", "record", "start"})
            fs::create_directory(top / d);
        for (const char *prog : {"sudo", "bash"})
            fs::copy_file(VPNPICK_FAKE, top / "bin" / prog);
    }
    void TearDown() override
    {
        // TearDown runs even when SetUp has failed, and top is still empty if no folder was made.
        if (!top.empty())
            fs::remove_all(top);
    }
    fs::path top;
};

TEST_P(Launch, RunsSudoInTheFolderOfTheEntryOnItsPathThenBashInTheStartingOne)
{
    const Shell &shell = GetParam();
    // Found before the fakes come first on PATH, one of them a bash.
    const std::string command = testlib::which(shell.command);
    NEEDS(!command.empty(), shell.command, shell.package);
    const std::string etc = (top / "etc").string();
    for (const char *name : hostile) {
        const fs::path record = top / "record";
        // Emptied for each name, so that calls from the line before are not counted again.
        fs::remove_all(record);
        fs::create_directory(record);
        const char *path = std::getenv("PATH");
        // env puts the fakes first on PATH, then sh enters the starting folder, its $0, and
        // becomes the shell under test, its $@. That shell is given by the path found earlier, so
        // the fake bash cannot take its place. The line travels as an argument and is read by the
        // shell under test alone.
        std::vector<std::string> argv = {"env",
                                         "PATH=" + (top / "bin").string() + ":" +
                                             (path != nullptr ? path : "/usr/bin:/bin"),
                                         "VPNPICK_RECORD=" + record.string(),
                                         "sh",
                                         "-c",
                                         R"(cd "$0" && exec "$@")",
                                         (top / "start").string(),
                                         command};
        if (shell.applet != nullptr)
            argv.emplace_back(shell.applet);
        argv.emplace_back("-c");
        argv.push_back(launchline(etc, name));
        testlib::run(argv);
        const std::string line = testing::PrintToString(launchline(etc, name));
        // Both programs, once each and in this order: a name that ended its quotes early would add
        // a call, lose one or break the line.
        EXPECT_EQ(slurp(record / "calls"), "sudo\nbash\n") << "the line " << line;
        EXPECT_EQ(recorded(record / "sudo"),
                  (std::vector<std::string>{"openvpn", etc + "/" + name}))
            << "the line " << line;
        EXPECT_EQ(slurp(record / "sudo.cwd"), etc + "\n") << "the line " << line;
        EXPECT_EQ(recorded(record / "bash"), std::vector<std::string>{}) << "the line " << line;
        // The change of folder must end with the subshell, so bash is back where the line began.
        EXPECT_EQ(slurp(record / "bash.cwd"), (top / "start").string() + "\n")
            << "the line " << line;
        // A touch that got out of the quotes would leave its file here, or in etc if it ran after
        // the cd, so both are looked at.
        EXPECT_TRUE(fs::is_empty(top / "start")) << "the line " << line << " ran a command";
        EXPECT_FALSE(fs::exists(top / "etc" / "pwned")) << "the line " << line << " ran a command";
    }
}

// The manual shows the command line, for the entry named entry.
TEST(Launch, IsTheCommandLineThatTheManualShows)
{
    // The last line with exec bash in it counts; without one, shown stays empty and the comparison
    // fails.
    std::string shown;
    std::istringstream manual(slurp(VPNPICK_MANUAL));
    for (std::string line; std::getline(manual, line);) {
        if (line.find("exec bash") != std::string::npos)
            shown = line;
    }
    // As man prints it: roff's escapes for the quote, the backslash and the
    // minus, and the fonts, undone.
    for (const auto &[escape, text] : {std::pair<std::string, std::string>{"\\(aq", "'"},
                                       {"\\e", "\\"},
                                       {"\\-", "-"},
                                       {"\\fI", ""},
                                       {"\\fP", ""}}) {
        // The search goes on after the text put in, so that a backslash just made from \e is not
        // read again: \ee becomes \e and stays so.
        for (std::size_t at = shown.find(escape); at != std::string::npos;
             at = shown.find(escape, at + text.size()))
            shown.replace(at, escape.size(), text);
    }
    EXPECT_EQ(shown, launchline("/etc/openvpn", "entry")) << "in " << VPNPICK_MANUAL;
}

INSTANTIATE_TEST_SUITE_P(Shells, Launch, testing::ValuesIn(shells),
                         [](const testing::TestParamInfo<Shell> &shell) {
                             // The name becomes part of the test's name, where gtest allows
                             // letters, digits and underscores and no repeats.
                             return shell.param.name;
                         });

} // namespace
