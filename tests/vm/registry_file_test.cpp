// The registry file's text, written and read without libvirt.

#include "vm/registry_file.h"

#include <gtest/gtest.h>

namespace {

  TEST(RegistryFile, WrittenInIdTextOrderWithoutFinalNewline) {
    EXPECT_EQ(vm::registry_document({}, 0), "{\n  \"map\": {},\n  \"next_id\": 0\n}");
    EXPECT_EQ(vm::registry_document({{2, "two"}, {10, "ten \"q\" é"}, {0, "zero"}}, 11),
              "{\n  \"map\": {\n    \"0\": \"zero\",\n    \"10\": \"ten \\\"q\\\" é\",\n    \"2\": \"two\"\n  },\n"
              "  \"next_id\": 11\n}");
    // A name that is not UTF-8 does not stop the save.
    EXPECT_NO_THROW(vm::registry_document({{0, "bad \xff name"}}, 1));
  }

  TEST(RegistryFile, ReadsAnyLayoutAndRaisesTheNextId) {
    struct case_t {
      const char *text;
      vm::domain_map domains;
      std::int32_t next_id;
    } cases[] = {
      {R"({"map": {"7": "seven", "12": 5}, "next_id": 3})", {{7, "seven"}}, 8},
      {R"({"next_id": 4})", {}, 4},
      {R"({"map": {}})", {}, 0},
      {R"({"map": {" +3": "three", "4x": "four"}, "next_id": 2.9})", {{3, "three"}, {4, "four"}}, 5},
      {R"({"map": {"-2": "minus"}, "next_id": true})", {{-2, "minus"}}, 1},
      {R"({"map": ["zero", null, "two"]})", {{0, "zero"}, {2, "two"}}, 3},
      {R"({"map": null, "next_id": 6})", {}, 6},
    };
    for (const auto &c : cases) {
      vm::domain_map domains;
      std::int32_t next_id = 99;
      EXPECT_FALSE(vm::read_registry_document(c.text, domains, next_id)) << c.text;
      EXPECT_EQ(domains, c.domains) << c.text;
      EXPECT_EQ(next_id, c.next_id) << c.text;
    }
  }

  TEST(RegistryFile, FailuresKeepWhatWasReadBefore) {
    struct case_t {
      const char *text;
      vm::domain_map domains;
      std::int32_t next_id;
    } cases[] = {
      {"not json", {}, 99},
      {"[1, 2]", {}, 99},
      {R"({"next_id": "3"})", {}, 99},
      {R"({"next_id": -1})", {}, 99},
      {R"({"next_id": 2147483648})", {}, 99},
      {R"({"map": {"1": "one", "5": "five", "x": "bad"}, "next_id": 0})", {{1, "one"}, {5, "five"}}, 6},
      {R"({"map": {"2147483647": "last"}, "next_id": 0})", {}, 0},
      {R"({"map": {"99999999999": "huge"}})", {}, 0},
      {R"({"map": 5, "next_id": 1})", {}, 1},
      {R"({"map": "text"})", {}, 0},
    };
    for (const auto &c : cases) {
      vm::domain_map domains;
      std::int32_t next_id = 99;
      EXPECT_TRUE(vm::read_registry_document(c.text, domains, next_id)) << c.text;
      EXPECT_EQ(domains, c.domains) << c.text;
      EXPECT_EQ(next_id, c.next_id) << c.text;
    }
  }

  TEST(RegistryFile, EntriesAlreadyInMemoryWin) {
    vm::domain_map domains {{1, "mine"}};
    std::int32_t next_id = 0;
    EXPECT_FALSE(vm::read_registry_document(R"({"map": {"1": "theirs", "0": "zero"}, "next_id": 1})", domains, next_id));
    EXPECT_EQ(domains, (vm::domain_map {{0, "zero"}, {1, "mine"}}));
    EXPECT_EQ(next_id, 2);
  }

}  // namespace
