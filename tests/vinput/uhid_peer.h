#pragma once
// Plays the kernel's side of /dev/uhid: every device a test creates is handed
// one end of its own SOCK_SEQPACKET pair, and a thread reads the records the
// device writes on the other, so that a device never waits on a full socket.
// Reading happens under the record lock, so a test that takes the records
// first reads whatever is still in the socket: a record the device wrote
// before the call is always among them.

#include "vinput/uhid_device.h"
#include "vinput/uhid_opener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace vinput_test {

class UhidPeer {
public:
  explicit UhidPeer(int fd): fd_ {fd}, reader_ {[this] { read_records(); }} {}
  ~UhidPeer() {
    stop_ = true;
    reader_.join();
    close(fd_);
  }

  void send(const uhid_event &event) { ::write(fd_, &event, sizeof event); }

  // The next record (in write order) that matches, dropping those before it.
  std::optional<uhid_event> next(const std::function<bool(const uhid_event &)> &matches,
                                 std::chrono::milliseconds deadline = std::chrono::seconds {10}) {
    std::unique_lock guard {lock_};
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (true) {
      while (!records_.empty()) {
        uhid_event record = records_.front();
        records_.pop_front();
        if (matches(record)) {
          return record;
        }
      }
      if (closed_ || arrived_.wait_until(guard, until) == std::cv_status::timeout) {
        if (records_.empty()) {
          return std::nullopt;
        }
      }
    }
  }

  std::optional<uhid_event> next_of(std::uint32_t type, std::chrono::milliseconds deadline = std::chrono::seconds {10}) {
    return next([type](const uhid_event &e) { return e.type == type; }, deadline);
  }

  // Everything written so far, taken.
  std::vector<uhid_event> take() {
    std::lock_guard guard {lock_};
    read_pending();
    std::vector<uhid_event> taken(records_.begin(), records_.end());
    records_.clear();
    return taken;
  }

  // The newest record of this type written so far, the others taken with it;
  // waits for one only if none has been written yet.
  std::optional<uhid_event> latest_of(std::uint32_t type, std::chrono::milliseconds deadline = std::chrono::seconds {10}) {
    std::optional<uhid_event> latest;
    for (const auto &record : take()) {
      if (record.type == type) {
        latest = record;
      }
    }
    return latest ? latest : next_of(type, deadline);
  }

  // The device's end has been closed (and everything before it read).
  bool wait_closed(std::chrono::milliseconds deadline = std::chrono::seconds {10}) {
    std::unique_lock guard {lock_};
    return arrived_.wait_for(guard, deadline, [this] { return closed_; });
  }

private:
  void read_records() {
    pollfd entry {fd_, POLLIN, 0};
    while (!stop_) {
      if (poll(&entry, 1, 50) <= 0) {
        continue;
      }
      std::lock_guard guard {lock_};
      read_pending();
      arrived_.notify_all();
      if (closed_) {
        return;
      }
    }
  }

  // Called under the record lock.
  void read_pending() {
    while (!closed_) {
      uhid_event record {};
      const ssize_t got = recv(fd_, &record, sizeof record, MSG_DONTWAIT);
      if (got == static_cast<ssize_t>(sizeof record)) {
        records_.push_back(record);
      }
      else if (got == 0) {
        closed_ = true;
      }
      else if (got < 0) {
        return;
      }
    }
  }

  int fd_;
  std::mutex lock_;
  std::condition_variable arrived_;
  std::deque<uhid_event> records_;
  bool closed_ = false;
  std::atomic<bool> stop_ {false};
  std::thread reader_;
};

class UhidKernel {
public:
  UhidKernel() {
    // A device writing to a peer that went away must see EPIPE, not die.
    std::signal(SIGPIPE, SIG_IGN);
    uhid::set_opener([this]() -> int {
      int pair[2];
      if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) < 0) {
        return -1;
      }
      std::lock_guard guard {lock_};
      peers_.push_back(std::make_shared<UhidPeer>(pair[1]));
      return pair[0];
    });
  }
  ~UhidKernel() { uhid::set_opener(nullptr); }

  std::shared_ptr<UhidPeer> peer(std::size_t index = 0) {
    std::lock_guard guard {lock_};
    return index < peers_.size() ? peers_[index] : nullptr;
  }

private:
  std::mutex lock_;
  std::vector<std::shared_ptr<UhidPeer>> peers_;
};

}  // namespace vinput_test
