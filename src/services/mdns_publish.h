#pragma once
// Publication of the host as "_nvstream._tcp" through the Avahi daemon.

#include "foundation/deinit.h"
#include "platform/avahi_api.h"

#include <memory>
#include <thread>

namespace platf::publish {

  // Owns the poll thread. Destroying it stops the loop and withdraws the
  // publication.
  class deinit_t: public platf::deinit_t {
  public:
    explicit deinit_t(std::thread poll_thread);
    ~deinit_t() override;

  private:
    std::thread poll_thread_;
  };

  void client_callback(avahi::Client *client, avahi::ClientState state, void *userdata);
  void entry_group_callback(avahi::EntryGroup *group, avahi::EntryGroupState state, void *userdata);
  void create_services(avahi::Client *client);

  void free_avahi_string();
  void free_client();
  void free_simple_poll();

}  // namespace platf::publish

// Null when Avahi is missing or its poll object or client cannot be made;
// the host then runs unannounced.
std::unique_ptr<platf::deinit_t> start_mdns_publish();
