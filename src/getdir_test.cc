/*
 * Runs getdir on real temporary directories and compares the names it appends, their order, its
 * result and what it prints. GetdirTest makes a fresh directory for each test and removes it
 * afterwards, touch() fills it, and lsf() asks ls for the same listing as an independent witness.
 * A failed read is hard to bring about on a real directory, so the wrapped readdir64 makes one,
 * steered by the globals readsleft and readerror, which a test sets just before it calls getdir.
 */
#include "getdir.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

// The unit tests are linked with --wrap=readdir64, the readdir that large-file
// builds call on every target: a test can make it fail after so many entries.
namespace {
int readsleft = -1; // entries until the failure, or -1 for none
int readerror = 0;
} // namespace

extern "C" {
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,readability-identifier-naming)
dirent *__real_readdir64(DIR *dp);
// The linker sends calls of readdir64 here and binds the __real_ name to the library's own. With
// readsleft at 3, three calls pass and count it down to 0, and the fourth fails. It then stays at
// 0, so later calls fail as well; a negative count is never touched.
dirent *__wrap_readdir64(DIR *dp)
{
    if (readsleft == 0) {
        errno = readerror;
        return nullptr;
    }
    if (readsleft > 0)
        --readsleft;
    return __real_readdir64(dp);
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,readability-identifier-naming)
}

namespace {

class GetdirTest : public testing::Test {
  protected:
    void SetUp() override
    {
        const char *tmp = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset; otherwise the directory would be made in the root.
        std::string tmpl =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/getdir_test.XXXXXX";
        // mkdtemp writes the final name over the X's in place, so dir can be taken from tmpl only
        // afterwards.
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr) << tmpl;
        dir = tmpl;
    }
    void TearDown() override
    {
        // The count outlives the fixture: left at 0, it would fail the first read of the next
        // test's getdir.
        readsleft = -1;
        std::filesystem::remove_all(dir);
    }
    void touch(const std::string &name) const
    {
        const int fd = open((dir + "/" + name).c_str(), O_CREAT | O_WRONLY, 0644);
        EXPECT_GE(fd, 0) << name;
        if (fd >= 0)
            close(fd);
    }
    // The directory order as ls -f sees it: readdir order, nothing sorted.
    [[nodiscard]] std::vector<std::string> lsf() const
    {
        // With -f, ls lists hidden names and both dots too, as getdir does, and --zero ends names
        // with a NUL, so that the name with a newline in it stays whole.
        const std::string cmd = "ls -f --zero '" + dir + "'";
        // NOLINTNEXTLINE(cert-env33-c): ls, run by the shell, is the witness
        FILE *p = popen(cmd.c_str(), "r");
        EXPECT_NE(p, nullptr) << cmd;
        if (p == nullptr)
            return {};
        // A NUL closes one name and opens the next, so an empty one is left over at the end and is
        // popped below: a, NUL, b, NUL gives a, b and an empty name, then a and b.
        std::vector<std::string> names(1);
        // An int, since in a char the byte 0xff, which one of the odd names holds, could pass for
        // EOF.
        for (int c; (c = fgetc(p)) != EOF;) {
            if (c == '\0')
                names.emplace_back();
            else
                names.back() += static_cast<char>(c);
        }
        EXPECT_EQ(pclose(p), 0) << cmd;
        names.pop_back();
        return names;
    }
    std::string dir;
};

// Names that a shell, a terminal or a UTF-8 decoder would trip over.
const char *const oddnames[] = {
    "de1.ovpn",    ".hidden",         "with blank", "it's \"quoted\"",
    "semi;colon",  "$(dollar)`tick`", "new\nline",  "\xff\xfe not utf-8",
    "\x1b[31mred", "\u2014dash",      "-n",
};

TEST_F(GetdirTest, TakesEveryEntryInDirectoryOrderByteForByte)
{
    for (const char *name : oddnames)
        touch(name);
    // A subdirectory and a link that leads nowhere are taken like files: getdir goes by names and
    // looks at no types.
    ASSERT_EQ(mkdir((dir + "/se-subdir").c_str(), 0755), 0);
    ASSERT_EQ(symlink("nowhere", (dir + "/us-link").c_str()), 0);

    std::vector<std::string> files;
    EXPECT_EQ(getdir(dir, files), 0);

    EXPECT_EQ(files, lsf());
    // The names made here are a second witness beside ls. Their order is the file system's choice,
    // so both sides are sorted, the result in a copy.
    std::vector<std::string> want(std::begin(oddnames), std::end(oddnames));
    want.insert(want.end(), {".", "..", "se-subdir", "us-link"});
    std::sort(want.begin(), want.end());
    std::vector<std::string> got = files;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
}

TEST_F(GetdirTest, AppendsAfterWhatTheListHeld)
{
    touch("nl.ovpn");
    std::vector<std::string> files = {"kept", "in front"};
    EXPECT_EQ(getdir(dir, files), 0);
    std::vector<std::string> want = {"kept", "in front"};
    const auto listed = lsf();
    want.insert(want.end(), listed.begin(), listed.end());
    EXPECT_EQ(files, want);
}

TEST_F(GetdirTest, ReportsAFailedReadAndKeepsWhatWasRead)
{
    for (const char *name : {"de1.ovpn", "us2.ovpn", "uk3.ovpn", "se4.ovpn"})
        touch(name);
    const auto listed = lsf();
    // The directory has six entries, the two dots and four files, so the fourth read fails with
    // three names taken and three still to come.
    readsleft = 3;
    readerror = EIO;
    std::vector<std::string> files = {"kept"};
    testing::internal::CaptureStdout();
    const int got = getdir(dir, files);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(got, EIO);
    EXPECT_EQ(out, "Error(" + std::to_string(EIO) + ") reading " + dir + "\n");
    std::vector<std::string> want = {"kept"};
    // The same three as above, written out because readsleft has been counted down to 0 by now.
    want.insert(want.end(), listed.begin(), listed.begin() + 3);
    EXPECT_EQ(files, want);
}

// The end of a directory leaves errno as it was: a failure from before the
// call must not be taken for a failed read.
TEST_F(GetdirTest, TakesNoEarlierFailureForAFailedRead)
{
    touch("de1.ovpn");
    std::vector<std::string> files;
    testing::internal::CaptureStdout();
    errno = EIO;
    const int got = getdir(dir, files);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(got, 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(files, lsf());
}

TEST_F(GetdirTest, ReportsAFailedOpenOnStandardOutput)
{
    touch("regular");
    const struct {
        std::string path;
        int err = 0;
    } cases[] = {
        {dir + "/missing", ENOENT},
        {dir + "/regular", ENOTDIR},
    };
    for (const auto &c : cases) {
        // Filled anew for each case, so that a name appended before the failure would show.
        std::vector<std::string> files = {"kept"};
        testing::internal::CaptureStdout();
        const int got = getdir(c.path, files);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(got, c.err) << c.path;
        EXPECT_EQ(out, "Error(" + std::to_string(c.err) + ") opening " + c.path + "\n");
        EXPECT_EQ(files, std::vector<std::string>{"kept"}) << c.path;
    }
}

} // namespace
