#pragma once
// Calls from the application runner into subsystems that are not part of
// this library. Each forwards to that subsystem's operation; where the
// subsystem does not exist in this build, the call does what that
// subsystem would do on this platform.

namespace proc::neighbours {

  // The display configuration's revert after a launched application stopped.
  // The display-device session of this platform applies and reverts nothing.
  void revert_display_configuration();

  // The VM runner's collection of ended children that nobody tracks. Without
  // the VM runner there is nothing here that tracks children apart from the
  // application runner itself, which collects its own.
  void reap_untracked_children();

}  // namespace proc::neighbours
