// The control commands, run as the real executable against the real server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "base/float_format.h"
#include "cmd/control_util.h"
#include "e2e/control_fixture.h"
#include "server/terminal.h"
#include "support/child.h"
#include "support/environment.h"
#include "support/log_lines.h"
#include "support/net.h"
#include "support/temp_dir.h"
#include "vornax/codec.h"
#include "vornax/http_transporter.h"
#include "vornax/post.h"

namespace vesk::testing {
namespace {

using V = std::vector<std::string>;

std::string HostName() {
  // The buffer is zeroed and one byte is held back, so the name stays NUL-terminated even if
  // gethostname cuts it short.
  char buf[256] = {};
  ::gethostname(buf, sizeof buf - 1);
  return buf;
}

// The source the control commands stamp on the posts they write.
std::string ControlSource() { return "vesk-control-" + HostName(); }

size_t Count(const std::string& s, const std::string& what) {
  size_t n = 0;
  // Counts non-overlapping matches, resuming after each one: Count("aaaa", "aa") is 2.
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + what.size())) ++n;
  return n;
}

// The only log lines of a run at `level`.
std::vector<std::string> Messages(const std::string& err, const std::string& level) {
  std::vector<std::string> out;
  // Keeps the messages of the chosen level in the order they were logged.
  for (const LogLine& l : LogLines(err))
    if (l.level == level) out.push_back(l.msg);
  return out;
}

class NoServerTest : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string dir = tmp.path();
  // The tests expect nothing to listen on this port, so every request is refused.
  std::string addr = "127.0.0.1:" + std::to_string(FreePort());
  std::string refused(const std::string& method, const std::string& path) {
    return method + " \"http://" + addr + path + "\": connect " + addr + ": connection refused";
  }
};

TEST_F(NoServerTest, HelloLogsTheErrorAndEndsWithOne) {
  // hello first asks GET /len; the failure is logged at error level, not fatal, and the exit
  // status is still 1.
  RunResult r = Control(dir, addr, {"hello"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Messages(r.err, "error"), V{refused("get", "/len")});
}

TEST_F(NoServerTest, GoodbyeAndPostLogTheErrorAndEndWithOne) {
  RunResult g = Control(dir, addr, {"goodbye"});
  EXPECT_EQ(g.status, 1);
  EXPECT_EQ(Messages(g.err, "error"), V{refused("post", "/write")});
  // goodbye fails on its write, while post with data fails on POST /obj, so the data upload comes
  // before the post is written.
  RunResult p = Control(dir, addr, {"post", "t", "--data", "hi"});
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(Messages(p.err, "error"), V{refused("post", "/obj")});
}

TEST_F(NoServerTest, ListenAndListenforEndWithOne) {
  // Unlike hello, these log the refused GET /len as fatal.
  for (const V& args : {V{"listen"}, V{"listenfor", "x"}}) {
    RunResult r = Control(dir, addr, args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_EQ(Messages(r.err, "fatal"), V{refused("get", "/len")}) << args[0];
  }
}

// With no server, any request would add a connection-refused message; exactly one fatal message
// per case shows the arguments were rejected first.
TEST_F(NoServerTest, ArgumentErrorsComeBeforeAnyRequest) {
  struct Case {
    V args;
    std::string fatal;
  } cases[] = {
      {{"read", "0", "x"}, "args must be positive integer indices"},
      {{"read", "1.5"}, "args must be positive integer indices"},
      {{"read", "--", "-3"}, "args must be positive integer indices"},
      {{"download"}, "must provide index of message to download"},
      {{"download", "x"}, "invalid message index: x: parsing \"x\": invalid syntax"},
      {{"download", "0"}, "usage: vesk control download INDEX --out FILE [--meta]"},
      {{"download", "99999999999999999999"},
       "invalid message index: 99999999999999999999: parsing \"99999999999999999999\": value "
       "out of range"},
  };
  // download 0 parses but lacks --out, so the usage text is its message; the twenty-digit index is
  // rejected as out of range.
  for (const Case& c : cases) {
    RunResult r = Control(dir, addr, c.args);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Messages(r.err, "fatal"), V{c.fatal});
  }
  // Without "--" a negative index is taken for a flag by the parser.
  RunResult r = Control(dir, addr, {"read", "-3"});
  // Only the failure is checked here; the message comes from the flag parser.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
}

using ControlTest = ControlServerTest;

TEST_F(ControlTest, HelloAndGoodbyeWriteTheirPostsSilently) {
  // Post 0 comes first, so hello and goodbye become posts 1 and 2 and the length is 3; the extra
  // "ignored" argument changes nothing.
  Write(V{"x"});
  for (const char* cmd : {"hello", "goodbye"}) {
    RunResult r = Run({cmd, "ignored"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Messages(r.err, "error"), V{});
  }
  ASSERT_EQ(*bb->Len(), 3);
  EXPECT_EQ(Read(1)->Tags_, TagList(V{"hello"}));
  EXPECT_EQ(Read(1)->Source_, ControlSource());
  EXPECT_EQ(Read(2)->Tags_, TagList(V{"goodbye"}));
  EXPECT_EQ(Read(2)->Source_, ControlSource());
}

TEST_F(ControlTest, PostWithTagsAndDataSendsADataLocator) {
  // The data goes to the server's object store first; the post carries a locator made of the /obj/
  // prefix plus 32 characters, and Data() fetches "hi" back through it.
  RunResult r = Run({"post", "a", "b", "--data", "hi"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  auto p = Read(0);
  EXPECT_EQ(p->Tags_, TagList(V{"a", "b"}));
  EXPECT_EQ(p->Source_, ControlSource());
  EXPECT_EQ(p->Encryption_, "aes-gcm");
  EXPECT_EQ(p->Metadata_, Bytes(""));  // present and empty: it traveled as ""
  ASSERT_TRUE(p->Data_);
  const std::string prefix = "http://" + addr + "/obj/";
  EXPECT_EQ(p->Data_->substr(0, prefix.size()), prefix);
  EXPECT_EQ(p->Data_->size(), prefix.size() + 32);
  const std::string locator = *p->Data_;
  EXPECT_EQ(*p->Data(), Bytes("hi"));
  // The server's console row shows the locator (then the empty metadata).
  const std::string row_end = " a,b replying-to: [] " + locator + " \n";
  // Waits until the server has printed the row, since its console output may lag behind the write.
  std::string console = server->StdoutUntil(
      [&](const std::string& s) { return s.find(row_end) != std::string::npos; });
  EXPECT_NE(console.find(row_end), std::string::npos) << console;
}

TEST_F(ControlTest, PostWithNothingWritesEmptyTagsAndPayloads) {
  // With no tags or payloads, the post still carries metadata and data, present and empty rather
  // than absent.
  RunResult r = Run({"post"});
  EXPECT_EQ(r.status, 0);
  auto p = Read(0);
  EXPECT_EQ(p->Tags_, TagList(V{}));
  EXPECT_EQ(p->Metadata_, Bytes(""));
  EXPECT_EQ(p->Data_, Bytes(""));
}

// Rebuilds what read prints for one post: the indented JSON, then both locators, with an absent
// one shown empty.
std::string ReadOutput(const vornax::Post& p) {
  return vornax::MarshalIndent(p) + "\nmetadata locator arrived as: " + p.Metadata_.value_or("") +
         "\n    data locator arrived as: " + p.Data_.value_or("") + "\n";
}

TEST_F(ControlTest, ReadPrintsPostsInTheOrderGiven) {
  ASSERT_EQ(Run({"post", "t0", "--data", "hi"}).status, 0);
  Write(V{"t1"}, std::string("m"));
  Write(V{"t2"});
  // Posts are printed in the order given, 0, 2, 1, not sorted.
  RunResult r = Run({"read", "0", "2", "1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, ReadOutput(*Read(0)) + ReadOutput(*Read(2)) + ReadOutput(*Read(1)));
  // The locator lines of a post without metadata and with data.
  const std::string first = ReadOutput(*Read(0));
  // Post 0 came from the control command, so its metadata is present and empty: the metadata
  // locator line is blank, while the data line holds the /obj/ locator.
  EXPECT_NE(first.find("\n  \"metadata\": \"\",\n"), std::string::npos) << first;
  EXPECT_NE(first.find("\nmetadata locator arrived as: \n    data locator arrived as: http://" +
                       addr + "/obj/"),
            std::string::npos)
      << first;
}

TEST_F(ControlTest, ReadOfAnIndexTheServerLacksLogsGoesOnAndEndsWithOne) {
  for (int i = 0; i < 5; ++i) Write(V{"t"});
  // Posts 0 to 4 exist; 99 fails and is logged, read still prints post 4, and the run ends with 1.
  RunResult r = Run({"read", "99", "4"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, ReadOutput(*Read(4)));
  // The server's own reason, not a reader's complaint about its text.
  EXPECT_EQ(Messages(r.err, "error"), V{"unable to read post 99: out of bounds"});
  RunResult ok = Run({"read", "4"});
  EXPECT_EQ(ok.status, 0);
}

TEST_F(ControlTest, AnAddressWithASchemeIsUsedWithoutIt) {
  // The scheme is dropped, also in upper case, along with a trailing slash; the length rising by
  // one per command shows each hello reached the server.
  RunResult r = Control(dir, "http://" + addr, {"hello"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Messages(r.err, "error"), V{});
  EXPECT_EQ(*bb->Len(), 1);
  RunResult slash = Control(dir, "HTTP://" + addr + "/", {"goodbye"});
  EXPECT_EQ(slash.status, 0) << slash.err;
  EXPECT_EQ(*bb->Len(), 2);
}

TEST_F(ControlTest, AProjectAddressWithASchemeIsUsedWithoutIt) {
  const std::string proj = dir + "/proj";
  ASSERT_EQ(::mkdir(proj.c_str(), 0755), 0);
  // Each case sets the project's blackboard.addr and runs without --addr, so the address comes
  // from the config file or the environment.
  ASSERT_EQ(RunVesk({"init"}, InDir(proj)).status, 0);
  struct Case {
    std::string file, env;
  } cases[] = {
      {"http://" + addr + "/", ""},
      {"localhost:1", "HTTP://" + addr + "/"},
      {"http://" + addr, ""},
  };
  int64_t written = 0;
  for (const Case& c : cases) {
    ASSERT_EQ(RunVesk({"config", "set", "blackboard.addr", c.file}, InDir(proj)).status, 0);
    RunOptions o = InDir(proj);
    // In the second case the file holds localhost:1 and the environment holds the real server, and
    // the hello still arrives, so the environment is used; an empty variable leaves the file in
    // charge.
    o.env["BLACKBOARD.ADDR"] = c.env;
    RunResult r = RunVesk({"control", "hello"}, o);
    EXPECT_EQ(r.status, 0) << c.file << " " << c.env << ": " << r.err;
    // written tracks the expected length: one more post per successful hello.
    EXPECT_EQ(*bb->Len(), ++written);
  }
}

TEST_F(ControlTest, ReadOfBadArgumentsReadsNothing) {
  Write(V{"t"});
  // One bad index rejects the whole command, so even the valid post 0 is not printed; no indices
  // at all succeeds with no output.
  RunResult r = Run({"read", "0", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  RunResult none = Run({"read"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "");
}

TEST_F(ControlTest, DownloadWritesThePayloadIntoTheFile) {
  ASSERT_EQ(Run({"post", "--metadata", "the metadata", "--data", "the data"}).status, 0);
  const std::string locator = *Read(0)->Data_;
  // The old content is longer, so the file ending up as exactly "the data" shows no old bytes
  // remain past the new end; 8 is the length of "the data".
  WriteFile(dir + "/f.bin", "older and much longer content");

  RunResult r = Run({"download", "0", "--out", "f.bin"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(ReadFile(dir + "/f.bin"), "the data");
  EXPECT_EQ(Messages(r.err, "info").back(), "downloaded 8 bytes to f.bin");
  // The data locator is logged exactly once.
  EXPECT_EQ(Count(r.err, "retrieving data: "), 1u);
  EXPECT_NE(r.err.find("retrieving data: " + locator), std::string::npos) << r.err;

  RunResult m = Run({"download", "0", "--out", "f.bin", "--meta"});
  EXPECT_EQ(m.status, 0);
  EXPECT_EQ(ReadFile(dir + "/f.bin"), "the metadata");
  // 12 is the length of "the metadata".
  EXPECT_EQ(Messages(m.err, "info").back(), "downloaded 12 bytes to f.bin");
  // The data locator is logged also when the metadata is downloaded.
  EXPECT_NE(m.err.find("retrieving data: " + locator), std::string::npos);
}

TEST_F(ControlTest, DownloadCreatesTheFileWithMode0666LessTheUmask) {
  ASSERT_EQ(Run({"post", "--data", "x"}).status, 0);
  ASSERT_EQ(Run({"download", "0", "--out", "new.bin"}).status, 0);
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/new.bin").c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and restored at once; with umask 022
  // the expected mode is 0644.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

// The payload replaces the file whole: nothing is left beside it, an existing
// file keeps its permission bits, a symbolic link keeps pointing at the file it
// named, and what is no regular file is written in place.
TEST_F(ControlTest, DownloadReplacesTheFileWholeAndKeepsWhatItWas) {
  ASSERT_EQ(Run({"post", "--data", "the data"}).status, 0);
  WriteFile(dir + "/private.bin", "old");
  ASSERT_EQ(::chmod((dir + "/private.bin").c_str(), 0600), 0);
  WriteFile(dir + "/target.bin", "old");
  ASSERT_EQ(::symlink("target.bin", (dir + "/link.bin").c_str()), 0);

  // private.bin is an existing file, link.bin a symbolic link to target.bin, and fresh.bin does
  // not exist yet.
  for (const char* out : {"private.bin", "link.bin", "fresh.bin"}) {
    RunResult r = Run({"download", "0", "--out", out});
    EXPECT_EQ(r.status, 0) << out << ": " << r.err;
    EXPECT_EQ(ReadFile(dir + "/" + out), "the data") << out;
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/private.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::lstat((dir + "/link.bin").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadFile(dir + "/target.bin"), "the data");
  V names;
  // The listing shows that nothing besides the four names is left in the directory, apart from the
  // server's files.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.rfind("server-", 0) != 0) names.push_back(name);  // the server's own output
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (V{"fresh.bin", "link.bin", "private.bin", "target.bin"}));

  // Device files are written in place: /dev/null takes the data, while /dev/full fails on the
  // write and that error is fatal.
  RunResult null = Run({"download", "0", "--out", "/dev/null"});
  EXPECT_EQ(null.status, 0) << null.err;
  RunResult full = Run({"download", "0", "--out", "/dev/full"});
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(Messages(full.err, "fatal"), V{"write /dev/full: no space left on device"});
}

// A file that may not be written is refused and left alone; a hard link
// stays one.
TEST_F(ControlTest, DownloadRespectsTheFilesPermissionAndLinks) {
  ASSERT_EQ(Run({"post", "--data", "the data"}).status, 0);
  // Mode 0444: opening for writing is refused and the old content stays.
  WriteFile(dir + "/ro.bin", "old", 0444);
  RunResult ro = Run({"download", "0", "--out", "ro.bin"});
  EXPECT_EQ(ro.status, 1);
  EXPECT_EQ(Messages(ro.err, "fatal"), V{"open ro.bin: permission denied"});
  EXPECT_EQ(ReadFile(dir + "/ro.bin"), "old");

  WriteFile(dir + "/linked.bin", "old");
  // other.bin is a second hard link to the same file; since it sees the new data and the count
  // stays 2, the file was written through its inode, not swapped for a new one.
  ASSERT_EQ(::link((dir + "/linked.bin").c_str(), (dir + "/other.bin").c_str()), 0);
  RunResult linked = Run({"download", "0", "--out", "linked.bin"});
  EXPECT_EQ(linked.status, 0) << linked.err;
  EXPECT_EQ(ReadFile(dir + "/other.bin"), "the data");
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/linked.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 2u);
}

TEST_F(ControlTest, DownloadOfAnEmptyPayloadEmptiesTheFile) {
  // A post with no payloads has empty data, so the old content is cut to nothing, and the log
  // shows an empty locator in quotes.
  ASSERT_EQ(Run({"post"}).status, 0);
  WriteFile(dir + "/f.bin", "old");
  RunResult r = Run({"download", "0", "--out", "f.bin"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(dir + "/f.bin"), "");
  EXPECT_EQ(Messages(r.err, "info").back(), "downloaded 0 bytes to f.bin");
  EXPECT_NE(r.err.find("msg=\"retrieving data: \""), std::string::npos) << r.err;
}

TEST_F(ControlTest, DownloadFailuresAreFatalAndLeaveTheFileAlone) {
  ASSERT_EQ(Run({"post", "--data", "x"}).status, 0);
  // No --out: a usage error before anything is fetched.
  RunResult r = Run({"download", "0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Messages(r.err, "fatal"), V{"usage: vesk control download INDEX --out FILE [--meta]"});
  EXPECT_EQ(r.err.find("retrieving data"), std::string::npos);

  WriteFile(dir + "/keep.bin", "keep");
  // Post 7 does not exist; the failed fetch gives one fatal message and leaves keep.bin untouched.
  RunResult missing = Run({"download", "7", "--out", "keep.bin"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(Messages(missing.err, "fatal").size(), 1u);
  EXPECT_EQ(ReadFile(dir + "/keep.bin"), "keep");

  // dir is absolute, so the message shows the path as given.
  RunResult dir_out = Run({"download", "0", "--out", dir});
  EXPECT_EQ(dir_out.status, 1);
  EXPECT_EQ(Messages(dir_out.err, "fatal"), V{"open " + dir + ": is a directory"});
}

// The header lines and the rows of the given posts, as listen prints them
// (standard input is not a terminal, so rows are never cut).
std::string Table(const std::vector<std::shared_ptr<vornax::Post>>& posts) {
  // An 80-character rule above and below the header, then one row per post.
  const std::string rule(80, '=');
  std::string out = rule + "\n" + server::HeaderRow() + "\n" + rule + "\n";
  for (const auto& p : posts) out += server::PostRow(*p, 0) + "\n";
  return out;
}

TEST_F(ControlTest, ListenPrintsEveryPostThenEachNewOne) {
  Write(V{"a"});
  Write(V{"b"}, std::nullopt, std::string("hi"));
  Write(V{"c"});
  // listen prints the table of posts 0 to 2 first; ReadUntil waits until enough bytes have
  // arrived, then the whole text is compared.
  auto listen = StartVesk({"control", "listen", "--addr", addr}, InDir(dir));
  std::string want = Table({Read(0), Read(1), Read(2)});
  EXPECT_EQ(listen->ReadUntil([&](const std::string& s) { return s.size() >= want.size(); }), want);

  // A post written while listening is printed as one more row.
  Write(V{"d"});
  want += server::PostRow(*Read(3), 0) + "\n";
  EXPECT_EQ(listen->ReadUntil([&](const std::string& s) { return s.size() >= want.size(); }), want);
  EXPECT_EQ(*bb->Len(), 4);  // listen wrote nothing
}

TEST_F(ControlTest, ListenAcrossARestartSkipsTheNewBoardsLowerIndices) {
  // listen talks to the relay, so its address outlives the server behind it.
  Relay relay(server->port());
  const std::string via = "127.0.0.1:" + std::to_string(relay.port());
  for (const char* t : {"a0", "a1", "a2"}) Write(V{t});
  auto listen = StartVesk({"control", "listen", "--addr", via}, InDir(dir));
  std::string want = Table({Read(0), Read(1), Read(2)});
  ASSERT_EQ(listen->ReadUntil([&](const std::string& s) { return s.size() >= want.size(); }), want);

  // The blackboard restarts empty; listen meets the new one on its next poll.
  ServerChild fresh(dir);
  ASSERT_TRUE(fresh.ready());
  // The relay is switched to the new server before the old one is killed, so listen's next poll
  // reaches the new, empty board.
  relay.SwitchTo(fresh.port());
  server->Kill();
  bb = vornax::NewHTTPTransporter(fresh.addr());
  for (const char* t : {"b0", "b1", "b2"}) Write(V{t});  // length 3: nothing new yet
  // Index 3 is past the three posts listen has printed, so only b3 appears.
  Write(V{"b3"});
  want += server::PostRow(*Read(3), 0) + "\n";
  EXPECT_EQ(listen->ReadUntil([&](const std::string& s) { return s.size() >= want.size(); }), want);
  // The restart must not end listen with a fatal error.
  EXPECT_EQ(listen->Err().find("level=fatal"), std::string::npos) << listen->Err();
}

TEST(ControlRingTest, ListenEndsWhenTheRingNoLongerHoldsPostZero) {
  // A project whose server keeps two posts only.
  TempDir tmp;
  const std::string dir = tmp.path();
  RunOptions o;
  o.cwd = dir;
  ASSERT_EQ(RunVesk({"init"}, o).status, 0);
  // SERVER.SIZE 2: after three hellos, post 0 has left the ring and reading it fails.
  ServerChild server(dir, 0, {{"SERVER.SIZE", "2"}});
  ASSERT_TRUE(server.ready());
  auto bb = vornax::NewHTTPTransporter(server.addr());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(bb->Write(bb->MessageHello()));
  ASSERT_FALSE(bb->Read(0));

  // listen starts from post 0, so its single fatal message is the same error the transporter gets
  // for that read; the temporary TempDir lives until Control returns, at the end of the full
  // expression.
  RunResult r = Control(TempDir().path(), server.addr(), {"listen"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  std::vector<std::string> fatal = Messages(r.err, "fatal");
  ASSERT_EQ(fatal.size(), 1u);
  EXPECT_EQ(fatal[0], bb->Read(0).error().message());
}

TEST(ControlRingTest, ListenPrintsThePostsAServerKeepsBeyondItsRing) {
  // Two slots, but every post kept on disk and served by index.
  TempDir tmp;
  const std::string dir = tmp.path();
  RunOptions o;
  o.cwd = dir;
  ASSERT_EQ(RunVesk({"init"}, o).status, 0);
  // Keeping history on disk lets all five posts be read by index, although the ring holds two.
  ServerChild server(
      dir, 0,
      {{"SERVER.SIZE", "2"}, {"SERVER.DATA-DIR", dir + "/data"}, {"SERVER.KEEP-HISTORY", "true"}});
  ASSERT_TRUE(server.ready());
  auto bb = vornax::NewHTTPTransporter(server.addr());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(bb->Write(bb->MessageHello()));
  std::vector<std::shared_ptr<vornax::Post>> posts;
  for (int i = 0; i < 5; ++i) {
    auto p = bb->Read(i);
    ASSERT_TRUE(p) << i << ": " << p.error().message();  // post 0 is older than the ring
    posts.push_back(std::dynamic_pointer_cast<vornax::Post>(*p));
  }
  TempDir elsewhere;  // outside the project
  auto listen = StartVesk({"control", "listen", "--addr", server.addr()}, InDir(elsewhere.path()));
  std::string want = Table(posts);
  EXPECT_EQ(listen->ReadUntil([&](const std::string& s) { return s.size() >= want.size(); }), want)
      << listen->Err();
  // Having printed every post, listen keeps waiting for more.
  EXPECT_TRUE(listen->Running()) << listen->Err();
  EXPECT_EQ(listen->Err().find("level=fatal"), std::string::npos) << listen->Err();
}

TEST_F(ControlTest, ListenforWithoutTagsPrintsItsOwnHello) {
  for (int i = 0; i < 5; ++i) Write(V{"t"});
  // Posts 0 to 4 exist; with no tags, listenfor's own hello, post 5, matches at once and is
  // printed in the generic rendering.
  RunResult r = Run({"listenfor"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto hello = Read(5);
  EXPECT_EQ(r.out, "&{5 " + ControlSource() + " " + FormatFloatGeneral(hello->Timestamp_, true) +
                       " [] [] [] [hello] aes-gcm false false}\n");
  // The tag list in the log is empty.
  EXPECT_EQ(Messages(r.err, "info").back(), "listening for tags: ");
}

TEST_F(ControlTest, ListenforWaitsForAPostCarryingEveryTag) {
  Write(V{"x", "y"});  // before the hello: never examined
  // Post 0 predates listenfor's hello; the loop waits up to 1000 × 10 ms for the hello to make the
  // length 2.
  auto lf = StartVesk({"control", "listenfor", "x", "y", "--addr", addr}, InDir(dir));
  // Posts count only once listenfor has said hello.
  for (int i = 0; i < 1000 && *bb->Len() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(*bb->Len(), 2);
  Write(V{"x"});
  Write(V{"y"});
  // Posts 2 and 3 each lack a tag; post 4 carries both, in another order and with an extra one,
  // and ends the command with 0.
  Write(V{"y", "z", "x"}, std::nullopt, std::string("hi"));
  EXPECT_EQ(lf->Wait(), 0);
  auto p = Read(4);
  std::string data;
  // The data field is the locator, rendered as its decimal byte values separated by spaces.
  for (unsigned char c : *p->Data_) data += (data.empty() ? "" : " ") + std::to_string(c);
  EXPECT_EQ(lf->ReadUntil([](const std::string&) { return true; }),
            "&{4 tester " + FormatFloatGeneral(p->Timestamp_, true) + " [] [] [" + data +
                "] [y z x] aes-gcm false false}\n");
  EXPECT_EQ(data.substr(0, 20), "104 116 116 112 58 4");  // "http:/..." as byte values
  EXPECT_EQ(Messages(lf->Err(), "info").back(), "listening for tags: x, y");
}

TEST(GenericRenderingTest, WritesTheTenFieldsInOrder) {
  // A default post with a few fields set: empty lists render as [] and the two flags as false.
  vornax::Post p;
  p.Index_ = 5;
  p.Source_ = "vesk-control-host1";
  p.Timestamp_ = 3.25f;
  p.Tags_ = V{"hello"};
  p.Encryption_ = "aes-gcm";
  EXPECT_EQ(cmd::GenericRendering(p),
            "&{5 vesk-control-host1 3.25 [] [] [] [hello] aes-gcm false false}");

  // Metadata bytes render unsigned, so \xff shows as 255; metadata_retrieved turns the first flag
  // true.
  p.ReplyingTo_ = std::vector<uint32_t>{3, 7};
  p.Metadata_ = std::string("\x01\xff", 2);
  p.Data_ = std::string("hi");
  p.Tags_ = V{"a", "b"};
  p.metadata_retrieved = true;
  EXPECT_EQ(cmd::GenericRendering(p),
            "&{5 vesk-control-host1 3.25 [3 7] [1 255] [104 105] [a b] aes-gcm true false}");
}

TEST(GenericRenderingTest, TimestampIsTheShortestFloat32Text) {
  struct Case {
    float ts;
    std::string text;
  } cases[] = {
      {0, "0"},          {3.25f, "3.25"},     {123456, "123456"}, {1234567, "1.234567e+06"},
      {1e-05f, "1e-05"}, {0.0001f, "0.0001"}, {0.1f, "0.1"}};
  // Source and encryption are empty here, which leaves two spaces after the index and after the
  // tags; 1234567 switches to exponent form, while 123456 stays plain.
  for (const Case& c : cases) {
    vornax::Post p;
    p.Timestamp_ = c.ts;
    EXPECT_EQ(cmd::GenericRendering(p), "&{0  " + c.text + " [] [] [] []  false false}");
  }
}

}  // namespace
}  // namespace vesk::testing
