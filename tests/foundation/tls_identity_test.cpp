/*
 * Checks how the host's private key and certificate come into being: init_web_credentials makes a
 * missing pair at the configured paths, create_tls_identity makes one at given paths, and a
 * fresh-state start puts a newly named pair below the temporary directory. These functions work on
 * the global configuration, so the fixture points it into a scratch directory and puts the old
 * values back afterwards.
 */
#include "foundation/config.h"
#include "foundation/crypto_cert.h"
#include "foundation/host_unique_id.h"
#include "foundation/web_credentials.h"
#include "support/log_capture.h"
#include "support/temp_directory.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

namespace fs = std::filesystem;

namespace {

  class TlsIdentity: public ::testing::Test {
  protected:
    // Both structures are saved because the tests change flags in one, and a fresh-state start
    // rewrites the key and certificate paths in the other.
    void SetUp() override {
      saved_host = config::host;
      saved_pairing = config::pairing;
      config::host.flags = 0;
      config::host.credentials_file = dir / "veltrane_state.json";
      config::pairing.pkey = dir / "credentials/cakey.pem";
      config::pairing.cert = dir / "credentials/cacert.pem";
    }
    void TearDown() override {
      config::host = saved_host;
      config::pairing = saved_pairing;
    }

    test_support::temp_directory dir;
    config::host_settings saved_host;
    config::pairing_settings saved_pairing;
  };

  // The two files hold a matching key and self-signed certificate.
  void expect_identity_pair(const std::string &key_path, const std::string &cert_path) {
    auto key = crypto::private_key_from_pem(test_files::read(key_path));
    auto certificate = crypto::x509_from_pem(test_files::read(cert_path));
    // ASSERT leaves only this helper, not the calling test; it keeps null pointers from reaching
    // the OpenSSL calls below.
    ASSERT_NE(key, nullptr);
    ASSERT_NE(certificate, nullptr);
    EXPECT_EQ(X509_check_private_key(certificate.get(), key.get()), 1);
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
    // Zeroed, so that a certificate without a common name compares as an empty string and not as
    // stray bytes.
    char name[128] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(certificate.get()), NID_commonName, name, sizeof(name));
    EXPECT_STREQ(name, "Veltrane Ruvazazavi Host");
    // Only the owner may read the key, while the certificate is public.
    EXPECT_EQ(test_files::mode_of(key_path), 0600u);
    EXPECT_EQ(test_files::mode_of(cert_path), 0644u);
  }

  // Sets TMPDIR while alive, so the fresh-state identity lands in a scratch directory.
  class temporary_directory_override {
  public:
    explicit temporary_directory_override(const fs::path &path) {
      // The value is copied into a string, since the setenv below may invalidate the pointer that
      // getenv returned. When the variable was unset, saved_ stays empty and the destructor unsets
      // it again.
      if (const char *old = std::getenv("TMPDIR")) {
        saved_ = old;
      }
      ::setenv("TMPDIR", path.c_str(), 1);
    }
    ~temporary_directory_override() {
      if (saved_) {
        ::setenv("TMPDIR", saved_->c_str(), 1);
      }
      else {
        ::unsetenv("TMPDIR");
      }
    }

  private:
    std::optional<std::string> saved_;
  };

}  // namespace

TEST_F(TlsIdentity, MissingFilesAreMadeAsAPairAndALoneCertificateIsReplaced) {
  ASSERT_EQ(init_web_credentials(), 0);
  expect_identity_pair(config::pairing.pkey, config::pairing.cert);

  // A key without its certificate: both are made anew.
  const auto first_key = test_files::read(config::pairing.pkey);
  fs::remove(config::pairing.cert);
  ASSERT_EQ(init_web_credentials(), 0);
  EXPECT_NE(test_files::read(config::pairing.pkey), first_key);
  expect_identity_pair(config::pairing.pkey, config::pairing.cert);
}

// Presence alone decides, not content: empty files are neither parsed as an identity nor
// overwritten, and the call still succeeds.
TEST_F(TlsIdentity, PresentFilesAreLeftAloneEvenWhenEmpty) {
  fs::create_directories(dir / "credentials");
  test_files::write(config::pairing.pkey, "");
  test_files::write(config::pairing.cert, "");
  ASSERT_EQ(init_web_credentials(), 0);
  EXPECT_EQ(test_files::read(config::pairing.pkey), "");
  EXPECT_EQ(test_files::read(config::pairing.cert), "");
}

TEST_F(TlsIdentity, KeyIsPrivateEvenUnderAPermissiveUmask) {
  // With a umask of 0 no permission bits are masked away, so mode 0600 has to come from the code
  // itself. The mask is process-wide and is restored before an ASSERT can leave the test.
  const mode_t old_umask = ::umask(0);
  const int result = create_tls_identity(dir / "a/key.pem", dir / "b/cert.pem");
  ::umask(old_umask);
  ASSERT_EQ(result, 0);
  expect_identity_pair(dir / "a/key.pem", dir / "b/cert.pem");
}

TEST_F(TlsIdentity, UncreatableDirectoryIsAnError) {
  // A plain file where a parent directory is needed makes the creation fail for every user, root
  // included.
  test_files::write(dir / "plain-file", "");
  log_capture log;
  EXPECT_EQ(create_tls_identity(dir / "plain-file/sub/key.pem", dir / "cert.pem"), -1);
  EXPECT_TRUE(log.contains("Error: Couldn't create directory [\"" + (dir / "plain-file/sub/").string() + "\"] :")) << log.text();
  // The certificate's own directory is usable, but a failure on the key's side must not leave a
  // certificate without its key.
  EXPECT_FALSE(fs::exists(dir / "cert.pem"));
}

TEST_F(TlsIdentity, FreshStateUsesANewIdAndAPrivateTemporaryDirectory) {
  temporary_directory_override tmp(dir.path());
  config::host.flags = config::flag::fresh_state;
  const auto shared = dir / "Quillmere Host";

  ASSERT_EQ(init_web_credentials(), 0);
  // Upper-case hex with version digit 4 and a variant digit of 8, 9, A or B.
  static const std::regex uuid_v4("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  const std::string first_id = host_unique_id();
  EXPECT_TRUE(std::regex_match(first_id, uuid_v4)) << first_id;
  EXPECT_EQ(config::pairing.pkey, (shared / ("pkey-" + first_id)).string());
  EXPECT_EQ(config::pairing.cert, (shared / ("cert-" + first_id)).string());
  expect_identity_pair(config::pairing.pkey, config::pairing.cert);
  EXPECT_EQ(test_files::mode_of(shared), 0700u);

  // An earlier run's directory opened to others is closed again; its files stay.
  fs::permissions(shared, fs::perms::all);
  ASSERT_EQ(init_web_credentials(), 0);
  // Each fresh start draws a new id, and since the id is part of the file names, the earlier pair
  // is not overwritten.
  EXPECT_NE(host_unique_id(), first_id);
  EXPECT_EQ(test_files::mode_of(shared), 0700u);
  EXPECT_TRUE(fs::exists(shared / ("pkey-" + first_id)));
  EXPECT_TRUE(fs::exists(config::pairing.pkey));
}

TEST_F(TlsIdentity, FreshStateRefusesADirectoryPlantedAsASymbolicLink) {
  temporary_directory_override tmp(dir.path());
  config::host.flags = config::flag::fresh_state;
  fs::create_directories(dir / "elsewhere");
  // The link leads to a real directory, so following it would work; the start must fail instead
  // and write nothing into the target.
  fs::create_directory_symlink(dir / "elsewhere", dir / "Quillmere Host");

  log_capture log;
  EXPECT_EQ(init_web_credentials(), -1);
  EXPECT_TRUE(log.contains("Error: Couldn't create directory [")) << log.text();
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}
