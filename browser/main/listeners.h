#pragma once
// The listener pair: one address bound as a TCP port for HTTPS and as a UDP
// port for HTTP/3, and the wait until both serve.

#include "common/context.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

namespace quillmere {

  struct listener_pair {
    int tcp = -1;  // bound and listening
    int udp = -1;  // bound
  };

  // Retries "address already in use" every 250 ms for up to 5 s; any other
  // error ends at once. A TCP listener whose UDP twin failed is closed first.
  outcome<listener_pair> listenPair(const std::string &address);

  // One TCP listener, bound and listening, without retries.
  outcome<int> listen_tcp(const std::string &address);

  // The bound address of a socket as "host:port" ("[::]:8443").
  std::string local_address(int fd);

  // A channel closed once; waiters return when it is.
  class ready_signal {
  public:
    void close();
    bool closed() const;
    // True when closed within the time.
    bool wait_for(std::chrono::steady_clock::duration limit) const;

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool closed_ = false;
  };

  // Results of the serving tasks and the probe.
  class failure_channel {
  public:
    void put(error failure);
    std::optional<error> try_take();
    // Waits for an error or the end of the context; empty when the context ended.
    std::optional<error> wait(const context_ptr &ctx, std::chrono::steady_clock::duration limit);

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<error> pending_;
  };

  // "browser listeners did not start" after 5 s; an error on the channel or
  // the context's end returns at once.
  error waitBrowserListeners(const context_ptr &ctx, const ready_signal &tcp_ready, const ready_signal &udp_ready, failure_channel &failures);

}  // namespace quillmere
