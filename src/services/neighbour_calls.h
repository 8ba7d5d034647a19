#pragma once
// Calls from the application runner into subsystems that are not part of
// this library, kept in one place so each is a one-line forward.

namespace proc::neighbours {

  // The display configuration's revert after a launched application stopped.
  void revert_display_configuration();

  // The VM runner's collection of ended children that nobody tracks
  // (detached commands, URL openers); the runner knows which children are
  // its own and leaves them to their runs.
  void reap_untracked_children();

}  // namespace proc::neighbours
