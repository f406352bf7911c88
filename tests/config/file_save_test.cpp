// Saving a file that a command writes: atomically where safe, in place where
// not, never against the file's own permission, links or owner.
#include "config/file_save.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/environment.h"
#include "support/temp_dir.h"

namespace vesk::config {
namespace {

struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

int Entries(const std::string& dir) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) n += e.exists() ? 1 : 0;
  return n;
}

TEST(FileSaveTest, RespectsTheFileItIsGiven) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir, const std::string& file)> prepare;
    bool ok;
    bool same_inode;  // written in place (or not at all)
    int entries;      // in the file's folder afterwards
  } cases[] = {
      {"plain file: replaced atomically", [](auto&, auto&) {}, true, false, 1},
      {"read-only file: refused",
       [](auto&, const std::string& f) { ASSERT_EQ(::chmod(f.c_str(), 0444), 0); }, false, true, 1},
      {"hard link: kept",
       [](const std::string& dir, const std::string& f) {
         ASSERT_EQ(::link(f.c_str(), (dir + "/other").c_str()), 0);
       },
       true, true, 2},
      {"read-only folder: written in place",
       [](const std::string& dir, auto&) { ASSERT_EQ(::chmod(dir.c_str(), 0555), 0); }, true, true,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    const std::string dir = tmp / "d";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    const std::string file = dir + "/f";
    testing::WriteFile(file, "old text, longer than the new\n", 0640);
    c.prepare(dir, file);
    const struct stat before = StatOf(file);

    Status s = SaveFile(file, "new\n", 0644, true);
    ::chmod(dir.c_str(), 0755);  // so that the folder can go
    EXPECT_EQ(static_cast<bool>(s), c.ok);
    if (c.ok) {
      EXPECT_EQ(testing::ReadFile(file), "new\n");
    } else {
      EXPECT_EQ(s.error().message(), "open " + file + ": permission denied");
      EXPECT_EQ(testing::ReadFile(file), "old text, longer than the new\n");
    }
    const struct stat after = StatOf(file);
    EXPECT_EQ(after.st_ino == before.st_ino, c.same_inode);
    EXPECT_EQ(after.st_nlink, before.st_nlink);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(Entries(dir), c.entries);
    if (c.entries == 2) {
      EXPECT_EQ(testing::ReadFile(dir + "/other"), "new\n");
    }
  }
}

// Only the superuser can give a file to someone else, and so test this.
TEST(FileSaveTest, TheOwnerIsKept) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs the superuser to make a file of another owner";
  testing::TempDir tmp;
  const std::string file = tmp / "f";
  testing::WriteFile(file, "old\n", 0644);
  ASSERT_EQ(::chown(file.c_str(), 4321, 4322), 0);
  ASSERT_TRUE(SaveFile(file, "new\n", 0644, true));
  const struct stat st = StatOf(file);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
  EXPECT_EQ(testing::ReadFile(file), "new\n");
}

}  // namespace
}  // namespace vesk::config
