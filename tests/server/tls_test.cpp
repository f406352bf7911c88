// The blackboard over HTTPS with a self-signed certificate made by openssl:
// curl and the C++ client keep connections alive, long polls and event
// streams work, a client that does not trust the certificate says so, and
// new certificates are taken without dropping open connections.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "support/blackboard_server.h"
#include "support/child.h"
#include "support/temp_dir.h"
#include "vornax/http_client.h"
#include "vornax/http_transporter.h"

namespace vesk::server {
namespace {

using ::testing::HasSubstr;
using testing::InProcessBlackboard;
using testing::RunProgram;
using testing::TempDir;

struct CertFiles {
  std::string cert, key;
};

// A self-signed certificate for 127.0.0.1 and localhost, as docs/security.md
// makes one.
CertFiles MakeCert(const TempDir& dir, const std::string& name,
                   const std::string& names = "IP:127.0.0.1,DNS:localhost") {
  CertFiles f{dir / (name + ".crt"), dir / (name + ".key")};
  testing::RunResult r = RunProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                     "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                                     "-subj", "/CN=vesk test " + name, "-addext",
                                     "subjectAltName=" + names, "-keyout", f.key, "-out", f.cert});
  if (r.status != 0) throw std::runtime_error("openssl req: " + r.err);
  return f;
}

std::shared_ptr<const config::Config> WithTls(const CertFiles& f) {
  auto c = config::DefaultConfig();
  c->ServerTlsCert = f.cert;
  c->ServerTlsKey = f.key;
  return c;
}

class TlsTest : public ::testing::Test {
 protected:
  TlsTest() : files_(MakeCert(dir_, "a")), server_(16, WithTls(files_)) {}
  ~TlsTest() override { vornax::SetClientSecurity({}); }
  std::string Url(std::string_view path) {
    return fmt::format("https://{}{}", server_.Addr(), path);
  }

  TempDir dir_;
  CertFiles files_;
  InProcessBlackboard server_;
};

TEST_F(TlsTest, CurlKeepsOneConnectionForSeveralRequests) {
  const std::string format = " %{http_code} %{num_connects}\n";
  testing::RunResult r = RunProgram(
      {"curl", "-sS", "--cacert", files_.cert, "-w", format, Url("/len"), Url("/len"), "--next",
       "-sS", "--cacert", files_.cert, "-w", format, "-d", R"({"source":"curl"})", Url("/write")});
  ASSERT_EQ(r.status, 0) << r.err;
  // The second and third request reuse the first one's connection.
  EXPECT_EQ(r.out, "0 200 1\n0 200 0\n 201 0\n");
  testing::RunResult after = RunProgram({"curl", "-sS", "--cacert", files_.cert, Url("/len")});
  EXPECT_EQ(after.out, "1");
}

TEST_F(TlsTest, ClientReadsWritesWaitsAndFollowsEvents) {
  vornax::SetClientSecurity({"", files_.cert});
  auto bb = vornax::NewHTTPTransporter("https://" + server_.Addr());
  bb->SetName("tls");
  ASSERT_TRUE(bb->Write(bb->MessageHello()));
  auto len = bb->Len();
  ASSERT_TRUE(len) << len.error().message();
  EXPECT_EQ(*len, 1);
  auto post = bb->Read(0);
  ASSERT_TRUE(post) << post.error().message();
  EXPECT_EQ((*post)->Source(), "tls");
  // Every request so far went over one kept-alive connection.
  EXPECT_EQ(server_.api().connections->load(), 1);
  // A payload goes to the object store and comes back through its https locator.
  auto p = bb->MessagePost();
  p->SetData(std::string("over tls"));
  ASSERT_TRUE(bb->Write(p));
  auto stored = bb->Read(1);
  ASSERT_TRUE(stored);
  auto data = (*stored)->Data();
  ASSERT_TRUE(data && *data) << (data ? "" : data.error().message());
  EXPECT_EQ(**data, "over tls");

  // A long poll waits for the post written meanwhile.
  auto batch = std::async(std::launch::async,
                          [&] { return bb->ReadBatch(2, 10, std::chrono::seconds(20)); });
  auto events = std::async(std::launch::async, [&] {
    std::string got;
    auto r = bb->FollowEvents(2, [&](const vornax::ServerEvent& e) {
      got = e.data;
      return false;  // one is enough
    });
    return r ? got : "error: " + r.error().message();
  });
  auto writer = vornax::NewHTTPTransporter("https://" + server_.Addr());
  writer->SetName("later");
  ASSERT_TRUE(writer->Write(writer->MessageHello()));
  auto b = batch.get();
  ASSERT_TRUE(b) << b.error().message();
  ASSERT_TRUE(b->has_value());
  ASSERT_EQ((*b)->posts.size(), 1u);
  EXPECT_EQ((*b)->posts[0]->Source(), "later");
  EXPECT_THAT(events.get(), HasSubstr(R"("source":"later")"));
}

TEST_F(TlsTest, UntrustedCertificateIsAClearError) {
  CertFiles other = MakeCert(dir_, "other");
  struct Case {
    const char* name;
    std::string ca_file;
    std::string url;
    std::string error;
  } cases[] = {
      {"system store", "", Url("/len"),
       "tls handshake with " + server_.Addr() +
           ": certificate verify failed: self-signed certificate; the server's certificate is "
           "not trusted (set client.ca-file to the certificate of the authority that signed it)"},
      {"another authority", other.cert, Url("/len"), "certificate verify failed"},
      {"missing CA file", dir_ / "none.crt", Url("/len"), "client.ca-file " + dir_ / "none.crt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vornax::SetClientSecurity({"", c.ca_file});
    vornax::HttpClient client;
    auto r = client.Get(c.url);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr(c.error));
  }
  // A trusted certificate for another name.
  CertFiles elsewhere = MakeCert(dir_, "elsewhere", "DNS:elsewhere.example");
  InProcessBlackboard misnamed(16, WithTls(elsewhere));
  vornax::SetClientSecurity({"", elsewhere.cert});
  auto wrong_name = vornax::HttpClient().Get(fmt::format("https://{}/len", misnamed.Addr()));
  ASSERT_FALSE(wrong_name);
  EXPECT_THAT(wrong_name.error().message(), HasSubstr("certificate verify failed"));
  // Plain HTTP to the TLS port gets no reply.
  vornax::HttpClient client;
  EXPECT_FALSE(client.Get("http://" + server_.Addr() + "/len"));
}

TEST_F(TlsTest, ReloadServesTheNewCertificateAndKeepsOpenConnections) {
  vornax::SetClientSecurity({"", files_.cert});
  vornax::HttpClient old_client;  // keeps its connection in its pool
  ASSERT_EQ(old_client.Get(Url("/len"))->status, 200);

  CertFiles next = MakeCert(dir_, "b");
  std::filesystem::copy_file(next.cert, files_.cert,
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(next.key, files_.key,
                             std::filesystem::copy_options::overwrite_existing);
  ASSERT_TRUE(server_.http_server().ReloadTls());

  // The connection made before goes on.
  auto again = old_client.Get(Url("/len"));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(server_.api().connections->load(), 1);
  // New connections get the new certificate.
  vornax::SetClientSecurity({"", next.cert});
  vornax::HttpClient fresh;
  auto r = fresh.Get(Url("/len"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);

  // Files that do not fit keep the certificate in use.
  std::filesystem::copy_file(MakeCert(dir_, "c").key, files_.key,
                             std::filesystem::copy_options::overwrite_existing);
  Status bad = server_.http_server().ReloadTls();
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("tls: key " + files_.key));
  vornax::HttpClient later;
  EXPECT_EQ(later.Get(Url("/len"))->status, 200);
}

}  // namespace
}  // namespace vesk::server
