#include "httpkit/address_key.h"

#include <algorithm>

namespace httpkit {

  boost::asio::ip::address address_key(const boost::asio::ip::address &address) {
    if (address.is_v4()) {
      return address;
    }
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) {
      return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
    }
    auto bytes = v6.to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return boost::asio::ip::address_v6(bytes);
  }

  std::string address_key(const std::string &address) {
    boost::system::error_code error;
    const auto parsed = boost::asio::ip::make_address(address, error);
    if (error) {
      return address;
    }
    const auto key = address_key(parsed);
    return key.is_v6() ? key.to_string() + "/64" : key.to_string();
  }

}  // namespace httpkit
