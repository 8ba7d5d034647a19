/*
 * Fills and compares socket addresses of either IP family held in one sockaddr_storage. The family
 * that rudp_address_set_host stores decides how the other functions read the bytes, so the host
 * must be set before the port.
 */
#include "rudp/rudp.h"

#include <netdb.h>

#include <cstring>

int rudp_address_set_host(rudp_address *address, const char *host) {
  addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo *results = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &results) != 0 || results == nullptr) {
    return -1;
  }
  // Checked before copying, so an oversized result neither overruns the storage nor changes the
  // record.
  const int status = results->ai_addrlen <= sizeof(address->storage) ? 0 : -1;
  if (status == 0) {
    // Clears whatever a longer earlier address left behind; any port set before is lost too.
    std::memset(&address->storage, 0, sizeof(address->storage));
    std::memcpy(&address->storage, results->ai_addr, results->ai_addrlen);
    address->length = static_cast<std::uint32_t>(results->ai_addrlen);
  }
  freeaddrinfo(results);
  return status;
}

int rudp_address_set_port(rudp_address *address, std::uint16_t port) {
  switch (address->storage.ss_family) {
    case AF_INET:
      reinterpret_cast<sockaddr_in *>(&address->storage)->sin_port = htons(port);
      return 0;
    case AF_INET6:
      reinterpret_cast<sockaddr_in6 *>(&address->storage)->sin6_port = htons(port);
      return 0;
    default:
      return -1;
  }
}

bool rudp_address_equal(const rudp_address &a, const rudp_address &b) {
  // An IPv4 address and its IPv4-mapped IPv6 form therefore count as different.
  if (a.storage.ss_family != b.storage.ss_family) {
    return false;
  }
  if (a.storage.ss_family == AF_INET) {
    const auto &x = reinterpret_cast<const sockaddr_in &>(a.storage);
    const auto &y = reinterpret_cast<const sockaddr_in &>(b.storage);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a.storage.ss_family == AF_INET6) {
    const auto &x = reinterpret_cast<const sockaddr_in6 &>(a.storage);
    const auto &y = reinterpret_cast<const sockaddr_in6 &>(b.storage);
    return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof(x.sin6_addr)) == 0;
  }
  // Two empty addresses with family 0 are not equal either.
  return false;
}
