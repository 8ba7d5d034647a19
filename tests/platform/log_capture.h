#pragma once
// Collects every log record written while alive as "Label: message" lines.

#include "foundation/logging.h"

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace test_support {

  class log_lines_backend: public boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding> {
  public:
    void consume(const boost::log::record_view &record) {
      auto level = boost::log::extract<int>("Severity", record);
      auto message = boost::log::extract<std::string>("Message", record);
      std::lock_guard lock {mutex_};
      lines_.push_back(std::string {logging::level_label(level ? *level : -1)} + (message ? *message : ""));
    }

    std::vector<std::string> lines() {
      std::lock_guard lock {mutex_};
      return lines_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
  };

  class log_capture {
  public:
    log_capture():
        backend_(boost::make_shared<log_lines_backend>()),
        sink_(boost::make_shared<boost::log::sinks::synchronous_sink<log_lines_backend>>(backend_)) {
      boost::log::core::get()->add_sink(sink_);
    }
    ~log_capture() { boost::log::core::get()->remove_sink(sink_); }
    log_capture(const log_capture &) = delete;
    log_capture &operator=(const log_capture &) = delete;

    std::vector<std::string> lines() const { return backend_->lines(); }

    std::vector<std::string> lines_containing(const std::string &text) const {
      std::vector<std::string> found;
      for (auto &line : lines()) {
        if (line.find(text) != std::string::npos) {
          found.push_back(line);
        }
      }
      return found;
    }

    bool contains(const std::string &text) const { return !lines_containing(text).empty(); }

  private:
    boost::shared_ptr<log_lines_backend> backend_;
    boost::shared_ptr<boost::log::sinks::synchronous_sink<log_lines_backend>> sink_;
  };

}  // namespace test_support
