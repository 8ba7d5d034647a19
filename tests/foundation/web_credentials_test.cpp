/*
 * Checks how the stored login decides who may reach the web UI. At start-up init_web_credentials
 * reads the credentials file, and without a usable login it holds the effective access level at PC
 * whatever is configured. Later a login passes through three steps: store writes the file, load
 * brings it into memory, and mark lifts the limit; take_in_stored_web_credentials covers the last
 * two when no login is in force. All of this lives in global variables, which the fixture resets
 * before each test.
 */
#include "foundation/config.h"
#include "foundation/crypto_digest.h"
#include "foundation/web_credentials.h"
#include "support/log_capture.h"
#include "support/temp_directory.h"
#include "test_files.h"

#include <gtest/gtest.h>

using net::net_type;

namespace {

  // Table rows are matched against this constant by pointer, not by text, so a row that should
  // count as complete has to use this very name.
  const char *const complete_login = R"({"username": "alice", "salt": "abcdefghijklmnop", "password": "ABC"})";

  // Each test starts like a first start: an identity in place, no login in memory.
  class WebCredentials: public ::testing::Test {
  protected:
    void SetUp() override {
      saved_host = config::host;
      saved_pairing = config::pairing;
      reset();
    }
    void TearDown() override {
      config::host = saved_host;
      config::pairing = saved_pairing;
    }

    // Also called for every row of the start-up table, so it must set back whatever
    // init_web_credentials can change. It doesn't delete the credentials file; the table loop does
    // that itself.
    void reset() {
      config::host.flags = 0;
      config::host.credentials_file = dir / "veltrane_state.json";
      config::pairing.pkey = dir / "credentials/cakey.pem";
      config::pairing.cert = dir / "credentials/cacert.pem";
      config::pairing.origin_web_ui_allowed = "wan";
      std::filesystem::create_directories(dir / "credentials");
      // Files that are present are left alone, so these short texts spare each test the making of
      // a real key pair.
      test_files::write(config::pairing.pkey, "key");
      test_files::write(config::pairing.cert, "cert");
      web_credentials::username.clear();
      web_credentials::password_hash.clear();
      web_credentials::salt.clear();
      // Starting from WAN makes it visible when the start-up lowers the level.
      web_access_level::configured = net_type::WAN;
      web_access_level::effective = net_type::WAN;
      web_access_level::credentials_configured = false;
    }

    test_support::temp_directory dir;
    config::host_settings saved_host;
    config::pairing_settings saved_pairing;
  };

  constexpr const char *notice = "Info: Open the Web UI to set your new username and password and getting started";
  constexpr const char *restricting = "Info: Restricting Web UI access to localhost until credentials are configured.";

}  // namespace

TEST_F(WebCredentials, StartUpSetsTheAccessLevelFromTheCredentialsFile) {
  // The notice is expected whenever no login is usable, the restricting line only when the level
  // really drops: origin "pc" gets the first without the second. Only text that isn't JSON counts
  // as a read error; a missing file or member does not.
  const struct {
    const char *name;
    const char *origin;
    const char *file;  // nullptr: no credentials file
    bool noticed, restricted, error;
    net_type effective;
  } cases[] = {
    {"no file", "wan", nullptr, true, true, false, net_type::PC},
    {"no file, host only anyway", "pc", nullptr, true, false, false, net_type::PC},
    {"no salt", "wan", R"({"username": "alice", "password": "ABC"})", true, true, false, net_type::PC},
    {"not JSON", "wan", "{username", true, true, true, net_type::PC},
    {"complete", "lan", complete_login, false, false, false, net_type::LAN},
    // A script's unset variable or a hand edit: no login, however complete the members.
    {"no name", "wan", R"({"username": "", "salt": "abcdefghijklmnop", "password": "ABC"})", true, true, false,
     net_type::PC},
    {"no password hash", "wan", R"({"username": "alice", "salt": "abcdefghijklmnop", "password": ""})", true, true,
     false, net_type::PC},
  };
  for (const auto &c : cases) {
    reset();
    config::pairing.origin_web_ui_allowed = c.origin;
    if (c.file) {
      test_files::write(config::host.credentials_file, c.file);
    }
    // A new capture for each row, so lines logged for an earlier row cannot satisfy this one.
    log_capture log;
    // Even a broken credentials file lets the start-up succeed; the host then runs with local
    // access only.
    ASSERT_EQ(init_web_credentials(), 0) << c.name;
    EXPECT_EQ(log.contains(notice), c.noticed) << c.name;
    EXPECT_EQ(log.contains(restricting), c.restricted) << c.name;
    EXPECT_EQ(log.contains("Error: Couldn't read " + config::host.credentials_file + ": "), c.error) << c.name;
    EXPECT_EQ(web_access_level::effective, c.effective) << c.name;
    EXPECT_EQ(web_access_level::credentials_configured, c.file == complete_login) << c.name;
    if (c.file == complete_login) {
      EXPECT_EQ(web_credentials::username, "alice");
      EXPECT_EQ(web_credentials::password_hash, "ABC");
      EXPECT_EQ(web_credentials::salt, "abcdefghijklmnop");
    }
    // Otherwise the next row would find this login; removing a file that isn't there is no error.
    std::filesystem::remove(config::host.credentials_file);
  }
}

TEST_F(WebCredentials, StoringALoginLiftsTheLimitWithoutRestart) {
  ASSERT_EQ(init_web_credentials(), 0);
  ASSERT_EQ(web_access_level::effective, net_type::PC);

  log_capture log;
  // The order matters: load reads what store wrote, and mark then judges what load put into
  // memory.
  ASSERT_EQ(store_web_credentials(config::host.credentials_file, "bob", "pa55word"), 0);
  ASSERT_EQ(load_web_credentials(config::host.credentials_file), 0);
  mark_web_credentials_configured();
  EXPECT_TRUE(log.contains("Info: New credentials have been created"));
  EXPECT_TRUE(log.contains("Info: Restoring Web UI access level to 'wan'."));
  EXPECT_EQ(web_access_level::effective, net_type::WAN);
  EXPECT_EQ(web_credentials::username, "bob");
  // The salt is made while storing, so the test takes the loaded one: the hash covers the password
  // followed by the salt.
  EXPECT_EQ(web_credentials::password_hash, crypto::sha256_hex("pa55word" + web_credentials::salt));
}

TEST_F(WebCredentials, AFailedStoreNeverWidensAccess) {
  ASSERT_EQ(init_web_credentials(), 0);
  // Store does not create the missing parent directory, so the write has to fail.
  const auto unwritable = dir / "missing-directory/state.json";

  log_capture log;
  EXPECT_EQ(store_web_credentials(unwritable, "bob", "pa55word"), -1);
  EXPECT_TRUE(log.contains("Error: error writing to the credentials file")) << log.text();
  // The web UI's password change goes on to load and mark whatever the store answered.
  EXPECT_EQ(load_web_credentials(unwritable), -1);
  // No login is in memory here, so mark itself has to refuse to raise the level; it cannot rely on
  // its caller having checked the two results above.
  mark_web_credentials_configured();
  EXPECT_EQ(web_access_level::effective, net_type::PC);
  EXPECT_FALSE(web_access_level::credentials_configured);
}

TEST_F(WebCredentials, StoreKeepsOtherMembersAndRefusesAnUnreadableFile) {
  test_files::write(config::host.credentials_file,
                           R"({"root": {"uniqueid": "1234", "named_devices": ""}, "username": "old", "salt": "x"})");
  ASSERT_EQ(store_web_credentials(config::host.credentials_file, "carol", "secret-pass"), 0);
  const auto stored = test_files::read(config::host.credentials_file);
  // Store merges into the existing object: the host's id stays, while the name, salt and password
  // members are set.
  EXPECT_NE(stored.find("\"uniqueid\": \"1234\""), std::string::npos) << stored;
  // Only the hash may reach the file, never the password as typed.
  EXPECT_EQ(stored.find("secret-pass"), std::string::npos);
  // The file had no password member before, so this holds only because of what store added.
  EXPECT_TRUE(check_web_credentials_file(config::host.credentials_file));

  // Writing over a file that cannot be parsed would lose its other members, so store gives up and
  // leaves the bytes as they were.
  test_files::write(config::host.credentials_file, "not json");
  log_capture log;
  std::string failure;
  EXPECT_EQ(store_web_credentials(config::host.credentials_file, "carol", "secret-pass", &failure), -1);
  // Just the beginning is compared, because the rest of the message is the parser's own wording.
  const auto unreadable = "Couldn't read " + config::host.credentials_file + ": line 1: ";
  EXPECT_EQ(failure.substr(0, unreadable.size()), unreadable) << failure;
  EXPECT_TRUE(log.contains("Error: " + unreadable)) << log.text();
  EXPECT_EQ(test_files::read(config::host.credentials_file), "not json");
  EXPECT_FALSE(check_web_credentials_file(config::host.credentials_file));
}

// The one writer of the login stores none that could never sign in,
// whichever caller it has.
TEST_F(WebCredentials, StoreRefusesALoginThatCouldNeverSignIn) {
  // The byte E9 is a Latin-1 letter and not valid UTF-8 by itself. Lengths are counted in bytes
  // and the limit is inclusive: 4097 is refused, while 4096 is accepted at the end of the test.
  const struct {
    std::string name, password, reason;
  } cases[] = {
    {"", "pw", "The user name cannot be empty"},
    {"al\xE9", "pw", "The user name is not UTF-8 text"},
    {"alice", "", "The password cannot be empty"},
    {std::string(4097, 'a'), "pw", "The user name is longer than 4096 bytes"},
    {"alice", std::string(4097, 'p'), "The password is longer than 4096 bytes"},
  };
  for (const auto &c : cases) {
    log_capture log;
    std::string failure;
    EXPECT_EQ(store_web_credentials(config::host.credentials_file, c.name, c.password, &failure), -1) << c.reason;
    EXPECT_EQ(failure, c.reason);
    EXPECT_TRUE(log.contains("Error: The web UI credentials were not stored: " + c.reason)) << log.text();
    // The refusal comes before any write, so not even an empty file is left behind.
    EXPECT_FALSE(std::filesystem::exists(config::host.credentials_file)) << c.reason;
  }
  EXPECT_EQ(store_web_credentials(config::host.credentials_file, std::string(4096, 'a'), std::string(4096, 'p')), 0);
}

// A login put in place while the host runs comes into force before the
// welcome form could replace it; one in force is never replaced so.
TEST_F(WebCredentials, ALoginStoredWhileTheHostRunsComesIntoForceWhenNoneIs) {
  ASSERT_EQ(init_web_credentials(), 0);
  EXPECT_FALSE(take_in_stored_web_credentials()) << "no file";
  test_files::write(config::host.credentials_file, R"({"username": "", "salt": "abcdefghijklmnop", "password": "ABC"})");
  // A file with an empty name doesn't count as a login, so the level stays at PC.
  EXPECT_FALSE(take_in_stored_web_credentials()) << "no name";
  EXPECT_EQ(web_access_level::effective, net_type::PC);

  test_files::write(config::host.credentials_file, complete_login);
  log_capture log;
  // One call does the work of load and mark: the login is in memory and the configured level is
  // back, without a restart.
  EXPECT_TRUE(take_in_stored_web_credentials());
  EXPECT_EQ(web_credentials::username, "alice");
  EXPECT_EQ(web_access_level::effective, net_type::WAN);
  EXPECT_TRUE(log.contains("Info: Restoring Web UI access level to 'wan'.")) << log.text();

  ASSERT_EQ(store_web_credentials(config::host.credentials_file, "bob", "pw"), 0);
  // The file now holds bob, but alice is in force, so the call changes nothing; replacing her
  // takes an explicit load.
  EXPECT_FALSE(take_in_stored_web_credentials());
  EXPECT_EQ(web_credentials::username, "alice");
}

// The salt is the missing member: without it no password could be checked against the hash, so
// load fails.
TEST_F(WebCredentials, LoadReportsAMissingMember) {
  test_files::write(config::host.credentials_file, R"({"username": "alice", "password": "ABC"})");
  log_capture log;
  EXPECT_EQ(load_web_credentials(config::host.credentials_file), -1);
  EXPECT_TRUE(log.contains("Error: loading user credentials: "));
}
