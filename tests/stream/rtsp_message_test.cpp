#include "stream/rtsp_message.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

  // A parsed message, or the parse result when parsing failed.
  struct parsed_t {
    int result;
    rtsp_stream::msg_t msg;
  };

  parsed_t parse(const std::string &text) {
    rtsp_stream::msg_t msg {rtsp_stream::alloc_msg()};
    const int result = rtsp_msg_parse(msg.get(), text.data(), text.size());
    return {result, std::move(msg)};
  }

  int option_count(const _RTSP_MESSAGE &msg) {
    int count = 0;
    for (auto *item = msg.options; item; item = item->next) {
      ++count;
    }
    return count;
  }

  TEST(RtspParse, RequestWithOneHeader) {
    auto parsed = parse("DESCRIBE streamid=video RTSP/1.0\r\nCSeq: 3\r\n\r\n");
    ASSERT_EQ(parsed.result, RTSP_PARSE_OK);
    const auto &msg = *parsed.msg;
    EXPECT_EQ(msg.type, TYPE_REQUEST);
    EXPECT_EQ(msg.flags, FLAG_OWN_MESSAGE_BUFFER | FLAG_OWN_OPTIONS);
    EXPECT_STREQ(msg.message.request.command, "DESCRIBE");
    EXPECT_STREQ(msg.message.request.target, "streamid=video");
    EXPECT_STREQ(msg.protocol, "RTSP/1.0");
    EXPECT_EQ(msg.sequence_number, 3);
    EXPECT_EQ(option_count(msg), 1);
    EXPECT_EQ(msg.payload, nullptr);
    EXPECT_EQ(msg.payload_length, 0);
  }

  TEST(RtspParse, BodyFollowsTheEmptyLineAndIsTerminated) {
    auto parsed = parse("ANNOUNCE streamid=control RTSP/1.0\r\nCSeq: 4\r\n\r\n0123456789");
    ASSERT_EQ(parsed.result, RTSP_PARSE_OK);
    ASSERT_NE(parsed.msg->payload, nullptr);
    EXPECT_EQ(parsed.msg->payload_length, 10);
    EXPECT_EQ(std::string(parsed.msg->payload, 10), "0123456789");
    EXPECT_EQ(parsed.msg->payload[10], '\0');
  }

  TEST(RtspParse, HeaderEnds) {
    struct case_t {
      const char *text;
      int result;
    } cases[] = {
      {"OPTIONS rtsp://h RTSP/1.0\r\nCSeq: 1\r\n", RTSP_PARSE_OK},  // last line end, no empty line
      {"OPTIONS rtsp://h RTSP/1.0\r\nCSeq: 1\r\n\r", RTSP_PARSE_OK},
      {"OPTIONS rtsp://h RTSP/1.0\r\nCSeq: 1\r\n\r\n", RTSP_PARSE_OK},
      {"OPTIONS rtsp://h RTSP/1.0\r\n\r\n", RTSP_PARSE_MALFORMED},  // no header line at all
      {"OPTIONS rtsp://h RTSP/1.0\r\nCSeq: 1", RTSP_PARSE_MALFORMED},  // header never closed
      {"OPTIONS rtsp://h RTSP/1.0\r\nCSeq\r\n", RTSP_PARSE_MALFORMED},  // name without value
      {"OPTIONS rtsp://h RTSP/1.1\r\nCSeq: 1\r\n\r\n", RTSP_PARSE_MALFORMED},
      {"OPTIONS rtsp://h HTTP/1.1\r\nCSeq: 1\r\n\r\n", RTSP_PARSE_MALFORMED},
      {"OPTIONS rtsp://h\r\n", RTSP_PARSE_MALFORMED},
      {"", RTSP_PARSE_MALFORMED},
      {"\r\n\r\n", RTSP_PARSE_MALFORMED},
    };
    for (const auto &c : cases) {
      EXPECT_EQ(parse(c.text).result, c.result) << c.text;
    }
  }

  TEST(RtspParse, Response) {
    auto parsed = parse("RTSP/1.0 404 NOT FOUND\r\nCSeq: 9\r\n\r\n");
    ASSERT_EQ(parsed.result, RTSP_PARSE_OK);
    EXPECT_EQ(parsed.msg->type, TYPE_RESPONSE);
    EXPECT_EQ(parsed.msg->message.response.status_code, 404);
    EXPECT_STREQ(parsed.msg->message.response.status_string, "NOT FOUND");
  }

  TEST(RtspParse, SequenceNumbers) {
    struct case_t {
      const char *header;
      int sequence;
    } cases[] = {
      {"CSeq: 5", 5},
      {"CSeq:5", 0},  // the one character after the colon is the separator
      {"cseq: 5", -1},
      {"Other: 5", -1},
    };
    for (const auto &c : cases) {
      auto parsed = parse(std::string("OPTIONS x RTSP/1.0\r\n") + c.header + "\r\n\r\n");
      ASSERT_EQ(parsed.result, RTSP_PARSE_OK) << c.header;
      EXPECT_EQ(parsed.msg->sequence_number, c.sequence) << c.header;
    }
  }

  TEST(RtspParse, RepeatedHeaderKeepsOneItemWithTheLaterValueInFirstPlace) {
    auto parsed = parse("OPTIONS x RTSP/1.0\r\nA: 1\r\nB: 2\r\nA: 3\r\n\r\n");
    ASSERT_EQ(parsed.result, RTSP_PARSE_OK);
    ASSERT_EQ(option_count(*parsed.msg), 2);
    EXPECT_STREQ(parsed.msg->options->name, "A");
    EXPECT_STREQ(parsed.msg->options->content, "3");
    EXPECT_STREQ(rtsp_msg_find_option(parsed.msg->options, "B"), "2");
    EXPECT_EQ(rtsp_msg_find_option(parsed.msg->options, "b"), nullptr);
  }

  TEST(RtspParse, ValueKeepsColonsAndSpaces) {
    auto parsed = parse("SETUP streamid=audio/0/0 RTSP/1.0\r\nTransport: a:b c\r\nCSeq: 2\r\n\r\n");
    ASSERT_EQ(parsed.result, RTSP_PARSE_OK);
    EXPECT_STREQ(rtsp_msg_find_option(parsed.msg->options, "Transport"), "a:b c");
  }

  TEST(RtspParse, FailureLeavesTheRecordUntouched) {
    _RTSP_MESSAGE msg {};
    msg.sequence_number = 77;
    const std::string text = "OPTIONS x RTSP/2.0\r\nCSeq: 1\r\n\r\n";
    EXPECT_EQ(rtsp_msg_parse(&msg, text.data(), text.size()), RTSP_PARSE_MALFORMED);
    EXPECT_EQ(msg.sequence_number, 77);
    EXPECT_EQ(msg.message_buffer, nullptr);
    EXPECT_EQ(msg.options, nullptr);
  }

  TEST(RtspSerialize, ResponseWithOneOption) {
    rtsp_option_item cseq {0, const_cast<char *>("CSeq"), const_cast<char *>("3"), nullptr};
    _RTSP_MESSAGE msg {};
    rtsp_msg_init_response(&msg, nullptr, 0, const_cast<char *>("RTSP/1.0"), 200, const_cast<char *>("OK"), 3, &cseq, nullptr, 0);
    int length = 0;
    char *text = rtsp_msg_serialize(&msg, &length);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text, length), "RTSP/1.0 200 OK\r\nCSeq: 3\r\n\r\n");
    std::free(text);
  }

  TEST(RtspSerialize, RequestWithBodyRoundTrips) {
    rtsp_option_item length_item {0, const_cast<char *>("Content-length"), const_cast<char *>("4"), nullptr};
    rtsp_option_item cseq {0, const_cast<char *>("CSeq"), const_cast<char *>("8"), &length_item};
    char body[] = {'a', '\0', 'b', 'c'};
    _RTSP_MESSAGE msg {};
    rtsp_msg_init_request(&msg, nullptr, 0, const_cast<char *>("ANNOUNCE"), const_cast<char *>("streamid=control"),
                          const_cast<char *>("RTSP/1.0"), 8, &cseq, body, 4);
    int length = 0;
    char *text = rtsp_msg_serialize(&msg, &length);
    ASSERT_NE(text, nullptr);
    const std::string serialised(text, length);
    std::free(text);
    const std::string expected = std::string("ANNOUNCE streamid=control RTSP/1.0\r\nCSeq: 8\r\nContent-length: 4\r\n\r\n") +
                                 std::string(body, 4);
    EXPECT_EQ(serialised, expected);

    auto parsed = parse(serialised);
    ASSERT_EQ(parsed.result, RTSP_PARSE_OK);
    EXPECT_EQ(parsed.msg->sequence_number, 8);
    EXPECT_EQ(parsed.msg->payload_length, 4);
    EXPECT_EQ(std::memcmp(parsed.msg->payload, body, 4), 0);
  }

  TEST(RtspAppendText, AdvancesOnlyWhenTheWholeTextFits) {
    char buffer[6];
    std::size_t position = 0;
    std::size_t remaining = sizeof(buffer);
    EXPECT_TRUE(rtsp_msg_append_text(buffer, position, remaining, "abc"));
    EXPECT_EQ(position, 3u);
    EXPECT_FALSE(rtsp_msg_append_text(buffer, position, remaining, "def"));  // the terminator would not fit
    EXPECT_EQ(position, 3u);
    EXPECT_EQ(remaining, 3u);
    EXPECT_TRUE(rtsp_msg_append_text(buffer, position, remaining, "de"));
    EXPECT_STREQ(buffer, "abcde");
  }

  TEST(RtspOptions, OwnedItemsAreReleased) {
    rtsp_option_item *head = nullptr;
    for (const char *name : {"X", "Y"}) {
      auto *item = static_cast<rtsp_option_item *>(std::calloc(1, sizeof(rtsp_option_item)));
      item->flags = FLAG_OWN_OPTION_TEXT;
      item->name = strdup(name);
      item->content = strdup("value");
      ASSERT_TRUE(rtsp_msg_set_option(&head, item));
    }
    EXPECT_STREQ(rtsp_msg_find_option(head, "Y"), "value");
    // Leak-checked under the sanitiser build.
    rtsp_msg_free_options(head);
  }

}  // namespace
