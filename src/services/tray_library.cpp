#include "services/tray_library.h"

#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

  AppIndicator *indicator = nullptr;
  NotifyNotification *notification = nullptr;
  std::atomic<int> loop_result {0};
  std::thread::id tray_thread;

  // One update from another thread at a time; `closed` releases anyone
  // still waiting once the tray has ended.
  std::mutex update_mutex;
  std::condition_variable update_done;
  bool update_pending = false;
  bool closed = false;

  void tray_item_activated(GtkMenuItem *, gpointer data) {
    auto item = static_cast<tray_menu_item *>(data);
    item->on_activate(item);
  }

  void notification_action(NotifyNotification *, char *, gpointer data) {
    reinterpret_cast<void (*)()>(data)();
  }

  GtkMenu *tray_build_menu(tray_menu_item *items) {
    auto menu = GTK_MENU_SHELL(gtk_menu_new());
    for (auto item = items; item && item->label; ++item) {
      GtkWidget *entry;
      if (std::strcmp(item->label, "-") == 0) {
        entry = gtk_separator_menu_item_new();
      }
      else {
        if (item->submenu) {
          entry = gtk_menu_item_new_with_label(item->label);
          gtk_menu_item_set_submenu(GTK_MENU_ITEM(entry), GTK_WIDGET(tray_build_menu(item->submenu)));
        }
        else if (item->is_checkbox) {
          entry = gtk_check_menu_item_new_with_label(item->label);
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(entry), item->checked);
        }
        else {
          entry = gtk_menu_item_new_with_label(item->label);
        }
        gtk_widget_set_sensitive(entry, !item->disabled);
        if (item->on_activate) {
          g_signal_connect(entry, "activate", G_CALLBACK(tray_item_activated), item);
        }
      }
      gtk_widget_show(entry);
      gtk_menu_shell_append(menu, entry);
    }
    return GTK_MENU(menu);
  }

  void close_notification() {
    if (notification && notify_notification_close(notification, nullptr)) {
      g_object_unref(notification);
    }
    notification = nullptr;
  }

  void apply_description(tray_description *description) {
    app_indicator_set_icon_full(indicator, description->icon_name, description->icon_name);
    app_indicator_set_menu(indicator, tray_build_menu(description->menu));

    if (!description->notice_text || !*description->notice_text || !notify_is_initted()) {
      return;
    }
    close_notification();
    auto icon = description->notice_icon ? description->notice_icon : description->icon_name;
    notification = notify_notification_new(description->notice_title, description->notice_text, icon);
    if (description->notice_clicked) {
      notify_notification_add_action(notification, "default", "Default", notification_action,
                                     reinterpret_cast<gpointer>(description->notice_clicked), nullptr);
    }
    notify_notification_show(notification, nullptr);
  }

  // Runs on the tray's thread for an update handed over by another thread.
  gboolean tray_apply(gpointer data) {
    std::unique_lock lock {update_mutex};
    if (!closed) {
      lock.unlock();
      apply_description(static_cast<tray_description *>(data));
      lock.lock();
    }
    update_pending = false;
    update_done.notify_all();
    return G_SOURCE_REMOVE;
  }

  gboolean tray_quit_handler(gpointer) {
    close_notification();
    notify_uninit();
    return G_SOURCE_REMOVE;
  }

}  // namespace

bool tray_on_own_thread() {
  return std::this_thread::get_id() == tray_thread;
}

int tray_open(tray_description *description) {
  if (!gtk_init_check(nullptr, nullptr)) {
    return -1;
  }
  notify_init("tray-icon");
  indicator = app_indicator_new("tray-id", description->icon_name, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator) {
    return -1;
  }
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);

  tray_thread = std::this_thread::get_id();
  {
    std::lock_guard lock {update_mutex};
    closed = false;
  }
  loop_result = 0;
  tray_refresh(description);
  return 0;
}

void tray_refresh(tray_description *description) {
  if (tray_on_own_thread()) {
    apply_description(description);
    return;
  }

  std::unique_lock lock {update_mutex};
  update_done.wait(lock, [] { return !update_pending || closed; });
  if (closed) {
    return;
  }
  update_pending = true;
  // An idle source always runs on the thread that iterates the default
  // context; invoking directly could run GTK on this thread instead.
  g_idle_add(tray_apply, description);
  update_done.wait(lock, [] { return !update_pending || closed; });
}

int tray_step(int blocking) {
  gtk_main_iteration_do(blocking != 0);
  return loop_result;
}

void tray_close() {
  {
    std::unique_lock lock {update_mutex};
    while (update_pending) {
      if (tray_on_own_thread()) {
        // The pending update is applied by an iteration of this thread.
        lock.unlock();
        g_main_context_iteration(nullptr, FALSE);
        lock.lock();
      }
      else {
        update_done.wait(lock);
      }
    }
    closed = true;
    loop_result = -1;
  }
  update_done.notify_all();

  if (tray_on_own_thread()) {
    tray_quit_handler(nullptr);
  }
  else {
    g_idle_add(tray_quit_handler, nullptr);
  }
}
