#pragma once
// The hardware address of the network interface that holds an address.

#include <boost/asio/ip/address.hpp>

#include <string>

namespace platf {

  // Six lowercase hex pairs joined by ':'; "00:00:00:00:00:00" when no
  // interface holds the address or it has no hardware address (loopback).
  // An IPv4-mapped IPv6 address is looked up as its IPv4 address.
  std::string interface_mac_address(const boost::asio::ip::address &address);

}  // namespace platf
