#pragma once
// The host capture as the one browser stream claims it against native
// streams: "start" reserves it with its ticket, the attached session keeps
// it, and the hosting service frees it once no session or ticket is left.
// Native launches see it held and refuse; a native cancel asks for it back
// and waits until it is free.
//
// Lock order: the encoder-probe lock before the reservation's mutex. The
// releasing side never needs the probe lock, so a waiter that holds it
// cannot deadlock the release.

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace browser {

  struct capture_reservation_t {
    std::mutex mutex;  // orders clearing `held` against the waiters' test of it
    std::condition_variable released_cv;
    std::atomic<bool> held {false};
    std::atomic<bool> release_requested {false};
  };

  capture_reservation_t &capture_reservation();

  bool capture_held();

  // Asks the browser side to give the capture back and waits, without a
  // time limit, until it has.
  void release_capture_and_wait();

  // Clears `held` and wakes every waiter; harmless while already free.
  void mark_capture_released();

  // The request flag is cleared first, so a release asked for before this
  // reservation does not end it.
  void reserve_capture();

  void request_capture_release();
  bool capture_release_requested();

}  // namespace browser
