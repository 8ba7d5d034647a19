#pragma once
// Traffic classes of the shared media sockets for the life of a session.

#include "foundation/deinit.h"

#include <boost/asio/ip/address.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

struct sockaddr;

namespace platf {

  enum class traffic_type : int { audio = 0, video = 1 };

  // Marks the socket until destroyed. The marks are restored only when the
  // last guard of the process goes, and then only on that guard's socket,
  // and only while the descriptor still names the socket that was marked.
  class qos_t: public deinit_t {
  public:
    struct restore_entry {
      int level;
      int option;
      int value;
    };

    qos_t(int socket, std::vector<restore_entry> entries);
    ~qos_t() override;

    const std::vector<restore_entry> &entries() const { return entries_; }
    static int live_guards();

  private:
    int socket_;
    std::optional<std::pair<dev_t, ino_t>> identity_;  // of the socket as it was marked
    std::vector<restore_entry> entries_;
  };

  // DSCP 48 (audio) or 40 (video) by the peer's family when tagging, and the
  // socket priority always; never null, also when every option failed.
  std::unique_ptr<deinit_t> apply_socket_traffic_class(int socket, const boost::asio::ip::address &peer,
                                                       traffic_type type, bool tagging);

  // Numeric text of an IPv4 or IPv6 socket address; empty for other families.
  std::string address_to_string(const sockaddr *address);
  // The port exactly as stored (network order, not converted) and the address text.
  std::pair<std::uint16_t, std::string> endpoint_from_sockaddr(const sockaddr *address);

}  // namespace platf
