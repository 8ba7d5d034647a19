#include "platform/dynamic_library.h"

#include "foundation/logging.h"

#include <dlfcn.h>

namespace platf {

  library_handle_t load_first_library(const std::vector<std::string> &file_names) {
    for (const auto &name : file_names) {
      if (auto handle = dlopen(name.c_str(), RTLD_LAZY)) {
        return handle;
      }
    }

    std::string names;
    for (const auto &name : file_names) {
      if (!names.empty()) {
        names += ", ";
      }
      names += name;
    }
    BOOST_LOG(error_log) << "Couldn't find any of the following libraries: " << logging::wrap_in_brackets(names);
    return nullptr;
  }

  int load_library_symbols(library_handle_t handle, const std::vector<library_symbol_t> &symbols, bool strict) {
    int result = 0;
    for (const auto &symbol : symbols) {
      void *address = dlsym(handle, symbol.name);
      std::memcpy(symbol.slot, &address, sizeof(address));
      if (!address && strict) {
        BOOST_LOG(error_log) << "Couldn't find function: " << symbol.name;
        result = -1;
      }
    }
    return result;
  }

}  // namespace platf
