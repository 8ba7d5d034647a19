// What a request envelope earns through the service: the size bounds, the
// opening checks, the replay guard and the text rule, each answered with the
// HTTP status and the receipt the client opens.
#include "clipboard_service_fixture.h"

#include <functional>
#include <optional>

namespace {

  using namespace clipboard_test;

  // Sent ahead of the envelope under test to move the session's last used sequence.
  struct earlier_request {
    std::uint64_t sequence;
    std::string text;
  };

  // Toggles 0x10 in one byte. Byte 33 lies in the tag; an envelope of "hi" has 48 + 8 + 2 = 58
  // bytes, so byte 57 is the last of its ciphertext.
  std::string flipped(std::string envelope, std::size_t byte) {
    envelope[byte] = static_cast<char>(envelope[byte] ^ 0x10);
    return envelope;
  }

}  // namespace

// Answers come in two forms. An envelope that fails the size, magic, id or decryption checks gets
// 400 or 403 with an empty body; one that opens gets 200 and a receipt echoing its sequence, even
// when the request itself is refused as stale or invalid.
TEST(ClipboardRequests, SizeOpeningSequenceAndTextRules) {
  const std::string mebibyte(clipboard::max_text_size, 'm');
  const std::string multi_byte = "na\xC3\xAFve\tcaf\xC3\xA9\t\xE2\x86\x92 \xF0\x9F\x98\x80\n";
  const auto ready = static_cast<int>(clipboard::receipt_status::ready);
  const auto stale = static_cast<int>(clipboard::receipt_status::stale);
  const auto invalid = static_cast<int>(clipboard::receipt_status::invalid);
  // A receipt's status is read from one unsigned byte, so -1 cannot collide with a real one.
  constexpr int no_receipt = -1;

  using envelope_maker = std::function<std::string(const clipboard::session &mine, const clipboard::session &sibling)>;
  auto request = [](std::uint64_t sequence, std::string text) -> envelope_maker {
    // Captures by copy: the sequence and text are parameters of the outer lambda and are gone by
    // the time the loop calls the maker.
    return [=](const clipboard::session &mine, const clipboard::session &) { return seal_request(mine, sequence, text); };
  };
  struct case_t {
    const char *name;
    std::vector<earlier_request> before;
    envelope_maker envelope;
    int http;
    int status;
    std::uint64_t echoed;
    // An empty string and nullopt mean different things: the empty text must be offered once,
    // while a refused request must not be offered at all.
    std::optional<std::string> offered;  // what reached the back-end
  };
  // A sequence must be greater than the last one used, which starts at 0; that is why 0 is stale
  // on a fresh session and 5 is stale after 7 while 8 is not. The sequence is spent before the
  // text is judged, so a refused text at 4 makes a valid text at 4 stale.
  const case_t cases[] = {
    {"56 bytes: the empty text", {}, request(1, ""), 200, ready, 1, ""},
    {"55 bytes", {}, [](auto &mine, auto &) { return seal_request(mine, 1, "").substr(0, 55); }, 400, no_receipt, 0, std::nullopt},
    {"1,048,632 bytes: 1 MiB of text", {}, request(1, mebibyte), 200, ready, 1, mebibyte},
    {"1,048,633 bytes", {}, [&](auto &mine, auto &) { return seal_request(mine, 1, mebibyte) + "m"; }, 400, no_receipt, 0, std::nullopt},
    {"multi-byte text with tabs", {}, request(9, multi_byte), 200, ready, 9, multi_byte},
    {"sequence 0", {}, request(0, "zero"), 200, stale, 0, std::nullopt},
    {"the same sequence again", {{3, "once"}}, request(3, "twice"), 200, stale, 3, std::nullopt},
    {"5 after 7", {{7, "seven"}}, request(5, "five"), 200, stale, 5, std::nullopt},
    {"8 after 7", {{7, "seven"}}, request(8, "eight"), 200, ready, 8, "eight"},
    {"a refused text used up its sequence", {{4, "\xC0\x80"}}, request(4, "valid"), 200, stale, 4, std::nullopt},
    {"the next sequence after a refused text", {{4, "\xC0\x80"}}, request(5, "valid"), 200, ready, 5, "valid"},
    {"NUL", {}, request(2, std::string("a\0b", 3)), 200, invalid, 2, std::nullopt},
    {"over-long C0 80", {}, request(2, "\xC0\x80"), 200, invalid, 2, std::nullopt},
    {"surrogate ED A0 80", {}, request(2, "\xED\xA0\x80"), 200, invalid, 2, std::nullopt},
    {"above U+10FFFF", {}, request(2, "\xF4\x90\x80\x80"), 200, invalid, 2, std::nullopt},
    {"an id no session has", {}, [](auto &, auto &) {
       // Built directly and never opened through the service, so the envelope is well formed but
       // its id is in no table.
       clipboard::session stranger(secret, session_id('z'));
       return seal_request(stranger, 1, "hi");
     }, 403, no_receipt, 0, std::nullopt},
    {"sealed by a session of the same secret", {}, [](auto &mine, auto &sibling) {
       // The id leads the service to the first session, whose key then fails to open what the
       // sibling sealed.
       return seal_request(sibling, 1, "hi").replace(4, 16, mine.id());
     }, 403, no_receipt, 0, std::nullopt},
    {"QCA1 magic", {}, [](auto &mine, auto &) { return "QCA1" + seal_request(mine, 1, "hi").substr(4); }, 400, no_receipt, 0, std::nullopt},
    {"one tag bit flipped", {}, [](auto &mine, auto &) { return flipped(seal_request(mine, 1, "hi"), 33); }, 403, no_receipt, 0, std::nullopt},
    {"one ciphertext bit flipped", {}, [](auto &mine, auto &) { return flipped(seal_request(mine, 1, "hi"), 57); }, 403, no_receipt, 0, std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // A new service for each row keeps sequences and recorded texts from leaking into the next.
    service_fixture fixture;
    auto mine = fixture.open_active('a');
    auto sibling = fixture.open_active('b');
    for (const auto &earlier : c.before) {
      // Only the HTTP status is compared, because a refused text such as C0 80 also answers 200.
      EXPECT_EQ(fixture.submit(seal_request(*mine, earlier.sequence, earlier.text)).first, 200);
    }
    // Each earlier submit has waited for its reply, so no offer is under way here. Without the
    // clearing, "seven" would still be listed in the "8 after 7" row and the count below would be
    // 2.
    fixture.log->texts.clear();

    auto [http, body] = fixture.submit(c.envelope(*mine, *sibling));
    EXPECT_EQ(http, c.http);
    if (c.status == no_receipt) {
      EXPECT_TRUE(body.empty());
    }
    else {
      auto receipt = open_receipt(*mine, body);
      ASSERT_TRUE(receipt) << "no receipt of 58 bytes that opens, got " << body.size() << " bytes";
      EXPECT_EQ(receipt->sequence, c.echoed);
      EXPECT_EQ(receipt->status, c.status);
      // The steered back-end answers Ctrl+Shift+V; refusals always name Ctrl+V.
      EXPECT_EQ(receipt->gesture, c.status == ready ? 2 : 1);
    }
    std::lock_guard lock(fixture.log->mutex);
    if (c.offered) {
      ASSERT_EQ(fixture.log->texts.size(), 1u);
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing two texts of up to 1 MiB.
      EXPECT_TRUE(fixture.log->texts[0] == *c.offered);
    }
    else {
      EXPECT_TRUE(fixture.log->texts.empty());
    }
  }
}
