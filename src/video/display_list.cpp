/*
 * Keeps a capture thread's list of outputs and its position in it valid while outputs come and go.
 * A refresh follows the output by name, since its index may differ in the new list; the name at
 * the resulting index is then used to make the display.
 */
#include "display_list.h"

#include "display/display_session.h"
#include "foundation/config.h"
#include "foundation/logging.h"

#include <algorithm>
#include <thread>

namespace video {

  namespace {
    int position_of(const std::vector<std::string> &names, const std::string &name) {
      auto found = std::find(names.begin(), names.end(), name);
      return found == names.end() ? -1 : static_cast<int>(found - names.begin());
    }
  }  // namespace

  std::string display_name_at(const std::vector<std::string> &display_names, int index) {
    if (index < 0 || index >= static_cast<int>(display_names.size())) {
      return {};
    }
    return display_names[index];
  }

  int clamp_display_index(int requested, const std::vector<std::string> &display_names) {
    // An empty list gives 0 rather than -1, which keeps the clamp's bounds in order;
    // display_name_at then returns an empty name.
    int last = std::max(0, static_cast<int>(display_names.size()) - 1);
    return std::clamp(requested, 0, last);
  }

  void refresh_displays(platf::memory_kind kind, std::vector<std::string> &display_names, int &display_index) {
    auto output_name = display_device::resolve_output_name(config::video.output_name);
    // Read before the list is replaced, while the index still matches it.
    auto previous_name = display_name_at(display_names, display_index);

    auto names = platf::list_display_outputs(kind);
    if (names.empty()) {
      // An empty result leaves an earlier list and its index untouched. On the first call the
      // configured name becomes the only entry, so the list is not left empty.
      if (!display_names.empty()) {
        BOOST_LOG(error_log) << "No displays were found after reenumeration!";
        return;
      }
      names.push_back(output_name);
    }
    display_names = std::move(names);
    display_index = 0;

    if (!previous_name.empty()) {
      if (auto at = position_of(display_names, previous_name); at >= 0) {
        display_index = at;
        return;
      }
      BOOST_LOG(warning_log) << "Previous active display " << logging::wrap_in_brackets(previous_name)
                             << " is no longer present";
    }

    if (output_name.empty()) {
      return;
    }
    if (auto at = position_of(display_names, output_name); at >= 0) {
      display_index = at;
    }
    else {
      // The back-end is then asked for that name directly.
      display_names = {output_name};
    }
  }

  void reset_display(std::shared_ptr<platf::display_t> &display, platf::memory_kind kind,
                     const std::string &output_name, const config_t &config) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      // The old display is let go before a new one is requested.
      display.reset();
      display = platf::select_display_backend(kind, output_name, config);
      if (display) {
        return;
      }
      // The pause follows the second failure too, which paces callers that retry in a loop.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }

}  // namespace video
