// A real `vesk start server` in a project with access tokens and a TLS
// certificate: the control commands over https with and without the right
// token, a listener that stays connected while SIGHUP reloads the tokens and
// the certificate, and no token in anything the processes print.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/net.h"
#include "support/temp_dir.h"
#include "vornax/http_client.h"
#include "vornax/http_transporter.h"

namespace vesk::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Three distinct tokens. The first tokens file grants kRead reading and kWrite writing, and kLater
// appears only after the reload. The tests check that none of them shows up in anything printed.
constexpr const char* kRead = "e2e-read-4c1d8a";
constexpr const char* kWrite = "e2e-write-93be07";
constexpr const char* kLater = "e2e-later-5f2a61";

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

void MakeCert(const std::string& cert, const std::string& key) {
  RunResult r =
      RunProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                  "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=vesk e2e",
                  "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert});
  ASSERT_EQ(r.status, 0) << r.err;
}

// Waits (bounded) until `ok` holds.
template <class F>
bool Eventually(F ok) {
  // The bound is 500 tries of 20 ms, about 10 seconds. It returns false without a final check
  // after the last sleep.
  for (int i = 0; i < 500; ++i) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

class SecureServerTest : public ::testing::Test {
 protected:
  // The order matters: the project must exist before the server starts in it, and the certificate
  // and tokens must exist before the server reads them. Settings reach the server through
  // environment variables. The in-process client then gets the write token and the certificate as
  // its trust anchor, so it can probe Len over https.
  void SetUp() override {
    ASSERT_EQ(RunVesk({"init"}, InDir(dir_.path())).status, 0);
    ASSERT_NO_FATAL_FAILURE(MakeCert(dir_ / "cert.pem", dir_ / "key.pem"));
    WriteFile(dir_ / "tokens", fmt::format("{} read\n{} write\n", kRead, kWrite));
    port_ = FreePort();
    RunOptions o = InDir(dir_.path());
    o.env["BLACKBOARD.ADDR"] = fmt::format("127.0.0.1:{}", port_);
    o.env["SERVER.TOKENS"] = dir_ / "tokens";
    o.env["SERVER.TLS-CERT"] = dir_ / "cert.pem";
    o.env["SERVER.TLS-KEY"] = dir_ / "key.pem";
    server_ = StartVesk({"start", "server"}, o);
    vornax::SetClientSecurity({kWrite, dir_ / "cert.pem"});
    auto bb = vornax::NewHTTPTransporter(Url());
    // Stops waiting as soon as the server exits, so the next assertion can show its stderr instead
    // of timing out.
    ASSERT_TRUE(Eventually([&] { return bb->Len() || !server_->Running(); }));
    ASSERT_TRUE(server_->Running()) << server_->Err();
  }
  // Clears the process-wide client security so it does not carry over into later tests.
  void TearDown() override { vornax::SetClientSecurity({}); }

  std::string Url() const { return fmt::format("https://127.0.0.1:{}", port_); }

  // `vesk control <args> --addr https://...` in a directory outside the
  // project, with these variables.
  RunResult Control(std::vector<std::string> args,
                    std::map<std::string, std::optional<std::string>> env) {
    args.insert(args.begin(), "control");
    // The address flag goes last. The command runs outside the project, and env replaces the whole
    // map, so only the given variables and the flag configure it.
    args.insert(args.end(), {"--addr", Url()});
    RunOptions o = InDir(elsewhere_.path());
    o.env = std::move(env);
    RunResult r = RunVesk(args, o);
    // Collects every output so the tests can check at the end that no token was printed.
    printed_ += r.out + r.err;
    return r;
  }

  TempDir dir_, elsewhere_;
  uint16_t port_ = 0;
  std::unique_ptr<Child> server_;
  std::string printed_;  // everything the control commands printed
};

TEST_F(SecureServerTest, ControlCommandsNeedTheRightTokenAndATrustedCertificate) {
  const std::string ca = dir_ / "cert.pem";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    int status;
    std::string said;  // in the output or the log
  } cases[] = {
      {"write token posts",
       {"post", "--data", "hi", "t1"},
       {{"VESK_BLACKBOARD_TOKEN", kWrite}, {"SSL_CERT_FILE", ca}},
       0,
       ""},
      {"read token reads",
       {"read", "0"},
       {{"VESK_BLACKBOARD_TOKEN", kRead}, {"SSL_CERT_FILE", ca}},
       0,
       "t1"},
      {"read token may not post",
       {"post", "t2"},
       {{"VESK_BLACKBOARD_TOKEN", kRead}, {"SSL_CERT_FILE", ca}},
       1,
       "forbidden (403): the token in blackboard.token"},
      {"no token",
       {"read", "0"},
       {{"SSL_CERT_FILE", ca}},
       1,
       "unauthorized (401): the blackboard needs an access token; set blackboard.token"},
      {"wrong token",
       {"read", "0"},
       {{"VESK_BLACKBOARD_TOKEN", "not-a-token"}, {"SSL_CERT_FILE", ca}},
       1,
       "unauthorized (401)"},
      {"untrusted certificate",
       {"read", "0"},
       {{"VESK_BLACKBOARD_TOKEN", kWrite}, {"SSL_CERT_FILE", dir_ / "none.pem"}},
       1,
       "certificate verify failed"},
      {"download through the https locator",
       {"download", "0", "--out", elsewhere_ / "got"},
       {{"VESK_BLACKBOARD_TOKEN", kRead}, {"SSL_CERT_FILE", ca}},
       0,
       ""},
  };
  // The cases run in order: the first posts "t1" with data "hi" at index 0, which the read cases
  // and the download case rely on. An empty said always matches HasSubstr.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Control(c.args, c.env);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_THAT(r.out + r.err, HasSubstr(c.said));
  }
  // The download case must have written the first post's data, "hi", to this file.
  std::ifstream got(elsewhere_ / "got");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(got), {}), "hi");

  // Inside a project the settings file's keys do the same.
  RunOptions o = InDir(dir_.path());
  // Inside the project the same settings come from the settings keys, here supplied as variables,
  // without --addr or VESK_BLACKBOARD_TOKEN.
  o.env["BLACKBOARD.ADDR"] = Url();
  o.env["BLACKBOARD.TOKEN"] = kRead;
  o.env["CLIENT.CA-FILE"] = ca;
  RunResult read = RunVesk({"control", "read", "0"}, o);
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_THAT(read.out, HasSubstr("t1"));
  printed_ += read.out + read.err;

  for (const char* t : {kRead, kWrite}) EXPECT_THAT(printed_, Not(HasSubstr(t)));
}

TEST_F(SecureServerTest, HangupReloadsTokensAndCertificateWhileListenersStayConnected) {
  const std::string ca = dir_ / "cert.pem";
  std::map<std::string, std::optional<std::string>> env = {{"VESK_BLACKBOARD_TOKEN", kWrite},
                                                           {"SSL_CERT_FILE", ca}};
  // Two followers: the event stream (listen) and the long poll (listenfor).
  RunOptions lo = InDir(elsewhere_.path());
  lo.env = env;
  // Both followers start before the first post, so they are connected across the reload that
  // follows.
  auto listen = StartVesk({"control", "listen", "--addr", Url()}, lo);
  auto listenfor = StartVesk({"control", "listenfor", "after", "--addr", Url()}, lo);
  ASSERT_EQ(Control({"post", "before"}, env).status, 0);
  listen->ReadUntil([](const std::string& s) { return s.find("before") != std::string::npos; });
  ASSERT_THAT(listen->Out(), HasSubstr("before"));

  // New tokens (the followers' write token stays, the read token goes) and a
  // new certificate, then SIGHUP.
  std::filesystem::copy_file(ca, dir_ / "old-cert.pem");
  // The write token stays valid, kRead is dropped and kLater is added.
  WriteFile(dir_ / "tokens", fmt::format("{} write\n{} read\n", kWrite, kLater));
  // Overwrites the certificate and key in place. The copy made just before keeps the old
  // certificate for the stale-trust check.
  ASSERT_NO_FATAL_FAILURE(MakeCert(dir_ / "cert.pem", dir_ / "key.pem"));
  ASSERT_EQ(::kill(server_->Pid(), SIGHUP), 0);
  std::map<std::string, std::optional<std::string>> later = {{"VESK_BLACKBOARD_TOKEN", kLater},
                                                             {"SSL_CERT_FILE", ca}};
  // The reload happens asynchronously after SIGHUP, so the loop retries until kLater is accepted
  // and the new certificate verifies against the new file.
  ASSERT_TRUE(Eventually([&] {
    return Control({"read", "0"}, later).status == 0;
  })) << server_->Err();
  EXPECT_TRUE(server_->Running());
  std::map<std::string, std::optional<std::string>> gone = {{"VESK_BLACKBOARD_TOKEN", kRead},
                                                            {"SSL_CERT_FILE", ca}};
  // kRead is no longer in the tokens file, so the read is refused.
  EXPECT_EQ(Control({"read", "0"}, gone).status, 1);
  std::map<std::string, std::optional<std::string>> old_ca = {
      {"VESK_BLACKBOARD_TOKEN", kLater}, {"SSL_CERT_FILE", dir_ / "old-cert.pem"}};
  // A client that trusts only the old certificate must fail verification against the reloaded one.
  RunResult stale = Control({"read", "0"}, old_ca);
  EXPECT_EQ(stale.status, 1);
  EXPECT_THAT(stale.err, HasSubstr("certificate verify failed"));

  // The followers connected before the reload still get new posts.
  ASSERT_EQ(Control({"post", "after"}, env).status, 0);
  listen->ReadUntil([](const std::string& s) { return s.find("after") != std::string::npos; });
  EXPECT_THAT(listen->Out(), HasSubstr("after"));
  // listenfor was started with "after" and is expected to end on its own once that post arrives,
  // with the post in its output.
  EXPECT_EQ(listenfor->Wait(), 0) << listenfor->Err();
  EXPECT_THAT(listenfor->Out(), HasSubstr("after"));
  listen->Stop();

  printed_ += listen->Out() + listen->Err() + listenfor->Out() + listenfor->Err();
  // The server is stopped first so its complete log is available, including the reload message
  // checked next.
  server_->Stop();
  printed_ += server_->Out() + server_->Err();
  EXPECT_THAT(server_->Err(), HasSubstr("access tokens read again"));
  for (const char* t : {kRead, kWrite, kLater}) EXPECT_THAT(printed_, Not(HasSubstr(t)));
}

}  // namespace
}  // namespace vesk::testing
