// Finding, creating, reading and saving a project, with the real file system.
#include "project/project.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "config/keys.h"
#include "support/environment.h"
#include "support/golden.h"
#include "support/temp_dir.h"

namespace vesk::project {
namespace {

// The plain logger's line: date, time, message.
std::string PlainLine(const std::string& message_regex) {
  // The pattern is anchored at both ends and must end in the newline, so a death test fails if the
  // logger adds anything around the message, such as a level or a second line. Callers escape
  // regex characters in message_regex themselves, as the ReadConfig test does with its parentheses
  // and question mark.
  return "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} " + message_regex + "\n$";
}

// Tests here chdir and rewrite PWD, and the project lookup reads both. SetUp saves them and
// TearDown puts them back, so each test starts where the process started, with dir_ as a fresh
// temporary directory.
class ProjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[4096];
    // If getcwd fails, for example on a path longer than the 4096-byte buffer, SetUp stops here
    // and the test does not run.
    ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
    old_cwd_ = buf;
    const char* pwd = std::getenv("PWD");
    // An unset PWD is kept as the empty string, so TearDown sets PWD to empty rather than
    // unsetting it.
    old_pwd_ = pwd ? pwd : "";
  }
  void TearDown() override {
    // The directory is restored before PWD. If chdir fails, the ASSERT returns from TearDown and
    // PWD is left as the test set it.
    ASSERT_EQ(::chdir(old_cwd_.c_str()), 0);
    ::setenv("PWD", old_pwd_.c_str(), 1);
  }
  void MkDir(const std::string& rel) {
    // rel is relative to dir_, and mkdir does not create parents, so tests make directories from
    // the top down. The streamed rel names the one that failed.
    ASSERT_EQ(::mkdir((dir_ + "/" + rel).c_str(), 0755), 0) << rel;
  }
  // Enters `path`, with PWD set to `pwd` (the path itself by default).
  void Enter(const std::string& path, const char* pwd = nullptr) {
    // PWD is set after a successful chdir, the way a shell does it. That lets a test make PWD name
    // a link path or, with `pwd`, something else entirely.
    ASSERT_EQ(::chdir(path.c_str()), 0) << path;
    ::setenv("PWD", pwd ? pwd : path.c_str(), 1);
  }
  testing::TempDir tmp_;
  // This initializer relies on tmp_ being declared first, because members are initialized in
  // declaration order.
  const std::string dir_ = tmp_.path();
  std::string old_cwd_, old_pwd_;
};

// The cases show that CleanPath collapses repeated slashes, drops ".", and resolves ".."
// lexically: above the root it stays at "/", and at the start of a relative path it is kept
// ("a/../.." gives ".."). The empty path gives ".". DirPath on "/a/b/" gives "/a/b", so the
// trailing slash counts as an empty last element.
TEST_F(ProjectTest, LexicalPaths) {
  struct Case {
    const char* in;
    const char* clean;
    const char* dir;
  } cases[] = {
      {"/", "/", "/"},
      {"/a", "/a", "/"},
      {"/a/b", "/a/b", "/a"},
      {"/a/b/", "/a/b", "/a/b"},
      {"//a//b", "/a/b", "/a"},
      {"/a/./b", "/a/b", "/a"},
      {"/a/b/../c", "/a/c", "/a"},
      {"/..", "/", "/"},
      {"a/../..", "..", "."},
      {"", ".", "."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.clean) << c.in;
    EXPECT_EQ(DirPath(c.in), c.dir) << c.in;
  }
}

// A directory, a regular file, or a symlink to an existing directory named .vesk all make a
// project. A dangling link does not, so the check follows links. "missing" is never created, so
// its parent directory is absent as well.
TEST_F(ProjectTest, AnyEntryNamedVeskMakesAProject) {
  MkDir("dir");
  MkDir("dir/.vesk");
  MkDir("file");
  std::ofstream(dir_ + "/file/.vesk") << "x";
  MkDir("link");
  ASSERT_EQ(::symlink((dir_ + "/dir/.vesk").c_str(), (dir_ + "/link/.vesk").c_str()), 0);
  MkDir("dangling");
  ASSERT_EQ(::symlink((dir_ + "/nowhere").c_str(), (dir_ + "/dangling/.vesk").c_str()), 0);
  MkDir("none");
  struct Case {
    const char* rel;
    bool want;
  } cases[] = {{"dir", true},       {"file", true},  {"link", true},
               {"dangling", false}, {"none", false}, {"missing", false}};
  for (const Case& c : cases) EXPECT_EQ(IsVeskProject(dir_ + "/" + c.rel), c.want) << c.rel;
}

// The walk goes up from the working directory and stops at the first .vesk it finds. From p/n/c
// that is p/n, even though p above it also has one.
TEST_F(ProjectTest, TheWalkFindsTheNearestProjectAbove) {
  MkDir("p");
  MkDir("p/.vesk");
  MkDir("p/a");
  MkDir("p/a/b");
  MkDir("p/n");
  MkDir("p/n/.vesk");
  MkDir("p/n/c");
  struct Case {
    std::string cwd;
    std::string project;
  } cases[] = {
      {dir_ + "/p", dir_ + "/p"},
      {dir_ + "/p/a/b", dir_ + "/p"},
      {dir_ + "/p/n/c", dir_ + "/p/n"},
  };
  for (const Case& c : cases) {
    Enter(c.cwd);
    Result<std::string> got = GetProjectDir();
    ASSERT_TRUE(got) << c.cwd << ": " << got.error().message();
    EXPECT_EQ(*got, c.project);
    // The config path is always the project directory with "/.vesk/config.yaml" appended.
    Result<std::string> path = GetConfigPath();
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, c.project + "/.vesk/config.yaml");
  }
}

TEST_F(ProjectTest, NoProjectAnywhereAbove) {
  // "/" has no parent, so the walk ends with no project, and the error names the marker it looked
  // for.
  Enter("/");
  Result<std::string> got = GetConfigPath();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "not a vesk project (or any of the parent directories): .vesk");
}

// Physically the working directory is real/sub, and going up from there reaches real and dir_,
// neither of which has a project. Only a lexical walk up PWD (dir_/proj/l, then dir_/proj) finds
// proj.
TEST_F(ProjectTest, TheWalkFollowsThePathTakenNotTheLinkTarget) {
  // proj/.vesk and proj/l -> real/sub, where real has no project.
  MkDir("proj");
  MkDir("proj/.vesk");
  MkDir("real");
  MkDir("real/sub");
  ASSERT_EQ(::symlink((dir_ + "/real/sub").c_str(), (dir_ + "/proj/l").c_str()), 0);

  Enter(dir_ + "/proj/l");  // PWD names the link path
  Result<std::string> got = GetProjectDir();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, dir_ + "/proj");

  // A PWD that does not name the working directory is ignored, and so is a
  // relative one: the walk starts from the physical path.
  for (const char* pwd : {"/", "relative/path"}) {
    // PWD "/" names a directory other than the one entered, and "relative/path" is not absolute;
    // the comment above says both are ignored.
    Enter(dir_ + "/proj/l", pwd);
    got = GetProjectDir();
    // The test only requires that proj is not found this time. The physical walk may find nothing,
    // or some project above dir_.
    EXPECT_TRUE(!got || *got != dir_ + "/proj") << pwd;
    Result<std::string> wd = WorkingDir();
    ASSERT_TRUE(wd);
    EXPECT_EQ(*wd, dir_ + "/real/sub");
  }
}

// After the directory the process stands in is removed, getcwd fails with ENOENT. GetConfigPath
// puts its own prefix in front of WorkingDir's message.
TEST_F(ProjectTest, ARemovedWorkingDirectoryEndsTheWalkWithAnError) {
  MkDir("gone");
  Enter(dir_ + "/gone");
  ASSERT_EQ(::rmdir((dir_ + "/gone").c_str()), 0);
  Result<std::string> wd = WorkingDir();
  ASSERT_FALSE(wd);
  EXPECT_EQ(wd.error().message(), "getcwd: no such file or directory");
  Result<std::string> got = GetConfigPath();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "cannot determine the working directory: getcwd: no such file or directory");
}

TEST_F(ProjectTest, InitializeDirWritesTheDefaults) {
  config::Store store;
  // A fixed umask makes the modes checked below predictable; the old umask is restored once the
  // output has been captured.
  mode_t old = ::umask(022);
  ::testing::internal::CaptureStdout();
  InitializeDir(dir_, store);
  std::string out = ::testing::internal::GetCapturedStdout();
  ::umask(old);
  EXPECT_EQ(out, "Initialized empty vesk project in " + dir_ +
                     "/.vesk\nsee 'vesk config --help' for more info\n");
  EXPECT_EQ(testing::ReadFile(dir_ + "/.vesk/config.yaml"), testing::kDefaultSettingsFile);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/.vesk").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);  // 0775 less the umask
  ASSERT_EQ(::stat((dir_ + "/.vesk/config.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// InitializeDir does not return on failure: it logs a plain line and exits with code 1, so
// EXPECT_EXIT runs it in a child process. An existing .vesk fails with EEXIST, and the file
// already in it is left as it was. A missing parent fails with ENOENT.
TEST_F(ProjectTest, InitializeDirFailsWhenVeskExistsOrCannotBeMade) {
  MkDir(".vesk");
  std::ofstream(dir_ + "/.vesk/config.yaml") << "mine: 1\n";
  config::Store store;
  EXPECT_EXIT(InitializeDir(dir_, store), ::testing::ExitedWithCode(1),
              PlainLine("initialization failed: mkdir " + dir_ + "/.vesk: file exists"));
  EXPECT_EQ(testing::ReadFile(dir_ + "/.vesk/config.yaml"), "mine: 1\n");
  EXPECT_EXIT(InitializeDir(dir_ + "/missing", store), ::testing::ExitedWithCode(1),
              PlainLine("initialization failed: mkdir " + dir_ +
                        "/missing/.vesk: no such file or directory"));
}

// The lookup stands in for the environment. It is asked for upper-case dotted names, and
// "OUTPUT.WIDTH" gives output.width, while server.size comes from the file.
TEST_F(ProjectTest, ReadConfigReadsTheFileWithTheEnvironmentOn) {
  MkDir(".vesk");
  std::ofstream(dir_ + "/.vesk/config.yaml") << "server:\n    size: 10\n";
  config::Store store;
  store.SetEnvLookup([](const std::string& name) -> std::optional<std::string> {
    if (name == "OUTPUT.WIDTH") return "99";
    return std::nullopt;
  });
  ReadConfig(dir_ + "/.vesk/config.yaml", store);
  EXPECT_EQ(store.GetInt("server.size"), 10);
  EXPECT_EQ(store.GetInt("output.width"), 99);
}

// A missing file, a file whose YAML top level is a list, and a .vesk that is a regular file all
// end the process with the same line.
TEST_F(ProjectTest, ReadConfigEndsTheProcessOnAnyUnreadableFile) {
  MkDir("nofile");
  MkDir("nofile/.vesk");
  MkDir("bad");
  MkDir("bad/.vesk");
  std::ofstream(dir_ + "/bad/.vesk/config.yaml") << "- a list\n";
  MkDir("isfile");
  std::ofstream(dir_ + "/isfile/.vesk") << "not a directory";
  for (const char* rel : {"nofile", "bad", "isfile"}) {
    config::Store store;
    EXPECT_EXIT(ReadConfig(dir_ + "/" + rel + "/.vesk/config.yaml", store),
                ::testing::ExitedWithCode(1),
                PlainLine("no config file \\(is the project initialized\\?\\)"))
        << rel;
  }
}

// SaveConfig finds the project from the working directory the way GetConfigPath does, records the
// file in the store, and writes only the key that was set, indented four spaces. With no project
// it returns the error instead of exiting.
TEST_F(ProjectTest, SaveConfigWritesTheProjectsFile) {
  MkDir("p");
  MkDir("p/.vesk");
  MkDir("p/sub");
  Enter(dir_ + "/p/sub");
  config::Store store;
  store.Set("server.size", config::Value::Int64(5));
  ASSERT_TRUE(SaveConfig(store));
  EXPECT_EQ(store.ConfigFile(), dir_ + "/p/.vesk/config.yaml");
  EXPECT_EQ(testing::ReadFile(dir_ + "/p/.vesk/config.yaml"), "server:\n    size: 5\n");

  Enter("/");
  Status s = SaveConfig(store);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "not a vesk project (or any of the parent directories): .vesk");
}

}  // namespace
}  // namespace vesk::project
