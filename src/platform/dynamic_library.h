#pragma once
// Optional system libraries are opened while the host runs instead of being
// linked, so the host starts without them and only the feature that needs
// them is lost.

#include <cstring>
#include <string>
#include <vector>

namespace platf {

  using library_handle_t = void *;

  // One entry point and the process-wide pointer variable that receives it.
  struct library_symbol_t {
    const char *name;
    void *slot;  // address of a pointer-sized variable
  };

  template <class T>
  library_symbol_t library_symbol(const char *name, T *&slot) {
    static_assert(sizeof(T *) == sizeof(void *));
    return {name, static_cast<void *>(&slot)};
  }

  // dlopen (lazy binding) of the first name that opens, in order; null after
  // logging every name when none does.
  library_handle_t load_first_library(const std::vector<std::string> &file_names);

  // Looks every entry up in order and stores what it finds, null included.
  // Strict: each missing name is logged and the result is -1, after all were tried.
  int load_library_symbols(library_handle_t handle, const std::vector<library_symbol_t> &symbols, bool strict);

}  // namespace platf
