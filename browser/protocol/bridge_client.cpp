#include "main/gateway.h"

namespace quillmere {

  outcome<std::unique_ptr<tcp_connection>> gateway::connect(const context_ptr &ctx) const {
    auto connection = tcp_connection::dial(bridge, std::chrono::seconds(2), ctx);
    if (connection) {
      (*connection)->set_deadline(tcp_connection::clock::now() + std::chrono::seconds(3));
    }
    return connection;
  }

}  // namespace quillmere
