#pragma once
// One time-bounded HTTPS GET of a guest's "/serverinfo": true only for HTTP
// 200 and a small, well-formed document with success status and the
// host program's two identifying elements. The guest's certificate is not
// verified; the answer only decides where discovery looks for the guest.

#include <cstddef>
#include <cstdint>
#include <string>

namespace vm {

  // Sends nothing unless the address is dotted IPv4, the port 1..65535 and
  // the timeout at least 1 ms.
  bool probe_guest_serverinfo(const std::string &address, std::uint32_t port, std::int64_t timeout_ms);

  bool parse_guest_serverinfo(const std::string &body);

  // libcurl's write callback: takes a body of up to 65536 bytes, and
  // aborts the transfer at one byte more.
  std::size_t curl_write_bounded(char *data, std::size_t size, std::size_t count, void *buffer);

}  // namespace vm
