/*
 * Exercises password hashing and the SQLite store of accounts and pairing tokens, using real files
 * in temporary directories. Most store tests share a fixture that opens a fresh database and
 * creates its schema before the body runs. Tests about a file's earlier state, its mode or a
 * failed open build their own, because that state must exist before the database is opened.
 * Accounts come first in each flow, since a token belongs to a user id and goes when that account
 * is deleted.
 */
#include "foundation/auth_database.h"
#include "foundation/password_hash.h"

#include "support/temp_directory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <utility>

#include <sqlite3.h>
#include <sys/stat.h>

namespace {

  // Member order matters: the path is built from the directory, and destruction runs in reverse,
  // so the database goes before the directory that holds its file.
  struct users_database: testing::Test {
    test_support::temp_directory directory {"auth-db"};
    std::string path = (directory / "users.db").string();
    AuthDatabase database;

    void SetUp() override {
      ASSERT_TRUE(database.open(path));
      ASSERT_TRUE(database.ensure_schema());
    }

    // Runs SQL on a connection of its own, as another process would.
    void execute(const std::string &sql) {
      sqlite3 *raw = nullptr;
      // A failed assertion here returns from this helper only; the calling test carries on with
      // the failure recorded.
      ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(raw);
    }
  };

}  // namespace

TEST(PasswordHash, CostIsClampedIntoTheBcryptRange) {
  struct cost_case {
    int requested;
    std::string prefix;
  };
  // Zero and negative costs become 12, while 2 is raised to 4, the lowest that bcrypt allows. The
  // cost is a power of two, so 4 means 16 rounds and 12 means 4096, which is why the other tests
  // ask for 4.
  for (const auto &[requested, prefix] : {cost_case {0, "$2b$12$"}, cost_case {-5, "$2b$12$"}, cost_case {2, "$2b$04$"},
                                          cost_case {4, "$2b$04$"}}) {
    SCOPED_TRACE(requested);
    auto hash = bcrypt_hash("secret", requested);
    EXPECT_EQ(hash.substr(0, 7), prefix);
    // A bcrypt hash has a fixed length: 7 characters of prefix, 22 of salt and 31 of digest.
    EXPECT_EQ(hash.size(), 60u);
  }
}

TEST(PasswordHash, VerifiesOnlyTheRightPassword) {
  auto hash = bcrypt_hash("correct horse", 4);
  EXPECT_NE(hash, bcrypt_hash("correct horse", 4)) << "each hash has its own salt";
  EXPECT_TRUE(bcrypt_verify("correct horse", hash));
  EXPECT_FALSE(bcrypt_verify("correct horsE", hash));
  EXPECT_FALSE(bcrypt_verify("", ""));
  EXPECT_FALSE(bcrypt_verify("correct horse", ""));
  // One character short of a full hash, so it must be refused rather than compared as far as it
  // goes.
  EXPECT_FALSE(bcrypt_verify("correct horse", hash.substr(0, 59)));
  EXPECT_FALSE(bcrypt_verify("correct horse", "not a hash"));
}

// crypt_r would stop at a NUL and hash or compare only what comes before it.
TEST(PasswordHash, TextHoldingNulIsNeverHashedInPart) {
  using namespace std::string_literals;
  // The s suffix keeps the length of the literal. As a plain C string it would end at the NUL
  // before reaching the function.
  EXPECT_THROW(bcrypt_hash("\0abcdefgh"s, 4), std::invalid_argument);
  EXPECT_THROW(bcrypt_hash("ab\0cdefgh"s, 4), std::invalid_argument);
  const auto hash = bcrypt_hash("ab", 4);
  EXPECT_TRUE(bcrypt_verify("ab", hash));
  // Cut at the NUL, this password would be "ab" and would match; the stored hash below is tested
  // for the same thing.
  EXPECT_FALSE(bcrypt_verify("ab\0cdefgh"s, hash));
  EXPECT_FALSE(bcrypt_verify("ab", hash + "\0trailing"s));
  EXPECT_FALSE(bcrypt_verify("\0abcdefgh"s, bcrypt_hash("", 4)));
}

TEST_F(users_database, AccountsAreCaseSensitiveAndListedIgnoringCase) {
  EXPECT_TRUE(database.add_user("bob", "pw1", 4));
  EXPECT_TRUE(database.add_user("Bob", "pw2", 4));
  EXPECT_TRUE(database.add_user("alice", "pw3", 4));
  EXPECT_FALSE(database.add_user("bob", "again", 4));
  EXPECT_FALSE(database.add_user("", "pw", 4));
  auto names = database.list_usernames();
  ASSERT_EQ(names.size(), 3u);
  // Byte order would put "Bob" first, as capitals sort before small letters. Only the first name
  // is checked, because "bob" and "Bob" are equal when case is ignored.
  EXPECT_EQ(names[0], "alice");

  auto hash = database.password_hash_of("Bob");
  ASSERT_TRUE(hash);
  // Checks the password given to "Bob", so a lookup that mixed up the two spellings would fail
  // here.
  EXPECT_TRUE(bcrypt_verify("pw2", *hash));
  EXPECT_FALSE(database.password_hash_of("BOB"));
  EXPECT_NE(database.find_user_id("bob"), database.find_user_id("Bob"));

  // Recording a login for an unknown name still counts as success, while deleting one reports that
  // nothing was deleted.
  EXPECT_TRUE(database.record_login("nobody"));
  EXPECT_FALSE(database.delete_user("nobody"));
  EXPECT_TRUE(database.delete_user("bob"));
  EXPECT_FALSE(database.find_user_id("bob"));
}

TEST_F(users_database, TokensExpireStrictlyAfterTheirTimeAndGoWithTheirUser) {
  ASSERT_TRUE(database.add_user("carol", "pw", 4));
  auto carol = *database.find_user_id("carol");
  // Reduces the result to the owner's id, or to nothing when no token matches, so that one
  // comparison covers both.
  auto user_of = [&](const std::string &device_id, const std::string &hash) {
    auto owner = database.find_token_user(device_id, hash);
    return owner ? std::optional(owner->user_id) : std::nullopt;
  };

  EXPECT_TRUE(database.store_pairing_token("device-a", carol, "HASH-A", "", "uuid-a"));
  EXPECT_EQ(user_of("device-a", "HASH-A"), carol);
  EXPECT_EQ(database.find_token_user("device-a", "HASH-A")->device_uuid, "uuid-a");
  // A token is found by device id and hash together; either one alone is not enough.
  EXPECT_FALSE(database.find_token_user("device-b", "HASH-A"));
  EXPECT_FALSE(database.find_token_user("device-a", "HASH-B"));

  // A second token for the same device replaces the first.
  EXPECT_TRUE(database.store_pairing_token("device-a", carol, "HASH-B", "2999-01-01 00:00:00", "uuid-a"));
  EXPECT_FALSE(database.find_token_user("device-a", "HASH-A"));
  EXPECT_EQ(user_of("device-a", "HASH-B"), carol);

  // Storing a token that has already run out succeeds; it is the lookup that leaves it out.
  EXPECT_TRUE(database.store_pairing_token("device-c", carol, "HASH-C", "2000-01-01 00:00:00", "uuid-c"));
  EXPECT_FALSE(database.find_token_user("device-c", "HASH-C"));
  // Expiring at this very second is expired already.
  execute("UPDATE pairing_tokens SET expires_at = CURRENT_TIMESTAMP WHERE device_id = 'device-c';");
  // A token counts only while its expiry is later than the current time. If the clock moves on a
  // second between the update and this lookup, the result is the same.
  EXPECT_FALSE(database.find_token_user("device-c", "HASH-C"));

  ASSERT_TRUE(database.add_user("dave", "pw", 4));
  // The same device id under another account makes a token of its own and does not replace
  // carol's. Both of dave's tokens also share a hash, so a hash need not be unique.
  EXPECT_TRUE(database.store_pairing_token("device-a", *database.find_user_id("dave"), "HASH-D", "", "uuid-d"));
  EXPECT_TRUE(database.store_pairing_token("device-d", *database.find_user_id("dave"), "HASH-D", "", "uuid-e"));
  // The listing includes device-c, whose token has expired, and leaves out dave's token for
  // device-a.
  auto devices = database.token_devices_of("carol");
  // Sorted here so that the checks do not depend on the order in which the database returns the
  // rows.
  std::sort(devices.begin(), devices.end(), [](const auto &a, const auto &b) { return a.device_id < b.device_id; });
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ((std::pair(devices[0].device_id, devices[0].device_uuid)), (std::pair(std::string("device-a"), std::optional<std::string>("uuid-a"))));
  EXPECT_EQ((std::pair(devices[1].device_id, devices[1].device_uuid)), (std::pair(std::string("device-c"), std::optional<std::string>("uuid-c"))));
  EXPECT_TRUE(database.token_devices_of("nobody").empty());

  EXPECT_TRUE(database.delete_user("carol"));
  EXPECT_TRUE(database.token_devices_of("carol").empty());
  EXPECT_EQ(user_of("device-a", "HASH-D"), database.find_user_id("dave")) << "another account's token stays";
  EXPECT_FALSE(database.find_token_user("device-a", "HASH-B"));
  EXPECT_FALSE(database.user_exists(carol));
  // Uses the id kept from before the deletion, which no longer belongs to an account.
  EXPECT_FALSE(database.store_pairing_token("device-z", carol, "HASH-Z", "", "uuid-z")) << "a deleted account gets no token";
  ASSERT_TRUE(database.add_user("carol", "pw", 4));
  // With ids never handed out twice, an id remembered from the deleted account cannot come to mean
  // the new one of the same name.
  EXPECT_NE(*database.find_user_id("carol"), carol) << "ids are never reused";
}

// Installs of one client send the same unique id: each device's token is its own.
TEST_F(users_database, DevicesSharingAUniqueIdKeepTokensOfTheirOwn) {
  ASSERT_TRUE(database.add_user("parent", "pw", 4));
  auto parent = *database.find_user_id("parent");
  EXPECT_TRUE(database.store_pairing_token("STOCK", parent, "HASH-1", "", "uuid-1"));
  // Same unique id and same account, but another device uuid, so this adds a token. In the test
  // above the uuid was the same too, and the token was replaced.
  EXPECT_TRUE(database.store_pairing_token("STOCK", parent, "HASH-2", "", "uuid-2"));
  EXPECT_EQ(database.find_token_user("STOCK", "HASH-1")->device_uuid, "uuid-1");
  EXPECT_EQ(database.find_token_user("STOCK", "HASH-2")->device_uuid, "uuid-2");
  EXPECT_EQ(database.token_devices_of("parent").size(), 2u);

  // Withdrawal goes by device uuid, so the other device with the same unique id keeps its token.
  EXPECT_TRUE(database.withdraw_device_tokens("uuid-1"));
  EXPECT_FALSE(database.find_token_user("STOCK", "HASH-1"));
  EXPECT_TRUE(database.find_token_user("STOCK", "HASH-2"));
}

// A tokens table as earlier versions made it: keyed on the unique id, no device.
TEST(UsersDatabaseFile, TokensOfAnEarlierVersionAreKeptNamingNoDevice) {
  test_support::temp_directory directory {"auth-db"};
  const auto path = (directory / "users.db").string();
  {
    sqlite3 *raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    // The old key is device id plus user id, which is why STOCK can appear once for each account.
    // The table is new, so 'old' gets id 1 and 'other' gets id 2, as the token rows assume.
    ASSERT_EQ(sqlite3_exec(raw,
                           "CREATE TABLE users (user_id INTEGER PRIMARY KEY AUTOINCREMENT, username TEXT UNIQUE NOT NULL,"
                           " password_hash TEXT NOT NULL, date_created DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,"
                           " last_login DATETIME);"
                           "CREATE TABLE pairing_tokens (device_id TEXT NOT NULL, user_id INTEGER NOT NULL,"
                           " token_hash TEXT NOT NULL, date_created DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,"
                           " expires_at DATETIME, PRIMARY KEY (device_id, user_id),"
                           " FOREIGN KEY (user_id) REFERENCES users(user_id) ON DELETE CASCADE);"
                           "INSERT INTO users (username, password_hash) VALUES ('old', 'x'), ('other', 'y');"
                           "INSERT INTO pairing_tokens (device_id, user_id, token_hash, date_created) VALUES"
                           " ('ALONE', 1, 'HASH-A', '2020-01-01 00:00:00'), ('STOCK', 1, 'HASH-S', '2020-01-01 00:00:00'),"
                           " ('STOCK', 2, 'HASH-O', '2020-01-01 00:00:00');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }
  using outcome = AuthDatabase::earlier_tokens_table::outcome;
  AuthDatabase database;
  ASSERT_TRUE(database.open(path));
  ASSERT_TRUE(database.ensure_schema());
  // The first ensure_schema converts the old table and reports how many tokens it carried over,
  // here all three.
  EXPECT_EQ(database.earlier_tokens().result, outcome::rebuilt);
  EXPECT_EQ(database.earlier_tokens().tokens, 3);
  ASSERT_TRUE(database.ensure_schema());
  EXPECT_EQ(database.earlier_tokens().result, outcome::none) << "a second look finds it rebuilt";
  const std::pair<const char *, const char *> earlier[] = {{"ALONE", "HASH-A"}, {"STOCK", "HASH-S"}, {"STOCK", "HASH-O"}};
  for (const auto &[device_id, hash] : earlier) {
    auto owner = database.find_token_user(device_id, hash);
    ASSERT_TRUE(owner) << hash;
    // The old table had no column for the device, so the kept tokens are found but name none.
    EXPECT_FALSE(owner->device_uuid) << hash;
  }

  // A new token of the account for that unique id names its device; the
  // earlier one stays, as which device it went to cannot be told.
  EXPECT_TRUE(database.store_pairing_token("STOCK", 1, "HASH-NEW", "", "uuid-new"));
  EXPECT_EQ(database.find_token_user("STOCK", "HASH-NEW")->device_uuid, "uuid-new");
  EXPECT_TRUE(database.find_token_user("STOCK", "HASH-S"));
  const auto devices = database.token_devices_of("old");
  // The account now has ALONE and STOCK from the old table, which name no device, and the new
  // STOCK token, which does: two of three.
  EXPECT_EQ(std::count_if(devices.begin(), devices.end(), [](const auto &token) { return !token.device_uuid; }), 2);
  EXPECT_EQ(devices.size(), 3u);

  EXPECT_TRUE(database.delete_user("old"));
  EXPECT_FALSE(database.find_token_user("ALONE", "HASH-A")) << "tokens still go with their account";
}

TEST_F(users_database, ADeletionUncommittedIsUndone) {
  ASSERT_TRUE(database.add_user("kept", "pw", 4));
  ASSERT_TRUE(database.add_user("gone", "pw", 4));
  {
    // Ends with this block without a commit, and its destructor then rolls the deletion back.
    AuthDatabase::write_transaction deletion(database);
    ASSERT_TRUE(deletion.begun());
    // Succeeds inside the transaction even though the deletion does not last.
    EXPECT_TRUE(database.delete_user("kept"));
  }
  EXPECT_TRUE(database.find_user_id("kept"));
  // Can begin only because the first transaction has ended. This one is committed, so its deletion
  // stays.
  AuthDatabase::write_transaction deletion(database);
  EXPECT_TRUE(database.delete_user("gone"));
  EXPECT_TRUE(deletion.commit());
  EXPECT_FALSE(database.find_user_id("gone"));
}

TEST_F(users_database, HostileNamesAreOnlyData) {
  // Pasted into the text of a statement, the quote would end the string and the rest would drop
  // the table. The name must come back as one ordinary account instead.
  const std::string name = "x'; DROP TABLE users; --";
  EXPECT_TRUE(database.add_user(name, "pw", 4));
  EXPECT_TRUE(database.find_user_id(name));
  EXPECT_EQ(database.list_usernames().size(), 1u);
}

TEST(AuthDatabase, EveryOperationFailsWithoutAConnection) {
  test_support::temp_directory directory {"auth-db"};
  AuthDatabase never_opened;
  AuthDatabase failed;
  // The parent directory does not exist, and opening the database does not create it.
  EXPECT_FALSE(failed.open((directory / "missing" / "users.db").string()));
  // An object that was never opened and one whose open failed must behave alike: each call reports
  // failure or returns an empty list.
  for (auto *database : {&never_opened, &failed}) {
    EXPECT_FALSE(database->ensure_schema());
    EXPECT_FALSE(database->add_user("a", "b", 4));
    EXPECT_FALSE(database->delete_user("a"));
    EXPECT_TRUE(database->list_usernames().empty());
    EXPECT_FALSE(database->find_user_id("a"));
    EXPECT_FALSE(database->password_hash_of("a"));
    EXPECT_FALSE(database->record_login("a"));
    EXPECT_FALSE(database->store_pairing_token("d", 1, "h", "", "u"));
    EXPECT_FALSE(database->withdraw_device_tokens("u"));
    EXPECT_FALSE(database->find_token_user("d", "h"));
    EXPECT_TRUE(database->token_devices_of("a").empty());
    EXPECT_FALSE(AuthDatabase::write_transaction(*database).begun());
  }

  // Moving hands the connection over and leaves the source empty.
  AuthDatabase opened;
  ASSERT_TRUE(opened.open((directory / "users.db").string()));
  AuthDatabase moved = std::move(opened);
  EXPECT_TRUE(moved.ensure_schema());
  // Reads the moved-from object on purpose: it must act like one that was never opened.
  EXPECT_FALSE(opened.ensure_schema());
}

// What the log and the replies add to "Auth DB error": SQLite's own reason.
TEST(UsersDatabaseFile, AFileThatIsNoDatabaseSaysWhy) {
  test_support::temp_directory directory {"auth-db"};
  const auto text_file = (directory / "notes.txt").string();
  // The temporary stream is destroyed at the end of this statement, which writes out and closes
  // the file before SQLite opens it. The file needs content, because SQLite takes an empty file
  // for a new database.
  std::ofstream {text_file} << std::string(4096, 'x');
  AuthDatabase text;
  // Opening succeeds because SQLite does not read the file until a statement needs it, so the
  // error appears in ensure_schema.
  ASSERT_TRUE(text.open(text_file));
  EXPECT_FALSE(text.ensure_schema());
  EXPECT_EQ(text.failure(), "file is not a database");

  AuthDatabase folder;
  // Here the open itself fails, and the reason must still be available afterwards.
  EXPECT_FALSE(folder.open(directory.path().string()));
  EXPECT_EQ(folder.failure(), "unable to open database file");
}

TEST(UsersDatabaseFile, OnlyItsOwnerMayReadIt) {
  struct mode_case {
    const char *name;
    bool exists_before;
    // Applied only when the file exists beforehand.
    mode_t mode_before;
  };
  const mode_case cases[] = {
    {"made by the open", false, 0},
    {"made earlier, readable by everyone", true, 0644},
    {"made earlier, writable by the group", true, 0660},
  };
  // The widest mask, so nothing but the code decides the mode.
  const mode_t saved_mask = ::umask(0);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    test_support::temp_directory directory {"auth-db-mode"};
    const auto path = (directory / "users.db").string();
    if (c.exists_before) {
      // Builds a complete database first and then widens its mode, so the open below meets a
      // working file that others may read or write.
      AuthDatabase earlier;
      ASSERT_TRUE(earlier.open(path) && earlier.ensure_schema());
      ASSERT_EQ(::chmod(path.c_str(), c.mode_before), 0);
    }
    AuthDatabase database;
    ASSERT_TRUE(database.open(path));
    ASSERT_TRUE(database.ensure_schema());
    ASSERT_TRUE(database.add_user("dana", "secret", 4));
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for group or others. This holds for a new file and for one whose mode was wider.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_TRUE(database.password_hash_of("dana"));
  }
  ::umask(saved_mask);
}
