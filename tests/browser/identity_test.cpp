// The TLS identity from files: bounded reads, the checks of a certificate
// and key, reloads that never replace a working identity with a bad one,
// and the watcher's log lines once per distinct text.
#include "automatic_https/automatic_https.h"
#include "common/logger.h"
#include "support/test_certificates.h"
#include "tls_identity/file_identity.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

using gateway_test::certificate_request;
using gateway_test::make_certificate;

namespace {

  class scratch_directory {
  public:
    scratch_directory() {
      char pattern[] = "/tmp/gateway-identity-XXXXXX";
      path_ = ::mkdtemp(pattern);
    }
    ~scratch_directory() { std::filesystem::remove_all(path_); }
    std::string file(const std::string &name, const std::string &content) const {
      auto path = path_ + "/" + name;
      std::ofstream(path, std::ios::binary) << content;
      return path;
    }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
  };

  struct captured_log {
    captured_log() {
      quillmere::set_log_sink([this](const std::string &line) {
        std::lock_guard lock(mutex);
        lines.push_back(line.substr(20));  // without the date prefix
      });
    }
    ~captured_log() { quillmere::set_log_sink(nullptr); }
    std::vector<std::string> take() {
      std::lock_guard lock(mutex);
      auto taken = std::move(lines);
      lines.clear();
      return taken;
    }
    std::mutex mutex;
    std::vector<std::string> lines;
  };

  certificate_request for_ip(const std::string &ip) {
    certificate_request request;
    request.ips = {ip};
    return request;
  }

}  // namespace

TEST(ReadBounded, SizeAndKindOfFile) {
  scratch_directory dir;
  EXPECT_EQ(quillmere::readBounded(dir.file("exact", std::string(1048576, 'x')))->size(), 1048576u);
  EXPECT_EQ(quillmere::readBounded(dir.file("over", std::string(1048577, 'x'))).failure().text(), "expected a regular file of at most 1 MiB");
  EXPECT_EQ(quillmere::readBounded(dir.path()).failure().text(), "expected a regular file of at most 1 MiB");
  auto fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(quillmere::readBounded(fifo).failure().text(), "expected a regular file of at most 1 MiB");
  auto missing = quillmere::readBounded(dir.path() + "/missing");
  EXPECT_TRUE(missing.failure().is(quillmere::error_kind::not_found));
  // A link is followed.
  auto target = dir.file("target", "linked");
  std::filesystem::create_symlink(target, dir.path() + "/link");
  EXPECT_EQ(*quillmere::readBounded(dir.path() + "/link"), "linked");
}

TEST(ParseIdentity, ChecksTable) {
  auto now = quillmere::wall_clock::now();
  auto good = make_certificate(for_ip("127.0.0.1"));
  auto other = make_certificate(for_ip("127.0.0.1"));
  auto ca = for_ip("127.0.0.1");
  ca.is_ca = true;
  auto client_only = for_ip("127.0.0.1");
  client_only.extended_usages = {"clientAuth"};
  auto no_usage = for_ip("127.0.0.1");
  no_usage.extended_usages = {};
  auto expired = for_ip("127.0.0.1");
  expired.not_before_offset = std::chrono::hours(-48);
  expired.lifetime = std::chrono::hours(24);
  auto future = for_ip("127.0.0.1");
  future.not_before_offset = std::chrono::hours(2);
  auto named = certificate_request {};
  named.dns = {"gateway.example"};

  struct identity_case {
    std::string name;
    gateway_test::issued_pair pair;
    std::string key_pem;
    std::string host;
    bool allow_expired;
    std::string failure;  // empty: accepted
  };
  const std::vector<identity_case> cases {
    {"matching IP", good, good.key_pem, "127.0.0.1", false, ""},
    {"bracketed host", good, good.key_pem, "127.0.0.1", false, ""},
    {"another IP", good, good.key_pem, "127.0.0.2", false, "x509: certificate is valid for 127.0.0.1, not 127.0.0.2"},
    {"a name on an IP certificate", good, good.key_pem, "gateway.example", false,
     "x509: certificate is not valid for any names, but wanted to match gateway.example"},
    {"an IP on a named certificate", make_certificate(named), "", "127.0.0.1", false,
     "x509: cannot validate certificate for 127.0.0.1 because it doesn't contain any IP SANs"},
    {"named certificate by name", make_certificate(named), "", "gateway.example", false, ""},
    {"key of another certificate", good, other.key_pem, "127.0.0.1", false, "tls: private key does not match public key"},
    {"no key", good, good.certificate_pem, "127.0.0.1", false, "tls: found a certificate rather than a key in the PEM for the private key"},
    {"no PEM at all", {"garbage", ""}, "garbage", "127.0.0.1", false, "tls: failed to find any PEM data in certificate input"},
    {"authority as leaf", make_certificate(ca), "", "127.0.0.1", false, "invalid server certificate"},
    {"client authentication only", make_certificate(client_only), "", "127.0.0.1", false, "certificate does not permit TLS server authentication"},
    {"no extended usage", make_certificate(no_usage), "", "127.0.0.1", false, ""},
    {"expired", make_certificate(expired), "", "127.0.0.1", false, "certificate is not currently valid"},
    {"expired but allowed", make_certificate(expired), "", "127.0.0.1", true, ""},
    {"not yet valid", make_certificate(future), "", "127.0.0.1", false, "certificate is not currently valid"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto key = c.key_pem.empty() ? c.pair.key_pem : c.key_pem;
    auto host = c.name == "bracketed host" ? "[127.0.0.1]" : c.host;
    auto parsed = quillmere::parseIdentity(c.pair.certificate_pem, key, host, now, c.allow_expired);
    EXPECT_EQ(parsed ? std::string() : parsed.failure().text(), c.failure);
  }
}

TEST(FileIdentity, ReloadPublishesOnlyCheckedChanges) {
  scratch_directory dir;
  captured_log log;
  auto first = make_certificate(for_ip("127.0.0.1"));
  auto path = dir.file("tls.pem", first.certificate_pem + first.key_pem);
  quillmere::fileIdentity identity(path, path, "127.0.0.1");
  EXPECT_EQ(identity.getCertificate().failure().text(), "browser TLS identity unavailable");
  ASSERT_TRUE(*identity.reload());
  auto served = *identity.getCertificate();

  // Touching without a change is no reload.
  ::utimes(path.c_str(), nullptr);
  EXPECT_FALSE(*identity.reload());

  quillmere::fileIdentity::watch_memory memory;
  auto now = quillmere::wall_clock::now();
  auto wrong = make_certificate(for_ip("127.0.0.2"));
  dir.file("tls.pem", wrong.certificate_pem + wrong.key_pem);
  identity.watch_tick(memory, now);
  identity.watch_tick(memory, now);
  EXPECT_EQ(log.take(), std::vector<std::string> {"Browser TLS reload rejected; retaining last valid identity: "
                                                  "x509: certificate is valid for 127.0.0.2, not 127.0.0.1\n"});
  EXPECT_EQ(*identity.getCertificate(), served) << "the working identity stays";

  // A changed comment outside the blocks is a change of bytes.
  dir.file("tls.pem", "# renewed\n" + first.certificate_pem + first.key_pem);
  identity.watch_tick(memory, now);
  EXPECT_EQ(log.take(), std::vector<std::string> {"Browser TLS identity reloaded; active streams retained\n"});

  // The same wrong file after a good one is logged again.
  dir.file("tls.pem", wrong.certificate_pem + wrong.key_pem);
  identity.watch_tick(memory, now);
  EXPECT_EQ(log.take().size(), 1u);
}

TEST(FileIdentity, ExpiryWarningOncePerIdentity) {
  scratch_directory dir;
  captured_log log;
  auto near_end = for_ip("127.0.0.1");
  near_end.not_before_offset = std::chrono::hours(-1);
  near_end.lifetime = std::chrono::hours(24);  // 23 hours left
  auto first = make_certificate(near_end);
  auto cert_path = dir.file("cert.pem", first.certificate_pem);
  auto key_path = dir.file("key.pem", first.key_pem);
  quillmere::fileIdentity identity(cert_path, key_path, "127.0.0.1");
  quillmere::fileIdentity::watch_memory memory;
  auto now = quillmere::wall_clock::now();
  identity.watch_tick(memory, now);
  identity.watch_tick(memory, now);
  auto lines = log.take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Browser TLS identity reloaded; active streams retained\n");
  EXPECT_EQ(lines[1].substr(0, 35), "Browser TLS certificate expires at ");
  EXPECT_NE(lines[1].find("; check the certificate renewal job"), std::string::npos);

  auto second = make_certificate(near_end);
  dir.file("cert.pem", second.certificate_pem);
  dir.file("key.pem", second.key_pem);
  identity.watch_tick(memory, now);
  identity.watch_tick(memory, now);
  EXPECT_EQ(log.take().size(), 2u) << "the renewed identity is announced and warned about once";
}

TEST(AutomaticIdentity, SingleShortLivedAndTrusted) {
  auto authority = gateway_test::make_authority("test authority");
  auto roots = std::make_shared<std::vector<quillmere::x509_ptr>>();
  {
    auto blocks = quillmere::pem_blocks(authority.certificate_pem);
    const auto *at = reinterpret_cast<const unsigned char *>(blocks.front().der.data());
    roots->emplace_back(d2i_X509(nullptr, &at, static_cast<long>(blocks.front().der.size())));
  }
  auto issued = [&](certificate_request request) {
    request.issuer = &authority;
    auto pair = make_certificate(request);
    return *quillmere::parseIdentity(pair.certificate_pem + authority.certificate_pem, pair.key_pem, "203.0.113.10",
                                     quillmere::wall_clock::now(), false);
  };
  auto six_days = for_ip("203.0.113.10");
  auto eight_days = for_ip("203.0.113.10");
  eight_days.lifetime = std::chrono::hours(24 * 8);
  auto with_name = for_ip("203.0.113.10");
  with_name.dns = {"gateway.example"};
  auto two_ips = for_ip("203.0.113.10");
  two_ips.ips.push_back("203.0.113.11");

  EXPECT_FALSE(quillmere::verifyAutomaticIdentity(*issued(six_days), "203.0.113.10", roots));
  EXPECT_EQ(quillmere::verifyAutomaticIdentity(*issued(eight_days), "203.0.113.10", roots).text(),
            "automatic HTTPS requires a short-lived IP certificate");
  EXPECT_EQ(quillmere::verifyAutomaticIdentity(*issued(with_name), "203.0.113.10", roots).text(), "automatic HTTPS requires a single-IP certificate");
  EXPECT_EQ(quillmere::verifyAutomaticIdentity(*issued(two_ips), "203.0.113.10", roots).text(), "automatic HTTPS requires a single-IP certificate");
  auto self_signed = make_certificate(six_days);
  auto untrusted = *quillmere::parseIdentity(self_signed.certificate_pem, self_signed.key_pem, "203.0.113.10", quillmere::wall_clock::now(), false);
  EXPECT_EQ(quillmere::verifyAutomaticIdentity(*untrusted, "203.0.113.10", roots).text(),
            "automatic HTTPS certificate is not publicly trusted: x509: certificate signed by unknown authority");
}
