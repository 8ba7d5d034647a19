// The "files" records the relay passes on to the transfer service, and the
// owner key it files an account's transfers under.
#include "browser/transfer_relay.h"

#include <gtest/gtest.h>

#include <string>

namespace {

  using nlohmann::json;

  const std::string id(32, 'a');

  json record(const std::string &action, json changes = json::object()) {
    json value {{"op", "files"}, {"token", "t"}, {"action", action}, {"id", id}, {"offset", 0}};
    for (const auto &[name, member] : changes.items()) {
      if (member.is_null()) {
        value.erase(name);
      }
      else {
        value[name] = member;
      }
    }
    return value;
  }

  bool accepted(const json &value) {
    try {
      browser::parse_transfer_request(value);
      return true;
    }
    catch (const std::exception &) {
      return false;
    }
  }

  // Compact JSON of exactly `size` bytes: {"name":"xxx..."}.
  json metadata_of_size(std::size_t size) {
    return {{"name", std::string(size - 11, 'x')}};
  }

}  // namespace

TEST(TransferRequest, RecordChecks) {
  const struct {
    json value;
    bool accepted;
  } cases[] = {
    {record("capabilities", {{"id", nullptr}}), true},
    {record("status", {{"offset", nullptr}}), false},
    {record("status", {{"offset", -1}}), false},
    {record("status", {{"offset", 1.5}}), false},
    {record("status", {{"offset", "0"}}), false},
    {record("status", {{"offset", 9'007'199'254'740'992ULL}}), false},
    {record("status", {{"offset", 9'007'199'254'740'991ULL}}), true},
    {record("status", {{"id", std::string(31, 'a')}}), false},
    {record("status", {{"id", std::string(32, 'A')}}), false},
    {record("release"), true},
    {record("read", {{"id", nullptr}}), false},
    {record("chunk", {{"data", std::string(2'097'152, 'f')}}), true},
    {record("chunk", {{"data", std::string(2'097'154, 'f')}}), false},
    {record("chunk", {{"data", "abc"}}), false},
    {record("chunk", {{"data", "AB"}}), false},
    {record("chunk", {{"data", ""}}), false},
    {record("create", {{"payload", metadata_of_size(4096)}}), true},
    {record("create", {{"payload", metadata_of_size(4097)}}), false},
    {record("create", {{"payload", {{"name", "a"}, {"mode", 1}}}}), false},
    {record("create", {{"payload", "name"}}), false},
    {record("download", {{"payload", {{"request_id", "r"}, {"path", "p"}, {"version", 1}, {"session_id", "s"}}}}), true},
    {record("download", {{"payload", {{"name", "a"}}}}), false},
    {record("browse", {{"payload", {{"path", std::string(1024, 'p')}}}}), true},
    {record("browse", {{"payload", {{"path", std::string(1025, 'p')}}}}), false},
    {record("browse", {{"payload", json::object()}}), false},
    {record("manifest"), false},
    {record("plan"), false},
    {record("lookup"), false},
    {record("status", {{"action", nullptr}}), false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(accepted(c.value), c.accepted) << c.value.dump().substr(0, 200);
  }
}

TEST(TransferRequest, FieldsAsTheServiceGetsThem) {
  auto chunk = browser::parse_transfer_request(record("chunk", {{"data", "00ff10"}, {"offset", 7}}));
  EXPECT_EQ(chunk.body, std::string("\x00\xff\x10", 3));
  EXPECT_EQ(chunk.offset, 7U);
  EXPECT_EQ(chunk.id, id);
  EXPECT_FALSE(chunk.download);

  auto read = browser::parse_transfer_request(record("read"));
  EXPECT_EQ(read.body, "262144");
  EXPECT_TRUE(read.download);

  auto browse = browser::parse_transfer_request(record("browse", {{"payload", {{"path", "Games/saves"}}}, {"id", nullptr}}));
  EXPECT_EQ(browse.id, "Games/saves");
  EXPECT_TRUE(browse.download);

  auto create = browser::parse_transfer_request(record("create", {{"payload", {{"sha256", "x"}, {"name", "a.txt"}, {"bytes", 3}}}}));
  EXPECT_EQ(create.body, R"({"bytes":3,"name":"a.txt","sha256":"x"})");
}

TEST(TransferRequest, OwnerKeyFollowsAccountAndPassword) {
  const browser::login alice {"alice", "$2b$04$hash-one", {}};
  const auto key = browser::transfer_owner_key(alice);
  ASSERT_EQ(key.size(), 72U);
  EXPECT_EQ(key.substr(0, 8), "browser:");
  EXPECT_EQ(key.find_first_not_of("0123456789ABCDEF", 8), std::string::npos);
  EXPECT_EQ(browser::transfer_owner_key(alice), key);
  // A re-created account has a new hash, and with it a new owner.
  EXPECT_NE(browser::transfer_owner_key({"alice", "$2b$04$hash-two", {}}), key);
  EXPECT_NE(browser::transfer_owner_key({"bob", "$2b$04$hash-one", {}}), key);
  // Fixed for good: transfers already stored carry this key.
  EXPECT_EQ(key, "browser:A1EE2EA7665E6C70573DFA1DD941E56EDA438A00CEF3406443C408106A610D77");
}
