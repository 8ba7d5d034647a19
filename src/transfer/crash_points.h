#pragma once
// Named points between the durable steps of an upload. In builds with
// VELTRANE_TEST_HOOKS, VELTRANE_TEST_CRASH_AT=<step>:<n> kills the process
// with SIGKILL at the n-th pass of that step, so the crash-safety tests can
// stop the host exactly between two steps; elsewhere a point does nothing.
//
//   part-written       a chunk's data is in the part file and flushed
//   record-saved       a transfer record was written durably
//   publishing-saved   the record names its publication intent
//   link-made          the part file is linked under its final name
//   complete-saved     the record says "complete"
//   swap-link          the replacement's swap link is made
//   exchange           the replacement's exchange is done
//   folder-rename      a folder upload's folder is in place

#include <string_view>

namespace file_transfer {

  void crash_point(std::string_view step) noexcept;

}  // namespace file_transfer
