#pragma once
// RTSP/1.0 messages as plain records: parsing a message's text into a record
// and writing a record back out. Everything a record owns comes from the C
// heap and goes back through rtsp_msg_free; `flags` says what is owned.
// Nothing here logs: the server decides what a failure means.

#include "foundation/uniq_ptr.h"

#include <cstddef>
#include <cstdint>

inline constexpr std::uint8_t TYPE_REQUEST = 0;
inline constexpr std::uint8_t TYPE_RESPONSE = 1;

// Message flags: which parts the record owns.
inline constexpr std::uint8_t FLAG_OWN_MESSAGE_BUFFER = 0x02;
inline constexpr std::uint8_t FLAG_OWN_OPTIONS = 0x04;
inline constexpr std::uint8_t FLAG_OWN_PAYLOAD = 0x08;

// Option item flag: name and content belong to the item.
inline constexpr std::uint8_t FLAG_OWN_OPTION_TEXT = 0x01;

inline constexpr int RTSP_PARSE_OK = 0;
inline constexpr int RTSP_PARSE_NO_MEMORY = -1;
inline constexpr int RTSP_PARSE_MALFORMED = -2;

struct rtsp_option_item {
  std::uint8_t flags;
  char *name;
  char *content;
  rtsp_option_item *next;
};

struct _RTSP_MESSAGE {
  std::uint8_t type;
  std::uint8_t flags;
  std::int32_t sequence_number;  // "CSeq" of a parsed message, -1 without one
  char *protocol;
  rtsp_option_item *options;
  char *payload;
  std::int32_t payload_length;
  char *message_buffer;  // a parsed message's tokens all point into it
  union {
    struct {
      char *command;
      char *target;
    } request;
    struct {
      char *status_string;
      std::int32_t status_code;
    } response;
  } message;
};

// The record must be zeroed by the caller; on failure it is left as given
// and nothing stays allocated.
int rtsp_msg_parse(_RTSP_MESSAGE *msg, const char *text, std::size_t length);

void rtsp_msg_init_response(_RTSP_MESSAGE *msg, char *message_buffer, std::uint8_t flags, char *protocol, int status_code,
                            char *status_string, int sequence_number, rtsp_option_item *options, char *payload,
                            int payload_length);
void rtsp_msg_init_request(_RTSP_MESSAGE *msg, char *message_buffer, std::uint8_t flags, char *command, char *target,
                           char *protocol, int sequence_number, rtsp_option_item *options, char *payload,
                           int payload_length);

// Exact, case-sensitive name match.
char *rtsp_msg_find_option(rtsp_option_item *first, const char *name);

// One item per name: an item with an equal name takes the new content (the
// new item is then not linked and stays the caller's, result false);
// otherwise the item is appended (true).
bool rtsp_msg_set_option(rtsp_option_item **head, rtsp_option_item *item);

void rtsp_msg_free_options(rtsp_option_item *first);

// Writes the text at position within the remaining size (terminator counted);
// advances both only when it fits entirely.
bool rtsp_msg_append_text(char *buffer, std::size_t &position, std::size_t &remaining, const char *text);

// A new buffer (release with free) holding the message text without any
// terminator in its length; null on failure. "CSeq" is written only when it
// is in the option list.
char *rtsp_msg_serialize(const _RTSP_MESSAGE *msg, int *length);

// Releases what the flags say the record owns, never the record itself.
void rtsp_msg_free(_RTSP_MESSAGE *msg);

namespace rtsp_stream {

  // rtsp_msg_free, then the record itself.
  void free_msg(_RTSP_MESSAGE *msg);

  using msg_t = util::uniq_ptr<_RTSP_MESSAGE, util::Destroy<_RTSP_MESSAGE *, void, &free_msg>>;

  // A zeroed record on the C heap, ready for rtsp_msg_parse; null without memory.
  _RTSP_MESSAGE *alloc_msg();

}  // namespace rtsp_stream
