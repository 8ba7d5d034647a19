// Clipboard envelopes and sessions: which request envelopes open for a
// session, the text rule, and what session construction refuses.
#include "clipboard_test_envelopes.h"

#include "transfer/clipboard_envelope.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace {

  using clipboard_test::seal_request;

  // XOR with 1 << bit changes exactly one bit, so bit 3 toggles 0x08. The envelope is taken by
  // value, which leaves the caller's string alone; the byte index is not checked and must lie
  // inside it.
  std::string flipped(std::string envelope, std::size_t byte, int bit = 0) {
    envelope[byte] = static_cast<char>(envelope[byte] ^ (1 << bit));
    return envelope;
  }

}  // namespace

// Offsets here follow the layout: magic in bytes 0 to 3, id in 4 to 19, nonce in 20 to 31, tag in
// 32 to 47, then the ciphertext. The plaintext starts with an 8-byte sequence, so empty text makes
// 48 + 8 = 56 bytes and 1 MiB makes 56 + 1,048,576 = 1,048,632.
TEST(ClipboardEnvelopes, OpeningChecksSizeMagicIdAndTag) {
  clipboard::session mine(clipboard_test::secret, clipboard_test::session_id('a'));
  // Same secret, another id: the keys differ, so nothing crosses over.
  clipboard::session sibling(clipboard_test::secret, clipboard_test::session_id('b'));
  const std::string mebibyte(clipboard::max_text_size, 'x');

  struct case_t {
    const char *name;
    // Built only when the loop calls it, so an exception while sealing belongs to the traced row.
    // The lambdas capture the sessions by reference, and those outlive the table.
    std::function<std::string()> envelope;
    bool opens;
  };
  // The flipped bytes fall in different fields: 40 in the tag, 50 in the ciphertext, 25 in the
  // nonce, 4 in the id. The sibling's envelope under our id carries a matching id, so the refusal
  // has to come from decryption with the wrong key.
  const case_t cases[] = {
    {"empty text, 56 bytes", [&] { return seal_request(mine, 1, ""); }, true},
    {"55 bytes", [&] { return seal_request(mine, 1, "").substr(0, 55); }, false},
    {"1 MiB of text, 1,048,632 bytes", [&] { return seal_request(mine, 1, mebibyte); }, true},
    {"1,048,633 bytes", [&] { return seal_request(mine, 1, mebibyte) + "x"; }, false},
    {"sealed as a receipt", [&] { return clipboard::seal_receipt(mine, clipboard::envelope_kind::receipt, clipboard_test::request_plaintext(1, "hi")); }, false},
    {"QCA1 magic on a request", [&] { return "QCA1" + seal_request(mine, 1, "hi").substr(4); }, false},
    {"another session's id", [&] { return seal_request(sibling, 1, "hi"); }, false},
    {"sibling's envelope under our id", [&] { auto e = seal_request(sibling, 1, "hi"); return e.replace(4, 16, mine.id()); }, false},
    {"tag bit flipped", [&] { return flipped(seal_request(mine, 1, "hi"), 40, 3); }, false},
    {"ciphertext bit flipped", [&] { return flipped(seal_request(mine, 1, "hi"), 50); }, false},
    {"nonce bit flipped", [&] { return flipped(seal_request(mine, 1, "hi"), 25, 7); }, false},
    {"id bit flipped", [&] { return flipped(seal_request(mine, 1, "hi"), 4); }, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = clipboard::open_request(mine, c.envelope());
    EXPECT_EQ(opened.has_value(), c.opens);
  }

  // All eight bytes of this sequence differ, so a swapped or dropped byte shows up; a small value
  // such as 1 would leave seven equal zero bytes.
  auto opened = clipboard::open_request(mine, seal_request(mine, 0x0102030405060708, "caf\xC3\xA9\t!"));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->view(), clipboard_test::request_plaintext(0x0102030405060708, "caf\xC3\xA9\t!"));
  EXPECT_EQ(clipboard::read_sequence(opened->view()), 0x0102030405060708u);
  // Every envelope has a fresh nonce.
  EXPECT_NE(seal_request(mine, 1, "hi").substr(20, 12), seal_request(mine, 1, "hi").substr(20, 12));
}

TEST(ClipboardEnvelopes, SealingRefusesPlaintextsAboveTheLimit) {
  clipboard::session mine(clipboard_test::secret, clipboard_test::session_id('a'));
  // Sealing looks at the size and not the content: a run of 'x' with no real sequence in front
  // still seals. Exactly at the limit, the 48 bytes before the ciphertext bring the result to the
  // largest envelope.
  EXPECT_EQ(clipboard::seal_receipt(mine, clipboard::envelope_kind::request, std::string(clipboard::max_plaintext_size, 'x')).size(),
            clipboard::max_envelope_size);
  try {
    clipboard::seal_receipt(mine, clipboard::envelope_kind::receipt, std::string(clipboard::max_plaintext_size + 1, 'x'));
    FAIL() << "sealed";
  }
  catch (const std::runtime_error &e) {
    EXPECT_STREQ(e.what(), "Clipboard payload too large");
  }
}

TEST(ClipboardEnvelopes, TextRule) {
  struct case_t {
    const char *name;
    std::string text;
    bool valid;
  };
  // The pairs sit on either side of a boundary: ED 9F BF is U+D7FF and ED A0 80 would be U+D800;
  // F4 8F BF BF is U+10FFFF and F4 90 80 80 would be U+110000. The NUL row passes its length of 3,
  // since a plain literal would end at the NUL and test only "a".
  const case_t cases[] = {
    {"empty", "", true},
    {"ASCII with tab and newline", "a\tb\nc", true},
    {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
    {"largest code point U+10FFFF", "\xF4\x8F\xBF\xBF", true},
    {"last before the surrogates", "\xED\x9F\xBF", true},
    {"1 MiB", std::string(clipboard::max_text_size, 'a'), true},
    {"1 MiB and one byte", std::string(clipboard::max_text_size + 1, 'a'), false},
    {"NUL", std::string("a\0b", 3), false},
    {"over-long NUL C0 80", "\xC0\x80", false},
    {"over-long C1 BF", "\xC1\xBF", false},
    {"over-long three bytes E0 80 80", "\xE0\x80\x80", false},
    {"over-long four bytes F0 80 80 80", "\xF0\x80\x80\x80", false},
    {"surrogate ED A0 80", "\xED\xA0\x80", false},
    {"above U+10FFFF F4 90 80 80", "\xF4\x90\x80\x80", false},
    {"lead F5", "\xF5\x80\x80\x80", false},
    {"lone continuation", "\x80", false},
    {"truncated at the end", "ab\xE2\x82", false},
    {"continuation missing mid-text", "\xE2\x82z", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clipboard::valid_text(c.text), c.valid);
  }
}

TEST(ClipboardSessions, ConstructionRefusesWrongSizes) {
  struct case_t {
    std::string secret;
    std::string id;
    const char *message;
  };
  // Each row breaks one argument and keeps the other valid, so the message tells which check
  // refused. A longer secret is no better than a short one: 32 bytes fail like 15.
  const case_t cases[] = {
    {clipboard_test::secret, std::string(15, 'a'), "Invalid clipboard session ID"},
    {clipboard_test::secret, std::string(17, 'a'), "Invalid clipboard session ID"},
    {std::string(15, 's'), clipboard_test::session_id('a'), "Clipboard key derivation failed"},
    {std::string(32, 's'), clipboard_test::session_id('a'), "Clipboard key derivation failed"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.message);
    // A try block is used because the message matters as well as the type. ADD_FAILURE does not
    // return, so the remaining rows still run.
    try {
      clipboard::session made(c.secret, c.id);
      ADD_FAILURE() << "made";
    }
    catch (const std::runtime_error &e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(ClipboardSessions, KeysDifferByIdAndDirection) {
  clipboard::session a(clipboard_test::secret, clipboard_test::session_id('a'));
  clipboard::session b(clipboard_test::secret, clipboard_test::session_id('b'));
  clipboard::session again(clipboard_test::secret, clipboard_test::session_id('a'));
  // Copies the key bytes into a string; comparing the returned pointers would compare addresses,
  // which differ even for equal keys.
  auto key = [](const unsigned char *k) { return std::string(reinterpret_cast<const char *>(k), clipboard::key_size); };
  EXPECT_NE(key(a.request_key()), key(b.request_key()));
  EXPECT_NE(key(a.request_key()), key(a.response_key()));
  EXPECT_EQ(key(a.request_key()), key(again.request_key()));

  // Opened becomes active once; closed is final.
  EXPECT_TRUE(a.activate());
  // The result reports the transition and not the state: the session is still active here, yet a
  // second call returns false.
  EXPECT_FALSE(a.activate());
  a.close();
  EXPECT_FALSE(a.activate());
  EXPECT_EQ(a.current_state(), clipboard::session_state::closed);
}
