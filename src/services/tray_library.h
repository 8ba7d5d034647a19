#pragma once
// A small indicator-tray library over GTK 3, Ayatana AppIndicator and
// libnotify. It runs on the thread that opens it, which must then give it
// its main-loop iterations; other threads change it through tray_refresh.

struct tray_menu_item;
using tray_item_callback = void (*)(tray_menu_item *item);

struct tray_menu_item {
  const char *label;  // null ends the array, "-" is a separator
  int disabled;
  int checked;
  int is_checkbox;
  tray_item_callback on_activate;  // null for none
  tray_menu_item *submenu;  // null for none
};

struct tray_description {
  const char *icon_name;
  const char *notice_icon;  // null: icon_name
  const char *notice_text;  // null or empty: the update shows no notification
  const char *notice_title;
  void (*notice_clicked)();  // the notification's default action
  tray_menu_item *menu;
};

// 0, or -1 when GTK cannot start (no display) or the indicator cannot be made.
int tray_open(tray_description *description);

// Applies the description. From another thread it waits for any pending
// update, hands this one to the tray's thread and returns once it is applied.
void tray_refresh(tray_description *description);

// One main-loop iteration; 0 while running, -1 after tray_close.
int tray_step(int blocking);

// Lets a pending update finish, then ends the tray and its notifications.
void tray_close();

// True on the thread that opened the tray.
bool tray_on_own_thread();
