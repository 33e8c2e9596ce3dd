#include "getdir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

class GetdirTest : public testing::Test {
  protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/getdir_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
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
        const std::string cmd = "ls -f --zero '" + dir + "'";
        // NOLINTNEXTLINE(cert-env33-c): ls, run by the shell, is the witness
        FILE *p = popen(cmd.c_str(), "r");
        std::vector<std::string> names(1);
        for (int c; (c = fgetc(p)) != EOF;) {
            if (c == '\0')
                names.emplace_back();
            else
                names.back() += static_cast<char>(c);
        }
        pclose(p);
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
    ASSERT_EQ(mkdir((dir + "/se-subdir").c_str(), 0755), 0);
    ASSERT_EQ(symlink("nowhere", (dir + "/us-link").c_str()), 0);

    std::vector<std::string> files;
    EXPECT_EQ(getdir(dir, files), 0);

    EXPECT_EQ(files, lsf());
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
