#pragma once
// A browser exchange without a transport: the request as a test sets it,
// the reply kept for the test to read. Its body is there at once, or, with
// `body_arrives_later`, only when the test hands it over.

#include "main/exchange.h"

#include <condition_variable>
#include <mutex>

namespace gateway_test {

  class fake_exchange: public quillmere::browser_exchange {
  public:
    std::string body;
    bool body_arrives_later = false;

    // Like the servers' exchanges: the context ends with the reply.
    fake_exchange() { ctx = quillmere::context::with_cancel(quillmere::context::background()); }

    void read_body(std::size_t limit, body_handler done) override {
      {
        std::lock_guard lock(mutex_);
        body_asked_ = true;
        limit_ = limit;
        if (body_arrives_later) {
          done_ = std::move(done);
          return;
        }
      }
      deliver(std::move(done), limit);
    }

    // The body of a `body_arrives_later` exchange is whole now.
    void body_arrived() {
      body_handler done;
      std::size_t limit;
      {
        std::lock_guard lock(mutex_);
        done = std::move(done_);
        limit = limit_;
      }
      if (done) {
        deliver(std::move(done), limit);
      }
    }

    bool body_asked() {
      std::lock_guard lock(mutex_);
      return body_asked_;
    }

    void reply(int status, quillmere::reply_headers headers, std::string content) override {
      ctx->cancel();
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
    void deliver(body_handler done, std::size_t limit) {
      if (body.size() > limit) {
        done(quillmere::error("http: request body too large"));
        return;
      }
      done(body);
    }

    std::mutex mutex_;
    body_handler done_;
    std::size_t limit_ = 0;
    bool body_asked_ = false;
    std::condition_variable changed_;
    bool replied_ = false;
    int status_ = 0;
    quillmere::reply_headers headers_;
    std::string content_;
  };

}  // namespace gateway_test
