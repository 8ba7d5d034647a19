// Which names and paths a transfer client may use, and the numbered names
// that keep both files.
#include "transfer/transfer_names.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace file_transfer;

TEST(PortableNames, AcceptsWhatEveryDesktopFileSystemHolds) {
  // Names may have up to 240 bytes and must be valid UTF-8. Device names count in any letter case
  // and up to the first dot, so "nul.tar.gz" is refused, while "COM0" and "COM10" pass. Some
  // literals are split because a hex escape takes in every hex digit after it: the "c" of
  // "continuation" would otherwise join "\x80".
  const std::pair<std::string, bool> cases[] = {
    {std::string(240, 'a'), true},
    {std::string(241, 'a'), false},
    {"", false},
    {".", false},
    {"..", false},
    {"ends-in-dot.", false},
    {"ends-in-space ", false},
    {"CON", false},
    {"con.txt", false},
    {"nul.tar.gz", false},
    {"COM1", false},
    {"lpt9.log", false},
    {"Lpt3.tar.gz", false},
    {"COM0", true},
    {"COM10", true},
    {"con1", true},
    {"console", true},
    {"CONX.txt", true},
    {".profile", true},
    {"a<b", false},
    {"a:b", false},
    {"a\"b", false},
    {"a/b", false},
    {"a\\b", false},
    {"a|b", false},
    {"a?b", false},
    {"a*b", false},
    {"tab\there", false},
    {std::string("del\x7f"), false},
    {"caf\xc3\xa9" ".txt", true},
    {"\xf0\x9f\x8e\xae game", true},
    {"lone\x80" "continuation", false},
    {"overlong\xc0\xaf", false},
    {"surrogate\xed\xa0\x80", false},
    {"beyond\xf4\x90\x80\x80", false},
    {"cut\xe2\x82", false},
  };
  for (const auto &[name, portable] : cases) {
    // Prints the name with a failure, since all cases share the same expectation line.
    SCOPED_TRACE(name);
    EXPECT_EQ(is_portable_filename(name), portable);
  }
}

TEST(PortableNames, IdentifierAlphabets) {
  EXPECT_TRUE(is_hex32(std::string(32, 'f')));
  EXPECT_FALSE(is_hex32(std::string(31, 'f')));
  // The length of 32 is right, so the capital letter alone causes the refusal: hex ids are lower
  // case only.
  EXPECT_FALSE(is_hex32(std::string(31, 'f') + "F"));
  EXPECT_TRUE(is_hex64(std::string(64, '0')));
  EXPECT_TRUE(is_request_id("Upload-2024-aZ9"));
  EXPECT_TRUE(is_request_id(std::string(64, 'x')));
  EXPECT_FALSE(is_request_id(std::string(65, 'x')));
  EXPECT_FALSE(is_request_id(""));
  EXPECT_FALSE(is_request_id("with_underscore"));
}

TEST(RelativePaths, ComponentsAndRefusals) {
  EXPECT_EQ(parse_relative_path("a/b"), (std::vector<std::string> {"a", "b"}));
  EXPECT_EQ(parse_relative_path("Photos/Trip.JPG"), (std::vector<std::string> {"Photos", "Trip.JPG"}));

  std::string thirty_two, thirty_three;
  // Builds "d/d/.../d" with 32 components, the most a path may have; one more is refused below
  // although the text is far from the length limit.
  for (int i = 0; i < 32; ++i) {
    thirty_two += (i ? "/" : "") + std::string("d");
  }
  thirty_three = thirty_two + "/d";
  EXPECT_EQ(parse_relative_path(thirty_two).size(), 32u);

  // Four names of 240, four slashes and a last name of 60 make 960 + 4 + 60 = 1024. No single name
  // is over its own limit, so one more character tests only the total length.
  std::string exactly_1024 = std::string(240, 'a') + "/" + std::string(240, 'b') + "/" + std::string(240, 'c') + "/" +
                             std::string(240, 'd') + "/" + std::string(60, 'e');
  ASSERT_EQ(exactly_1024.size(), 1024u);
  EXPECT_EQ(parse_relative_path(exactly_1024).size(), 5u);

  // An empty or overlong path gets a message of its own; faults in the components share the other
  // one. The private names are refused at any depth and in any letter case, and the "dir-pin" name
  // whatever follows it.
  const std::pair<std::string, const char *> refused[] = {
    {"", "Invalid relative path"},
    {exactly_1024 + "e", "Invalid relative path"},
    {"a//b", "Unsafe or unsupported relative path"},
    {"/a", "Unsafe or unsupported relative path"},
    {"a/", "Unsafe or unsupported relative path"},
    {"a/./b", "Unsafe or unsupported relative path"},
    {"a/../b", "Unsafe or unsupported relative path"},
    {thirty_three, "Unsafe or unsupported relative path"},
    {".Quillmere-Transfer-State/x", "Unsafe or unsupported relative path"},
    {"x/.QUILLMERE-DOWNLOAD-STATE", "Unsafe or unsupported relative path"},
    {"x/.quillmere-folder-id", "Unsafe or unsupported relative path"},
    {"x/.quillmere-dir-pin-anything", "Unsafe or unsupported relative path"},
  };
  for (const auto &[path, message] : refused) {
    SCOPED_TRACE(path);
    try {
      parse_relative_path(path);
      // Reached only when the path was accepted. Without this line, a missing exception would let
      // the case pass unnoticed.
      ADD_FAILURE() << "accepted";
    }
    catch (const std::runtime_error &error) {
      EXPECT_STREQ(error.what(), message);
    }
  }
}

TEST(NumberedNames, TheNumberGoesBeforeTheLastExtension) {
  // Only the last extension counts, so "tar" stays with the stem. A name without a dot gets the
  // number at its end, and so does ".profile", whose leading dot does not start an extension.
  EXPECT_EQ(numbered_file_name("report.tar.gz", 2), "report.tar (2).gz");
  EXPECT_EQ(numbered_file_name("notes", 1), "notes (1)");
  EXPECT_EQ(numbered_file_name(".profile", 1), ".profile (1)");
  EXPECT_EQ(numbered_file_name("a.txt", 9999), "a (9999).txt");
}
