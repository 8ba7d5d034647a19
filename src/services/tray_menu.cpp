#include "services/tray_menu.h"

#include "foundation/logging.h"
#include "platform/host_actions.h"
#include "platform/linux/supervision.h"
#include "services/open_web_ui.h"

#include <cstring>
#include <iterator>

namespace {

  struct sponsor_page {
    const char *label;
    const char *url;
  };

  const sponsor_page sponsor_pages[] {
    {"GitHub Sponsors", "https://github.com/sponsors/veltrane"},
    {"Patreon", "https://www.patreon.com/veltrane"},
    {"PayPal", "https://www.paypal.com/donate/?business=veltrane"},
  };

  tray_menu_item donate_menu[] {
    {"GitHub Sponsors", 0, 0, 0, tray_open_sponsor_page, nullptr},
    {"Patreon", 0, 0, 0, tray_open_sponsor_page, nullptr},
    {"PayPal", 0, 0, 0, tray_open_sponsor_page, nullptr},
    {nullptr, 0, 0, 0, nullptr, nullptr},
  };

}  // namespace

tray_menu_item host_tray_menu[] {
  {"Open Quillmere Host", 0, 0, 0, tray_open_web_ui, nullptr},
  {"-", 0, 0, 0, nullptr, nullptr},
  {"Donate", 0, 0, 0, nullptr, donate_menu},
  {"-", 0, 0, 0, nullptr, nullptr},
  {"Restart", 0, 0, 0, tray_restart, nullptr},
  {"Quit", 0, 0, 0, tray_quit, nullptr},
  {nullptr, 0, 0, 0, nullptr, nullptr},
};

void tray_open_web_ui(tray_menu_item *) {
  BOOST_LOG(info_log) << "Opening UI from system tray";
  open_web_ui();
}

void tray_open_sponsor_page(tray_menu_item *item) {
  for (const auto &page : sponsor_pages) {
    if (std::strcmp(page.label, item->label) == 0) {
      platf::open_url_in_browser(page.url);
      return;
    }
  }
}

void tray_restart(tray_menu_item *) {
  BOOST_LOG(info_log) << "Restarting from system tray";
  platf::restart_host();
}

void tray_quit(tray_menu_item *) {
  BOOST_LOG(info_log) << "Quitting from system tray";
  report_intent("stop");
  request_program_exit(0, true);
}

void tray_pairing_clicked() {
  open_web_ui("/pin");
}
