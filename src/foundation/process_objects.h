#pragma once
// Objects every thread of the host shares.

#include "foundation/mail.h"
#include "foundation/task_pool.h"

// Made first thing by main; holds "shutdown", "broadcast_shutdown",
// "switch_display", "video_packets" and "audio_packets".
extern safe::mail_t process_mail_hub;

// Exists from static initialisation; main starts its one worker.
extern thread_pool_util::ThreadPool process_task_pool;
