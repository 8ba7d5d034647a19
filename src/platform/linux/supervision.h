#pragma once
// What restart needs of the process foundation's supervision and exit handling.

#include "foundation/host_supervision.h"
#include "foundation/process_control.h"

using host_supervision::is_supervised;
using host_supervision::report_intent;
