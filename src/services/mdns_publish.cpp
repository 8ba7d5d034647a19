#include "services/mdns_publish.h"

#include "foundation/logging.h"
#include "foundation/network.h"
#include "platform/linux/host_facts.h"

namespace platf::publish {

  namespace {

    constexpr const char *service_type = "_nvstream._tcp";

    // One publication per process. After the start only callbacks on the
    // poll thread touch these, and the guard only after joining that thread.
    char *service_name = nullptr;
    avahi::Client *avahi_client = nullptr;
    avahi::SimplePoll *avahi_poll = nullptr;
    avahi::EntryGroup *entry_group = nullptr;  // belongs to the client

    void store_name(char *name) {
      free_avahi_string();
      service_name = name;
    }

    void quit_loop() {
      avahi::simple_poll_quit(avahi_poll);
    }

    // At exit, whatever a guard did not release.
    struct module_owner {
      ~module_owner() {
        free_avahi_string();
        free_client();
        free_simple_poll();
      }
    } release_at_exit;

  }  // namespace

  void free_avahi_string() {
    if (service_name) {
      avahi::free(service_name);
      service_name = nullptr;
    }
  }

  void free_client() {
    if (avahi_client) {
      avahi::client_free(avahi_client);
      avahi_client = nullptr;
      entry_group = nullptr;
    }
  }

  void free_simple_poll() {
    if (avahi_poll) {
      avahi::simple_poll_free(avahi_poll);
      avahi_poll = nullptr;
    }
  }

  void create_services(avahi::Client *service_client) {
    if (!entry_group) {
      entry_group = avahi::entry_group_new(service_client, entry_group_callback, nullptr);
      if (!entry_group) {
        BOOST_LOG(error_log) << "avahi::entry_group_new() failed: "
                             << avahi::strerror(avahi::client_errno(service_client));
        quit_loop();
        return;
      }
    }
    if (!avahi::entry_group_is_empty(entry_group)) {
      return;
    }

    BOOST_LOG(info_log) << "Adding avahi service " << service_name;
    int result = avahi::entry_group_add_service(entry_group, avahi::IF_UNSPEC, avahi::PROTO_UNSPEC, avahi::PUBLISH_FLAGS_NONE,
                                                service_name, service_type, nullptr, nullptr, net::offset_port(0),
                                                static_cast<char *>(nullptr));
    if (result == avahi::ERR_COLLISION) {
      store_name(avahi::alternative_service_name(service_name));
      BOOST_LOG(info_log) << "Service name collision, renaming service to " << service_name;
      avahi::entry_group_reset(entry_group);
      create_services(service_client);
      return;
    }
    if (result < 0) {
      BOOST_LOG(error_log) << "Failed to add " << service_type << " service: " << avahi::strerror(result);
      quit_loop();
      return;
    }

    result = avahi::entry_group_commit(entry_group);
    if (result < 0) {
      BOOST_LOG(error_log) << "Failed to commit entry group: " << avahi::strerror(result);
      quit_loop();
    }
  }

  void entry_group_callback(avahi::EntryGroup *changed, avahi::EntryGroupState state, void *) {
    // This can run before entry_group_new has returned.
    entry_group = changed;

    switch (state) {
      case avahi::ENTRY_GROUP_ESTABLISHED:
        BOOST_LOG(info_log) << "Avahi service " << service_name << " successfully established.";
        break;
      case avahi::ENTRY_GROUP_COLLISION:
        store_name(avahi::alternative_service_name(service_name));
        BOOST_LOG(info_log) << "Avahi service name collision, renaming service to " << service_name;
        create_services(avahi::entry_group_get_client(changed));
        break;
      case avahi::ENTRY_GROUP_FAILURE:
        BOOST_LOG(error_log) << "Avahi entry group failure: "
                             << avahi::strerror(avahi::client_errno(avahi::entry_group_get_client(changed)));
        quit_loop();
        break;
      default:
        break;
    }
  }

  // The client may report its first state from inside client_new, before the
  // client slot is filled: only the client handed in is used.
  void client_callback(avahi::Client *changed, avahi::ClientState state, void *) {
    switch (state) {
      case avahi::CLIENT_S_RUNNING:
        create_services(changed);
        break;
      case avahi::CLIENT_S_REGISTERING:
      case avahi::CLIENT_S_COLLISION:
        if (entry_group) {
          avahi::entry_group_reset(entry_group);
        }
        break;
      case avahi::CLIENT_FAILURE:
        BOOST_LOG(error_log) << "Client failure: " << avahi::strerror(avahi::client_errno(changed));
        quit_loop();
        break;
      default:
        break;
    }
  }

  deinit_t::deinit_t(std::thread poll_thread): poll_thread_(std::move(poll_thread)) {}

  deinit_t::~deinit_t() {
    if (avahi::simple_poll_quit && avahi_poll) {
      avahi::simple_poll_quit(avahi_poll);
    }
    if (poll_thread_.joinable()) {
      poll_thread_.join();
    }
    // Freeing the client withdraws the service from the network now rather
    // than when the process ends.
    free_client();
    free_avahi_string();
    free_simple_poll();
  }

  std::unique_ptr<platf::deinit_t> start() {
    if (load_avahi_client() < 0) {
      return nullptr;
    }

    free_simple_poll();
    avahi_poll = avahi::simple_poll_new();
    if (!avahi_poll) {
      BOOST_LOG(error_log) << "Failed to create simple poll object.";
      return nullptr;
    }

    auto instance_name = net::sanitize_service_name(platf::local_host_name());
    store_name(avahi::strdup(instance_name.c_str()));

    int error = 0;
    free_client();
    avahi_client = avahi::client_new(avahi::simple_poll_get(avahi_poll), 0, client_callback, nullptr, &error);
    if (!avahi_client) {
      BOOST_LOG(error_log) << "Failed to create client: " << avahi::strerror(error);
      BOOST_LOG(warning_log) << "mDNS publishing is off: clients on the network will not discover this host, "
                                "which goes on without it (add it by address)";
      return nullptr;
    }

    return std::make_unique<deinit_t>(std::thread {[] { avahi::simple_poll_loop(avahi_poll); }});
  }

}  // namespace platf::publish

std::unique_ptr<platf::deinit_t> start_mdns_publish() {
  return platf::publish::start();
}

