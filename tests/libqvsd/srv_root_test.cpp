// The server's root confines every path: "..", absolute and climbing
// symbolic links and folder links out of the root fail to open with -2 or
// -102, and nothing is created or changed outside the root. Both ways of
// resolving are tried: openat2 beneath the root and the component walk
// that stands in where the kernel lacks openat2.
#include <gtest/gtest.h>

#include <filesystem>

#include "srv_test_util.h"

namespace {

constexpr uint64_t RD = 1, WR = 2, CREATE = 8, TRUNC = 0x20;

TEST(SrvRoot, PathsStayBeneathTheRoot)
{
    for (const char *resolve : {"beneath", "lexical"}) {
        SCOPED_TRACE(resolve);
        bool lexical = std::string(resolve) == "lexical";
        srv_fixture f({"--resolve", resolve});
        const std::string out = f.tmp.path("out");
        ASSERT_TRUE(f.tmp.put("out/secret", "outside"));
        ASSERT_TRUE(f.tmp.put("srv/in.bin", "inside"));
        std::filesystem::create_directories(f.root + "/sub");
        std::filesystem::create_symlink(out + "/secret", f.root + "/abs_link");
        std::filesystem::create_symlink("../out/secret", f.root + "/rel_link");
        std::filesystem::create_symlink(out, f.root + "/dir_link");
        std::filesystem::create_symlink("in.bin", f.root + "/inner_link");
        std::filesystem::create_symlink(out + "/none", f.root + "/dangling");

        const struct {
            const char *path;
            uint64_t mode;
            bool ok;  // else errno -2 or -102
        } cases[] = {
            {"/in.bin", RD, true},
            {"in.bin", RD, true},
            {"//sub/../in.bin", RD, !lexical},  // stays inside; the walk refuses ".." anyway
            {"/deep/er/x.bin", WR | CREATE, true},
            {"/inner_link", RD, !lexical},
            {"/../out/secret", RD, false},
            {"../out/secret", RD, false},
            {"/sub/../../out/secret", RD, false},
            {"/abs_link", RD, false},
            {"/rel_link", RD, false},
            {"/dir_link/secret", RD, false},
            {"/missing.bin", RD, false},
            {"/missing/x.bin", RD, false},
            {"/", RD, false},
            {"", RD, false},
            {"/../out/new.bin", WR | CREATE, false},
            {"/dir_link/new.bin", WR | CREATE, false},
            {"/dir_link/sub/new.bin", WR | CREATE, false},
            {"/abs_link", WR | CREATE | TRUNC, false},
            {"/rel_link", WR | CREATE | TRUNC, false},
            {"/dangling", WR | CREATE, false},
        };
        srv_client c(*f.srv);
        ASSERT_EQ(c.login(), QVSD_OK);
        for (const auto &k : cases) {
            SCOPED_TRACE(k.path);
            int64_t fd = c.open(k.path, k.mode);
            if (k.ok) {
                EXPECT_GT(fd, 0) << c.eno() << " " << c.err_str();
            } else {
                EXPECT_EQ(fd, -1);
                EXPECT_TRUE(c.eno() == -2 || c.eno() == -102) << c.eno();
            }
        }
        EXPECT_TRUE(f.tmp.exists("srv/deep/er/x.bin"));
        // Outside the root: only what was there, unchanged.
        std::vector<std::string> names;
        for (auto &e : std::filesystem::directory_iterator(out)) names.push_back(e.path().filename());
        EXPECT_EQ(names, std::vector<std::string>{"secret"});
        EXPECT_EQ(f.tmp.get("out/secret"), "outside");
    }
}

TEST(SrvRoot, MissingFileWithoutCreate)
{
    srv_fixture f;
    srv_client c(*f.srv);
    ASSERT_EQ(c.login(), QVSD_OK);
    EXPECT_EQ(c.open("/nothing.bin", RD | WR), -1);
    EXPECT_EQ(c.eno(), -102);
    EXPECT_EQ(c.err_str(), "File not found.");
    EXPECT_FALSE(f.tmp.exists("srv/nothing.bin"));
}

}  // namespace
