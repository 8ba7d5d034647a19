/*
 * Fills the process-wide Avahi function pointers by opening two libraries at run time and looking
 * up their symbols. Each library is described by a table that pairs symbol names with pointer
 * variables, and one loader works through either table. The pointers start out null, so a caller
 * must see the matching load function return 0 before calling through them.
 */
#include "platform/avahi_api.h"

#include "platform/dynamic_library.h"

namespace avahi {

  // The namespace keeps free, strdup and strerror apart from the C library functions of the same
  // names.
  alternative_service_name_fn alternative_service_name;
  free_fn free;
  strdup_fn strdup;
  strerror_fn strerror;
  simple_poll_get_fn simple_poll_get;
  simple_poll_loop_fn simple_poll_loop;
  simple_poll_quit_fn simple_poll_quit;
  simple_poll_new_fn simple_poll_new;
  simple_poll_free_fn simple_poll_free;

  client_new_fn client_new;
  client_free_fn client_free;
  entry_group_get_client_fn entry_group_get_client;
  entry_group_new_fn entry_group_new;
  entry_group_add_service_fn entry_group_add_service;
  entry_group_is_empty_fn entry_group_is_empty;
  entry_group_reset_fn entry_group_reset;
  entry_group_commit_fn entry_group_commit;
  client_errno_fn client_errno;

}  // namespace avahi

namespace platf::publish {

  namespace {

    struct library {
      std::vector<std::string> file_names;  // versioned name first
      std::vector<library_symbol_t> symbols;
      library_handle_t handle = nullptr;  // kept open for the life of the process
      bool loaded = false;
    };

    int load(library &lib) {
      if (lib.loaded) {
        return 0;
      }
      // A handle left by an earlier attempt whose symbol lookup failed is reused, so a retry
      // repeats the lookup without opening the library again.
      if (!lib.handle && !(lib.handle = load_first_library(lib.file_names))) {
        return -1;
      }
      // Strict lookup makes one missing symbol fail the whole library. Pointers that were found
      // stay filled, so a non-null pointer alone does not prove that loading succeeded.
      if (load_library_symbols(lib.handle, lib.symbols, true) < 0) {
        return -1;
      }
      lib.loaded = true;
      return 0;
    }

    library common_library {
      {"libavahi-common.so.3", "libavahi-common.so"},
      {
        library_symbol("avahi_alternative_service_name", avahi::alternative_service_name),
        library_symbol("avahi_free", avahi::free),
        library_symbol("avahi_strdup", avahi::strdup),
        library_symbol("avahi_strerror", avahi::strerror),
        library_symbol("avahi_simple_poll_get", avahi::simple_poll_get),
        library_symbol("avahi_simple_poll_loop", avahi::simple_poll_loop),
        library_symbol("avahi_simple_poll_quit", avahi::simple_poll_quit),
        library_symbol("avahi_simple_poll_new", avahi::simple_poll_new),
        library_symbol("avahi_simple_poll_free", avahi::simple_poll_free),
      },
    };

    library client_library {
      {"libavahi-client.so.3", "libavahi-client.so"},
      {
        library_symbol("avahi_client_new", avahi::client_new),
        library_symbol("avahi_client_free", avahi::client_free),
        library_symbol("avahi_entry_group_get_client", avahi::entry_group_get_client),
        library_symbol("avahi_entry_group_new", avahi::entry_group_new),
        library_symbol("avahi_entry_group_add_service", avahi::entry_group_add_service),
        library_symbol("avahi_entry_group_is_empty", avahi::entry_group_is_empty),
        library_symbol("avahi_entry_group_reset", avahi::entry_group_reset),
        library_symbol("avahi_entry_group_commit", avahi::entry_group_commit),
        library_symbol("avahi_client_errno", avahi::client_errno),
      },
    };

  }  // namespace

  int load_avahi_common() {
    return load(common_library);
  }

  // The common library goes first because an Avahi client runs on the poll object that library
  // provides; if it fails, the client library is not opened at all.
  int load_avahi_client() {
    if (load_avahi_common() < 0) {
      return -1;
    }
    return load(client_library);
  }

}  // namespace platf::publish
