#pragma once
// Hooks that let the test suite drive start-up and shutdown paths no outside
// input reaches. They exist only in builds made with VELTRANE_TEST_HOOKS
// (tests on, the default for test builds); elsewhere they do nothing.
//
//   VELTRANE_TEST_BLOCK_SHUTDOWN_MS=n  shutdown waits n ms before it begins
//   VELTRANE_TEST_INTENT=stop|restart  once ready, the host runs the tray's
//                                      quit or restart entry
//   VELTRANE_TEST_HOLD_STARTUP=path    start-up stays in its encoder stage
//                                      until the file exists (or shutdown)
//   VELTRANE_TEST_VINPUT_RECORD=<file> the uinput devices are recorded, one
//                                      tab-separated line each, to <file>
//                                      instead of made through /dev/uinput
//   VELTRANE_TEST_UHID_SOCKET=<path>   uhid devices (the DualSense) talk to a
//                                      SOCK_SEQPACKET socket at <path> instead
//                                      of /dev/uhid

void test_hook_block_shutdown();
void test_hook_after_ready();
void test_hook_hold_startup();
// Before the input devices are made.
void test_hook_virtual_input();
