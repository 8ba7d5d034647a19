#pragma once
// The part of the Avahi client API the host uses, declared here because the
// libraries are opened at run time: a machine without Avahi runs the host
// unannounced, and building needs no Avahi development files.

#include <cstdint>

namespace avahi {

  struct SimplePoll;
  struct Poll;
  struct Client;
  struct EntryGroup;

  using IfIndex = int;
  using Protocol = int;

  inline constexpr IfIndex IF_UNSPEC = -1;
  inline constexpr Protocol PROTO_UNSPEC = -1;
  inline constexpr int PUBLISH_FLAGS_NONE = 0;
  inline constexpr int ERR_COLLISION = -8;

  enum ClientState : int {
    CLIENT_S_REGISTERING = 1,
    CLIENT_S_RUNNING = 2,
    CLIENT_S_COLLISION = 3,
    CLIENT_FAILURE = 100,
    CLIENT_CONNECTING = 101,
  };

  enum EntryGroupState : int {
    ENTRY_GROUP_UNCOMMITED = 0,
    ENTRY_GROUP_REGISTERING = 1,
    ENTRY_GROUP_ESTABLISHED = 2,
    ENTRY_GROUP_COLLISION = 3,
    ENTRY_GROUP_FAILURE = 4,
  };

  using ClientCallback = void (*)(Client *client, ClientState state, void *userdata);
  using EntryGroupCallback = void (*)(EntryGroup *group, EntryGroupState state, void *userdata);

  // libavahi-common
  using alternative_service_name_fn = char *(*) (const char *name);
  using free_fn = void (*)(void *pointer);
  using strdup_fn = char *(*) (const char *text);
  using strerror_fn = const char *(*) (int error);
  using simple_poll_get_fn = const Poll *(*) (SimplePoll *poll);
  using simple_poll_loop_fn = int (*)(SimplePoll *poll);
  using simple_poll_quit_fn = void (*)(SimplePoll *poll);
  using simple_poll_new_fn = SimplePoll *(*) ();
  using simple_poll_free_fn = void (*)(SimplePoll *poll);

  // libavahi-client
  using client_new_fn = Client *(*) (const Poll *poll, int flags, ClientCallback callback, void *userdata, int *error);
  using client_free_fn = void (*)(Client *client);
  using entry_group_get_client_fn = Client *(*) (EntryGroup *group);
  using entry_group_new_fn = EntryGroup *(*) (Client *client, EntryGroupCallback callback, void *userdata);
  // The TXT strings follow the port as a null-terminated list.
  using entry_group_add_service_fn = int (*)(EntryGroup *group, IfIndex interface, Protocol protocol, int flags,
                                             const char *name, const char *type, const char *domain, const char *host,
                                             std::uint16_t port, ...);
  using entry_group_is_empty_fn = int (*)(EntryGroup *group);
  using entry_group_reset_fn = int (*)(EntryGroup *group);
  using entry_group_commit_fn = int (*)(EntryGroup *group);
  using client_errno_fn = int (*)(Client *client);

  extern alternative_service_name_fn alternative_service_name;
  extern free_fn free;
  extern strdup_fn strdup;
  extern strerror_fn strerror;
  extern simple_poll_get_fn simple_poll_get;
  extern simple_poll_loop_fn simple_poll_loop;
  extern simple_poll_quit_fn simple_poll_quit;
  extern simple_poll_new_fn simple_poll_new;
  extern simple_poll_free_fn simple_poll_free;

  extern client_new_fn client_new;
  extern client_free_fn client_free;
  extern entry_group_get_client_fn entry_group_get_client;
  extern entry_group_new_fn entry_group_new;
  extern entry_group_add_service_fn entry_group_add_service;
  extern entry_group_is_empty_fn entry_group_is_empty;
  extern entry_group_reset_fn entry_group_reset;
  extern entry_group_commit_fn entry_group_commit;
  extern client_errno_fn client_errno;

}  // namespace avahi

namespace platf::publish {

  // 0 once the library is open and every function resolved, else -1 (the
  // loader logs what is missing). A complete load is never repeated.
  int load_avahi_common();
  // Loads the common library first.
  int load_avahi_client();

}  // namespace platf::publish
