#include "foundation/process_objects.h"

safe::mail_t process_mail_hub;
thread_pool_util::ThreadPool process_task_pool;
