#include "stream/rtsp_message.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

  constexpr const char *protocol_token = "RTSP/1.0";

  // Cuts the next token out of the text in place: leading delimiters are
  // skipped and the delimiter that ends the token becomes a zero byte.
  // `ended_at` gets the position of that zero byte, or null when the token
  // ran to the end of the text.
  char *next_token(char *&cursor, const char *delimiters, char **ended_at = nullptr) {
    cursor += std::strspn(cursor, delimiters);
    if (*cursor == '\0') {
      return nullptr;
    }
    char *token = cursor;
    cursor += std::strcspn(cursor, delimiters);
    if (ended_at) {
      *ended_at = nullptr;
    }
    if (*cursor != '\0') {
      if (ended_at) {
        *ended_at = cursor;
      }
      *cursor++ = '\0';
    }
    return token;
  }

  // Reads a leading sign and digits; the rest is ignored.
  int leading_number(const char *text) {
    long long value = 0;
    bool negative = false;
    if (*text == '-' || *text == '+') {
      negative = *text++ == '-';
    }
    for (; *text >= '0' && *text <= '9'; ++text) {
      if (value < 0x7FFFFFFF) {
        value = value * 10 + (*text - '0');
      }
    }
    if (value > 0x7FFFFFFF) {
      value = 0x7FFFFFFF;
    }
    return static_cast<int>(negative ? -value : value);
  }

  enum class header_end {
    more,        // another header line follows
    no_payload,  // the header is complete and nothing follows
    payload,     // the header is complete and a body follows
  };

  // Looks behind the line end that closed a header value.
  header_end classify_line_end(const char *after, const char *end) {
    if (after >= end || after[0] != '\n') {
      return header_end::more;
    }
    if (after + 1 == end || (after + 2 == end && after[1] == '\r')) {
      return header_end::no_payload;
    }
    if (after + 2 < end && after[1] == '\r' && after[2] == '\n') {
      return after + 3 == end ? header_end::no_payload : header_end::payload;
    }
    return header_end::more;
  }

}  // namespace

int rtsp_msg_parse(_RTSP_MESSAGE *msg, const char *text, std::size_t length) {
  char *buffer = static_cast<char *>(std::malloc(length + 1));
  if (!buffer) {
    return RTSP_PARSE_NO_MEMORY;
  }
  std::memcpy(buffer, text, length);
  buffer[length] = '\0';
  const char *end = buffer + length;

  rtsp_option_item *options = nullptr;
  auto fail = [&](int code) {
    rtsp_msg_free_options(options);
    std::free(buffer);
    return code;
  };

  _RTSP_MESSAGE parsed {};
  char *cursor = buffer;
  char *first = next_token(cursor, " \r\n");
  if (!first) {
    return fail(RTSP_PARSE_MALFORMED);
  }
  if (std::strncmp(first, "RTSP", 4) != 0) {
    parsed.type = TYPE_REQUEST;
    parsed.message.request.command = first;
    parsed.message.request.target = next_token(cursor, " \r\n");
    parsed.protocol = parsed.message.request.target ? next_token(cursor, " \r\n") : nullptr;
    if (!parsed.protocol) {
      return fail(RTSP_PARSE_MALFORMED);
    }
  }
  else {
    parsed.type = TYPE_RESPONSE;
    parsed.protocol = first;
    char *status_code = next_token(cursor, " \r\n");
    char *status_string = status_code ? next_token(cursor, "\r\n") : nullptr;
    if (!status_string) {
      return fail(RTSP_PARSE_MALFORMED);
    }
    parsed.message.response.status_code = leading_number(status_code);
    parsed.message.response.status_string = status_string;
  }
  if (std::strcmp(parsed.protocol, protocol_token) != 0) {
    return fail(RTSP_PARSE_MALFORMED);
  }

  char *payload = nullptr;
  for (;;) {
    char *name = next_token(cursor, " :\r\n");
    char *value_end = nullptr;
    char *value = name ? next_token(cursor, "\r\n", &value_end) : nullptr;
    if (!value) {
      return fail(RTSP_PARSE_MALFORMED);
    }
    auto *item = static_cast<rtsp_option_item *>(std::calloc(1, sizeof(rtsp_option_item)));
    if (!item) {
      return fail(RTSP_PARSE_NO_MEMORY);
    }
    item->name = name;
    // Drops the one separator that follows the colon.
    item->content = value + 1;
    if (!rtsp_msg_set_option(&options, item)) {
      std::free(item);
    }

    if (!value_end) {
      continue;  // the text ended inside the value: the next token is missing
    }
    const header_end state = classify_line_end(value_end + 1, end);
    if (state == header_end::more) {
      continue;
    }
    if (state == header_end::payload) {
      payload = value_end + 4;
    }
    break;
  }

  const char *sequence = rtsp_msg_find_option(options, "CSeq");
  parsed.sequence_number = sequence ? leading_number(sequence) : -1;
  parsed.payload = payload;
  parsed.payload_length = payload ? static_cast<std::int32_t>(end - payload) : 0;
  parsed.options = options;
  parsed.message_buffer = buffer;
  parsed.flags = FLAG_OWN_MESSAGE_BUFFER | FLAG_OWN_OPTIONS;
  *msg = parsed;
  return RTSP_PARSE_OK;
}

namespace {

  void init_common(_RTSP_MESSAGE *msg, std::uint8_t type, char *message_buffer, std::uint8_t flags, char *protocol,
                   int sequence_number, rtsp_option_item *options, char *payload, int payload_length) {
    msg->type = type;
    msg->flags = flags;
    msg->message_buffer = message_buffer;
    msg->protocol = protocol;
    msg->sequence_number = sequence_number;
    msg->options = options;
    msg->payload = payload;
    msg->payload_length = payload_length;
  }

}  // namespace

void rtsp_msg_init_response(_RTSP_MESSAGE *msg, char *message_buffer, std::uint8_t flags, char *protocol, int status_code,
                            char *status_string, int sequence_number, rtsp_option_item *options, char *payload,
                            int payload_length) {
  init_common(msg, TYPE_RESPONSE, message_buffer, flags, protocol, sequence_number, options, payload, payload_length);
  msg->message.response.status_code = status_code;
  msg->message.response.status_string = status_string;
}

void rtsp_msg_init_request(_RTSP_MESSAGE *msg, char *message_buffer, std::uint8_t flags, char *command, char *target,
                           char *protocol, int sequence_number, rtsp_option_item *options, char *payload,
                           int payload_length) {
  init_common(msg, TYPE_REQUEST, message_buffer, flags, protocol, sequence_number, options, payload, payload_length);
  msg->message.request.command = command;
  msg->message.request.target = target;
}

char *rtsp_msg_find_option(rtsp_option_item *first, const char *name) {
  for (auto *item = first; item; item = item->next) {
    if (std::strcmp(item->name, name) == 0) {
      return item->content;
    }
  }
  return nullptr;
}

bool rtsp_msg_set_option(rtsp_option_item **head, rtsp_option_item *item) {
  item->next = nullptr;
  if (!*head) {
    *head = item;
    return true;
  }
  rtsp_option_item *last = nullptr;
  for (auto *current = *head; current; current = current->next) {
    if (std::strcmp(current->name, item->name) == 0) {
      current->content = item->content;
      return false;
    }
    last = current;
  }
  last->next = item;
  return true;
}

void rtsp_msg_free_options(rtsp_option_item *first) {
  while (first) {
    auto *next = first->next;
    if (first->flags & FLAG_OWN_OPTION_TEXT) {
      std::free(first->name);
      std::free(first->content);
    }
    std::free(first);
    first = next;
  }
}

bool rtsp_msg_append_text(char *buffer, std::size_t &position, std::size_t &remaining, const char *text) {
  const int written = std::snprintf(buffer + position, remaining, "%s", text);
  if (written < 0 || static_cast<std::size_t>(written) >= remaining) {
    return false;
  }
  position += written;
  remaining -= written;
  return true;
}

char *rtsp_msg_serialize(const _RTSP_MESSAGE *msg, int *length) {
  char status_code[16];
  const char *first_line[5];
  if (msg->type == TYPE_RESPONSE) {
    std::snprintf(status_code, sizeof(status_code), "%d", msg->message.response.status_code);
    first_line[0] = msg->protocol;
    first_line[2] = status_code;
    first_line[4] = msg->message.response.status_string;
  }
  else {
    first_line[0] = msg->message.request.command;
    first_line[2] = msg->message.request.target;
    first_line[4] = msg->protocol;
  }
  first_line[1] = first_line[3] = " ";

  std::size_t size = 2 + 2 + 1;  // the first line's CR LF, the closing CR LF, the terminator
  for (const char *piece : first_line) {
    if (!piece) {
      return nullptr;
    }
    size += std::strlen(piece);
  }
  for (auto *item = msg->options; item; item = item->next) {
    size += std::strlen(item->name) + 2 + std::strlen(item->content) + 2;
  }
  const std::size_t payload_length = msg->payload && msg->payload_length > 0 ? msg->payload_length : 0;
  size += payload_length;

  char *buffer = static_cast<char *>(std::malloc(size));
  if (!buffer) {
    return nullptr;
  }
  std::size_t position = 0;
  std::size_t remaining = size;
  bool fits = true;
  for (const char *piece : first_line) {
    fits = fits && rtsp_msg_append_text(buffer, position, remaining, piece);
  }
  fits = fits && rtsp_msg_append_text(buffer, position, remaining, "\r\n");
  for (auto *item = msg->options; item && fits; item = item->next) {
    fits = rtsp_msg_append_text(buffer, position, remaining, item->name) &&
           rtsp_msg_append_text(buffer, position, remaining, ": ") &&
           rtsp_msg_append_text(buffer, position, remaining, item->content) &&
           rtsp_msg_append_text(buffer, position, remaining, "\r\n");
  }
  fits = fits && rtsp_msg_append_text(buffer, position, remaining, "\r\n");
  // The body may hold any bytes, zero bytes included.
  if (!fits || remaining < payload_length + 1) {
    std::free(buffer);
    return nullptr;
  }
  if (payload_length) {
    std::memcpy(buffer + position, msg->payload, payload_length);
    position += payload_length;
  }
  buffer[position] = '\0';
  *length = static_cast<int>(position);
  return buffer;
}

void rtsp_msg_free(_RTSP_MESSAGE *msg) {
  if (msg->flags & FLAG_OWN_MESSAGE_BUFFER) {
    std::free(msg->message_buffer);
  }
  if (msg->flags & FLAG_OWN_OPTIONS) {
    rtsp_msg_free_options(msg->options);
  }
  if (msg->flags & FLAG_OWN_PAYLOAD) {
    std::free(msg->payload);
  }
}

namespace rtsp_stream {

  void free_msg(_RTSP_MESSAGE *msg) {
    rtsp_msg_free(msg);
    std::free(msg);
  }

  _RTSP_MESSAGE *alloc_msg() {
    return static_cast<_RTSP_MESSAGE *>(std::calloc(1, sizeof(_RTSP_MESSAGE)));
  }

}  // namespace rtsp_stream
