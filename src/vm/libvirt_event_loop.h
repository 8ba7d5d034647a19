#pragma once
// libvirt's default event loop on a thread of its own, started once before
// the first connection: only with it does a remote connection notice on its
// own that its daemon went away (and keep itself alive), so the liveness
// test before each operation can tell.

namespace vm {

  void start_libvirt_event_loop();

}  // namespace vm
