#include "services/system_tray.h"

#include "services/tray_library.h"
#include "services/tray_menu.h"

#include "foundation/logging.h"

#include <atomic>
#include <mutex>

namespace {

  std::atomic<bool> tray_active {false};

  tray_description tray_state {"veltrane-tray", nullptr, nullptr, nullptr, nullptr, host_tray_menu};

  // Held across both updates of one notification, so two notifications from
  // different threads never mix their fields.
  std::mutex notification_mutex;
  std::string stream_started_text;
  std::string stream_paused_text;
  std::string app_stopped_text;

  std::unique_lock<std::mutex> lock_notifications() {
    std::unique_lock lock {notification_mutex, std::defer_lock};
    if (!tray_on_own_thread()) {
      lock.lock();
      return lock;
    }
    // The holder may be waiting for this thread to apply its update.
    while (!lock.try_lock()) {
      tray_step(0);
    }
    return lock;
  }

  struct notice {
    const char *icon_name;
    const char *notice_icon;
    const char *title;
    const char *text;
    void (*clicked)();
  };

  // Clears the last notification and sets the icon, then shows the new one,
  // which replaces any notification still on screen. A text that names the
  // application is kept in `storage` until the next notification of its kind.
  void show(notice shown, std::string *storage = nullptr, std::string text = {}) {
    auto lock = lock_notifications();
    if (!tray_active) {
      return;
    }
    if (storage) {
      *storage = std::move(text);
      shown.text = storage->c_str();
    }

    tray_state.icon_name = shown.icon_name;
    tray_state.notice_icon = nullptr;
    tray_state.notice_title = nullptr;
    tray_state.notice_text = nullptr;
    tray_state.notice_clicked = nullptr;
    tray_refresh(&tray_state);

    tray_state.notice_icon = shown.notice_icon;
    tray_state.notice_title = shown.title;
    tray_state.notice_text = shown.text;
    tray_state.notice_clicked = shown.clicked;
    tray_refresh(&tray_state);
  }

}  // namespace

int create_system_tray() {
  if (tray_open(&tray_state) < 0) {
    BOOST_LOG(warning_log) << "Failed to create system tray";
    return 1;
  }
  BOOST_LOG(info_log) << "System tray created";
  tray_active = true;
  return 0;
}

int pump_system_tray() {
  if (!tray_active) {
    return 1;
  }
  int result = tray_step(0);
  if (result != 0) {
    BOOST_LOG(warning_log) << "System tray loop failed";
  }
  return result;
}

int shutdown_system_tray() {
  if (tray_active.exchange(false)) {
    tray_close();
  }
  return 0;
}

void notify_pairing_request() {
  if (!tray_active) {
    return;
  }
  show({"veltrane-tray", "qlmlock", "Incoming Pairing Request", "Click here to complete the pairing process",
        tray_pairing_clicked});
}

void notify_stream_started(const std::string &app_name) {
  if (!tray_active) {
    return;
  }
  show({"qlmplay", "qlmplay", "Stream Started", nullptr, nullptr}, &stream_started_text,
       "Streaming started for " + app_name);
}

void notify_stream_paused(const std::string &app_name) {
  if (!tray_active) {
    return;
  }
  show({"qlmpause", "qlmpause", "Stream Paused", nullptr, nullptr}, &stream_paused_text,
       "Streaming paused for " + app_name);
}

void notify_app_stopped(const std::string &app_name) {
  if (!tray_active) {
    return;
  }
  show({"veltrane-tray", "veltrane-tray", "Application Stopped", nullptr, nullptr}, &app_stopped_text,
       "Application " + app_name + " successfully stopped");
}
