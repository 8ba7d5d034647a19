#pragma once

#include "foundation/mail.h"

// Polls the "shutdown" event every 50 ms and services the tray in between.
void main_loop(const safe::mail_event_t<bool> &shutdown_event);
