#pragma once
// A browser exchange without a transport: the request as a test sets it,
// the reply kept for the test to read.

#include "main/exchange.h"

#include <condition_variable>
#include <mutex>

namespace gateway_test {

  class fake_exchange: public quillmere::browser_exchange {
  public:
    std::string body;

    quillmere::outcome<std::string> read_body(std::size_t limit) override {
      if (body.size() > limit) {
        return quillmere::error("http: request body too large");
      }
      return body;
    }

    void reply(int status, quillmere::reply_headers headers, std::string content) override {
      std::lock_guard lock(mutex_);
      if (replied_) {
        return;
      }
      replied_ = true;
      status_ = status;
      headers_ = preset_headers;
      headers_.insert(headers_.end(), headers.begin(), headers.end());
      content_ = std::move(content);
      changed_.notify_all();
    }

    // Waits for the reply of a request task.
    bool wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
      std::unique_lock lock(mutex_);
      return changed_.wait_for(lock, limit, [this] { return replied_; });
    }

    int status() {
      std::lock_guard lock(mutex_);
      return status_;
    }
    std::string content() {
      std::lock_guard lock(mutex_);
      return content_;
    }
    std::string reply_header(const std::string &name) {
      std::lock_guard lock(mutex_);
      for (const auto &[key, value] : headers_) {
        if (key == name) {
          return value;
        }
      }
      return {};
    }
    quillmere::reply_headers reply_headers_sent() {
      std::lock_guard lock(mutex_);
      return headers_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool replied_ = false;
    int status_ = 0;
    quillmere::reply_headers headers_;
    std::string content_;
  };

}  // namespace gateway_test
