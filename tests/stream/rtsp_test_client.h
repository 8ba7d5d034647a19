#pragma once
// A scripted RTSP client for the server tests: one request per connection,
// in the clear or in encrypted frames, and the whole answer read to EOF.

#include "foundation/crypto_cipher.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rtsp_test {

  struct answer_t {
    bool connected = false;
    std::string bytes;  // everything the server sent before closing
  };

  // Sends the text (in pieces with a pause between them when more than one
  // is given) from the source address, then reads until the server closes.
  answer_t round_trip(std::uint16_t port, const std::vector<std::string> &pieces, const std::string &source = "127.0.0.1");
  answer_t round_trip(std::uint16_t port, const std::string &text);

  struct encrypted_answer_t {
    bool framed = false;  // the answer was one well-formed host frame
    std::uint32_t sequence = 0;
    std::string plaintext;
  };

  // Seals the request as a client frame with the given sequence number.
  std::vector<std::uint8_t> client_frame(const std::vector<std::uint8_t> &key, std::uint32_t sequence, const std::string &text);

  // Opens the host frame that makes up the answer.
  encrypted_answer_t open_host_frame(const std::vector<std::uint8_t> &key, const std::string &bytes);

  encrypted_answer_t round_trip_encrypted(std::uint16_t port, const std::vector<std::uint8_t> &key, std::uint32_t sequence,
                                        const std::string &text);

  // "<command> <target> RTSP/1.0" with the CSeq and any further header lines.
  std::string request(const std::string &command, const std::string &target, int cseq, const std::string &headers = {},
                      const std::string &body = {});

  // The status line, then each header as "name: value" up to the empty line.
  std::vector<std::string> header_lines(const std::string &response);
  std::string body_of(const std::string &response);

}  // namespace rtsp_test
