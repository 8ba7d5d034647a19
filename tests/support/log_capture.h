#pragma once
// Collects every log record written while it lives as "Label: message" lines.
// The backend shares the collected text: a thread still in the middle of
// writing a record when the capture goes keeps writing into live memory.

#include "foundation/logging.h"

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/make_shared.hpp>

#include <sstream>
#include <string>

class log_capture {
public:
  log_capture() {
    auto backend = boost::make_shared<boost::log::sinks::text_ostream_backend>();
    backend->add_stream(lines_);
    sink_ = boost::make_shared<sink_t>(backend);
    sink_->set_formatter([](const boost::log::record_view &record, boost::log::formatting_ostream &out) {
      auto level = boost::log::extract<int>("Severity", record);
      auto message = boost::log::extract<std::string>("Message", record);
      out << logging::level_label(level ? *level : -1) << (message ? *message : std::string {});
    });
    boost::log::core::get()->add_sink(sink_);
  }

  ~log_capture() { boost::log::core::get()->remove_sink(sink_); }

  log_capture(const log_capture &) = delete;
  log_capture &operator=(const log_capture &) = delete;

  std::string text() {
    // Holding the backend keeps writers out while the text is read.
    auto backend = sink_->locked_backend();
    backend->flush();
    return lines_->str();
  }

  bool contains(const std::string &line) { return text().find(line) != std::string::npos; }

  int count(const std::string &needle) {
    auto all = text();
    int n = 0;
    for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + needle.size())) {
      ++n;
    }
    return n;
  }

private:
  using sink_t = boost::log::sinks::synchronous_sink<boost::log::sinks::text_ostream_backend>;
  boost::shared_ptr<std::stringstream> lines_ = boost::make_shared<std::stringstream>();
  boost::shared_ptr<sink_t> sink_;
};
