#pragma once
// The callers that the limits kept per address count as one: an IPv4
// address on its own, also when it reaches a dual-stack socket mapped into
// IPv6, and an IPv6 address by its /64, which one machine or one customer
// line usually holds whole: counted one by one, a single caller would have
// billions of addresses.

#include <boost/asio/ip/address.hpp>

#include <string>

namespace httpkit {

  boost::asio::ip::address address_key(const boost::asio::ip::address &address);

  // The same for an address written as text; a text that is no address is its own key.
  std::string address_key(const std::string &address);

}  // namespace httpkit
