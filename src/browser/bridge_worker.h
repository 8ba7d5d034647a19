#pragma once
// A bridge connection served on a thread of its own ("clipboard" and file
// transfers), owned by the accept loop's list, which joins it once its
// thread has set `finished` as its last act.

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <list>
#include <memory>
#include <thread>
#include <utility>

namespace browser {

  using bridge_socket = boost::asio::ip::tcp::socket;

  struct bridge_worker {
    std::atomic<bool> finished {false};
    std::thread thread;
  };

  using worker_list = std::list<std::unique_ptr<bridge_worker>>;

  // Runs `body` on a new thread; the socket is closed and `finished` set on
  // every way out, also when the body throws.
  template <class Body>
  void start_worker(worker_list &workers, bridge_socket socket, Body body) {
    auto worker = std::make_unique<bridge_worker>();
    auto &finished = worker->finished;
    worker->thread = std::thread([&finished, socket = std::move(socket), body = std::move(body)]() mutable {
      try {
        body(socket);
      }
      catch (...) {
      }
      boost::system::error_code ignored;
      socket.close(ignored);
      finished.store(true);
    });
    workers.push_back(std::move(worker));
  }

  // Joins and removes the finished ones; the others keep their order.
  inline void reap_finished(worker_list &workers) {
    for (auto it = workers.begin(); it != workers.end();) {
      if ((*it)->finished.load()) {
        (*it)->thread.join();
        it = workers.erase(it);
      }
      else {
        ++it;
      }
    }
  }

  inline std::size_t unfinished_count(const worker_list &workers) {
    std::size_t count = 0;
    for (const auto &worker : workers) {
      count += worker->finished.load() ? 0 : 1;
    }
    return count;
  }

  inline void join_all(worker_list &workers) {
    for (auto &worker : workers) {
      if (worker->thread.joinable()) {
        worker->thread.join();
      }
    }
    workers.clear();
  }

}  // namespace browser
