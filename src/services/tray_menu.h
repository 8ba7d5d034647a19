#pragma once
// The host's tray menu and what its entries and the pairing notification do.

#include "services/tray_library.h"

extern tray_menu_item host_tray_menu[];

void tray_open_web_ui(tray_menu_item *item);
void tray_open_sponsor_page(tray_menu_item *item);
void tray_restart(tray_menu_item *item);
void tray_quit(tray_menu_item *item);
void tray_pairing_clicked();
