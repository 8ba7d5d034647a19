/*
 * Maps HTTP status codes to the text that follows the version in a status line. status_code_texts
 * owns the one table and status_text looks single codes up in it. Both return references to static
 * objects, so callers need not copy the result and must not expect to change it.
 */
#include "httpkit/status_codes.h"

namespace httpkit {

  const std::map<int, std::string> &status_code_texts() {
    // Built on the first call. Initialisation of a local static is thread-safe and the map is
    // const afterwards, so threads can read it together without a lock. Each text repeats its key
    // as the leading number, so a new entry must carry the code in both places and a caller need
    // not add it again.
    static const std::map<int, std::string> texts {
      {100, "100 Continue"},
      {101, "101 Switching Protocols"},
      {102, "102 Processing"},
      {200, "200 OK"},
      {201, "201 Created"},
      {202, "202 Accepted"},
      {203, "203 Non-Authoritative Information"},
      {204, "204 No Content"},
      {205, "205 Reset Content"},
      {206, "206 Partial Content"},
      {207, "207 Multi-Status"},
      {208, "208 Already Reported"},
      {226, "226 IM Used"},
      {300, "300 Multiple Choices"},
      {301, "301 Moved Permanently"},
      {302, "302 Found"},
      {303, "303 See Other"},
      {304, "304 Not Modified"},
      {305, "305 Use Proxy"},
      {306, "306 Switch Proxy"},
      {307, "307 Temporary Redirect"},
      {308, "308 Permanent Redirect"},
      {400, "400 Bad Request"},
      {401, "401 Unauthorized"},
      {402, "402 Payment Required"},
      {403, "403 Forbidden"},
      {404, "404 Not Found"},
      {405, "405 Method Not Allowed"},
      {406, "406 Not Acceptable"},
      {407, "407 Proxy Authentication Required"},
      {408, "408 Request Timeout"},
      {409, "409 Conflict"},
      {410, "410 Gone"},
      {411, "411 Length Required"},
      {412, "412 Precondition Failed"},
      {413, "413 Payload Too Large"},
      {414, "414 URI Too Long"},
      {415, "415 Unsupported Media Type"},
      {416, "416 Range Not Satisfiable"},
      {417, "417 Expectation Failed"},
      {418, "418 I'm a teapot"},
      {421, "421 Misdirected Request"},
      {422, "422 Unprocessable Entity"},
      {423, "423 Locked"},
      {424, "424 Failed Dependency"},
      {426, "426 Upgrade Required"},
      {428, "428 Precondition Required"},
      {429, "429 Too Many Requests"},
      {431, "431 Request Header Fields Too Large"},
      {451, "451 Unavailable For Legal Reasons"},
      {500, "500 Internal Server Error"},
      {501, "501 Not Implemented"},
      {502, "502 Bad Gateway"},
      {503, "503 Service Unavailable"},
      {504, "504 Gateway Timeout"},
      {505, "505 HTTP Version Not Supported"},
      {506, "506 Variant Also Negotiates"},
      {507, "507 Insufficient Storage"},
      {508, "508 Loop Detected"},
      {510, "510 Not Extended"},
      {511, "511 Network Authentication Required"},
    };
    return texts;
  }

  const std::string &status_text(int code) {
    // Static because a reference to it is returned; an ordinary local would be gone by the time
    // the caller read it.
    static const std::string empty;
    const auto &texts = status_code_texts();
    auto it = texts.find(code);
    // A code missing from the table, such as 299, gives the empty string and no exception, so a
    // caller that accepts arbitrary codes has to check for an empty text.
    return it == texts.end() ? empty : it->second;
  }

}  // namespace httpkit
