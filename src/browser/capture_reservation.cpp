/*
 * Links the stream that holds the capture with those wanting it back through two flags in one
 * process-wide object. Freeing the capture leaves release_requested as it is; the next reservation
 * clears it.
 */
#include "browser/capture_reservation.h"

namespace browser {

  capture_reservation_t &capture_reservation() {
    static capture_reservation_t reservation;
    return reservation;
  }

  bool capture_held() {
    return capture_reservation().held.load();
  }

  void release_capture_and_wait() {
    auto &reservation = capture_reservation();
    reservation.release_requested.exchange(true);
    std::unique_lock lock {reservation.mutex};
    // Returns at once when nothing is held, since the condition is tested before sleeping.
    reservation.released_cv.wait(lock, [&reservation] { return !reservation.held.load(); });
  }

  void mark_capture_released() {
    auto &reservation = capture_reservation();
    {
      std::lock_guard lock {reservation.mutex};
      reservation.held.store(false);
    }
    // Notified after unlocking, so a woken waiter can take the mutex.
    reservation.released_cv.notify_all();
  }

  void reserve_capture() {
    auto &reservation = capture_reservation();
    reservation.release_requested.exchange(false);
    reservation.held.store(true);
  }

  void request_capture_release() {
    capture_reservation().release_requested.exchange(true);
  }

  bool capture_release_requested() {
    return capture_reservation().release_requested.load();
  }

}  // namespace browser
