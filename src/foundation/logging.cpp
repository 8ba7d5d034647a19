#include "logging.h"

#include "display_device/logging.h"
#include "foundation/log_backlog_writer.h"
#include "foundation/log_file.h"
#include "foundation/log_record_queue.h"
#include "foundation/test_overrides.h"

#include <boost/format.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/sinks/async_frontend.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>

extern "C" {
#include <libavutil/log.h>
}

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <future>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>

namespace logging {

  namespace bl = boost::log;

  namespace detail {
    // Every line into the log file first, then to the console, which takes
    // it only while it keeps up (see log_backlog_writer.h).
    class host_log_backend:
        public bl::sinks::basic_formatted_sink_backend<
          char, bl::sinks::combine_requirements<bl::sinks::synchronized_feeding, bl::sinks::flushing>::type> {
    public:
      host_log_backend(std::unique_ptr<log_file> file, std::unique_ptr<backlog_writer> console):
          file_(std::move(file)), console_(std::move(console)) {}

      void consume(const bl::record_view &, const string_type &line) {
        write_line(line);
        if (const auto dropped = dropping_record_queue::dropped_after_taken()) {
          write_line(dropped_lines_line(dropped), dropped);
        }
      }

      // What a regular file has is written already; the console, and a log
      // that is no regular file, get a while.
      void flush() {
        const auto deadline = std::chrono::steady_clock::now() + log_drain_limit;
        console_->drain(deadline);
        if (file_) {
          file_->drain(deadline);
        }
      }

      log_file *file() { return file_.get(); }

    private:
      // `lines`: the lines a note of lines missing stands for.
      void write_line(std::string_view line, std::uint64_t lines = 1) {
        std::string text {line};
        if (text.empty() || text.back() != '\n') {
          text += '\n';
        }
        if (file_) {
          file_->write_line(text, lines);
        }
        console_->write_line(text);
        // Said where it happened: a turnover that lost the full file's
        // lines. The file has its own copy of the warning.
        if (const auto warning = file_ ? file_->take_console_warning() : std::nullopt) {
          console_->write_line(format_line(3, *warning) + '\n');
        }
      }

      std::unique_ptr<log_file> file_;
      std::unique_ptr<backlog_writer> console_;
    };
  }  // namespace detail

  using text_sink = bl::sinks::asynchronous_sink<detail::host_log_backend, detail::dropping_record_queue>;

  // Built before any other static object, so defaults computed during static
  // initialisation (the host name, the configuration directory) may log.
#define VELTRANE_EARLY __attribute__((init_priority(101)))
  VELTRANE_EARLY severity_logger verbose_log(bl::keywords::severity = 0);
  VELTRANE_EARLY severity_logger debug_log(bl::keywords::severity = 1);
  VELTRANE_EARLY severity_logger info_log(bl::keywords::severity = 2);
  VELTRANE_EARLY severity_logger warning_log(bl::keywords::severity = 3);
  VELTRANE_EARLY severity_logger error_log(bl::keywords::severity = 4);
  VELTRANE_EARLY severity_logger fatal_log(bl::keywords::severity = 5);
#undef VELTRANE_EARLY

  namespace {
    std::mutex sink_mutex;
    boost::shared_ptr<text_sink> sink;

    std::string current_time_text() {
      auto now = std::chrono::system_clock::now();
      auto seconds = std::chrono::system_clock::to_time_t(now);
      auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
      std::tm local {};
      localtime_r(&seconds, &local);
      char text[64];
      auto n = std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S.", &local);
      std::snprintf(text + n, sizeof(text) - n, "%03u", static_cast<unsigned>(millis));
      return text;
    }

    // The console's line after a gap: where the lines it missed are, if anywhere.
    backlog_writer::left_out_line left_out_note(std::string file_path) {
      return [file_path = std::move(file_path)](std::uint64_t count) {
        auto text = wrap_in_brackets(std::to_string(count)) + " log lines were not shown here: standard output fell behind";
        if (!file_path.empty()) {
          text += "; the log file " + wrap_in_brackets(file_path) + " has them";
        }
        return format_line(3, text) + '\n';
      };
    }

    void format_record(const bl::record_view &record, bl::formatting_ostream &out) {
      auto level = bl::extract<int>("Severity", record);
      auto message = bl::extract<std::string>("Message", record);
      out << format_line(level ? *level : -1, message ? *message : std::string {});
    }
  }  // namespace

  std::string_view level_label(int level) {
    static constexpr std::string_view labels[] {
      "Verbose: ", "Debug: ", "Info: ", "Warning: ", "Error: ", "Fatal: "
    };
    if (level < 0 || level > 5) {
      return {};
    }
    return labels[level];
  }

  std::string format_line(int level, std::string_view message) {
    std::string line;
    line.reserve(40 + message.size());
    line += '[';
    line += current_time_text();
    line += "]: ";
    line += level_label(level);
    line += message;
    return line;
  }

  std::string wrap_in_brackets(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '[';
    out += text;
    out += ']';
    return out;
  }

  std::string clip_peer_text(std::string_view text) {
    return clip_peer_text(text, text.size());
  }

  std::string clip_peer_text(std::string_view text, std::size_t whole_size) {
    std::size_t end = text.size();
    if (end > peer_text_limit) {
      // Not inside a UTF-8 sequence: back over its continuation bytes (at most three).
      end = peer_text_limit;
      for (int step = 0; step < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++step) {
        --end;
      }
    }
    std::string out;
    out.reserve(end + 32);
    // A line break or other control byte would let a peer forge a line of its own.
    for (char c : text.substr(0, end)) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || byte == 0x7F) {
        static constexpr char hex[] = "0123456789abcdef";
        out += "\\x";
        out += hex[byte >> 4];
        out += hex[byte & 0xF];
      }
      else {
        out += c;
      }
    }
    if (end < text.size() || text.size() < whole_size) {
      out += "... (cut from ";
      out += std::to_string(std::max(whole_size, text.size()));
      out += " bytes)";
    }
    return out;
  }

  std::wstring wrap_in_brackets(std::wstring_view text) {
    std::wstring out;
    out.reserve(text.size() + 2);
    out += L'[';
    out += text;
    out += L']';
    return out;
  }

  deinit_t::~deinit_t() {
    stop_logging();
  }

  std::unique_ptr<deinit_t> configure_logging(int min_level, const std::string &log_file) {
    stop_logging();
    setup_av_logging(min_level);
    setup_libdisplaydevice_logging(min_level);

    std::unique_lock lock {sink_mutex};
    std::unique_ptr<logging::log_file> file;
    int open_error = 0;
    if (!log_file.empty()) {
      const auto limit = test_override("VELTRANE_TEST_LOG_FILE_LIMIT");
      file = std::make_unique<logging::log_file>(log_file, limit ? std::stoull(*limit) : log_file_limit);
      open_error = file->open_error();
      // Left off also where it is standard output's own file, which gets
      // every line from the console already.
      if (!file->is_open()) {
        file.reset();
      }
    }
    auto console = std::make_unique<backlog_writer>(STDOUT_FILENO, left_out_note(file ? log_file : std::string {}));
    sink = boost::make_shared<text_sink>(boost::make_shared<detail::host_log_backend>(std::move(file), std::move(console)));
    sink->set_filter(bl::expressions::attr<int>("Severity") >= min_level);
    sink->set_formatter(&format_record);
    bl::core::get()->add_sink(sink);
    lock.unlock();
    if (open_error != 0) {
      BOOST_LOG(warning_log) << "Couldn't open the log file " << wrap_in_brackets(log_file) << ": "
                             << std::generic_category().message(open_error)
                             << ". The log goes to standard output only";
    }
    return std::make_unique<deinit_t>();
  }

  void stop_logging() {
    std::lock_guard lock {sink_mutex};
    if (!sink) {
      return;
    }
    bl::core::get()->remove_sink(sink);
    sink->stop();
    sink->flush();
    sink.reset();
  }

  void log_to_file_only(int level, std::string_view message) {
    std::lock_guard lock {sink_mutex};
    if (!sink) {
      return;
    }
    auto backend = sink->locked_backend();
    if (auto *file = backend->file()) {
      file->write_line(format_line(level, message));
    }
  }

  void flush_sink() {
    std::lock_guard lock {sink_mutex};
    if (sink) {
      sink->flush();
    }
  }

  bool flush_sink_within(std::chrono::milliseconds limit) {
    auto flushed = std::make_shared<std::promise<void>>();
    auto done = flushed->get_future();
    // Left to finish on its own past the limit: its caller is about to end the process.
    std::thread {[flushed] {
      flush_sink();
      flushed->set_value();
    }}.detach();
    return done.wait_for(limit) == std::future_status::ready;
  }

  void setup_av_logging(int min_level) {
    av_log_set_level(min_level <= 0 ? AV_LOG_DEBUG : AV_LOG_QUIET);
    av_log_set_callback(&forward_ffmpeg_log);
  }

  void forward_ffmpeg_log(void *context, int level, const char *format, va_list args) {
    // A custom callback sees every message; honour the level chosen above.
    if (level > av_log_get_level()) {
      return;
    }
    // FFmpeg keeps whether the next piece starts a line between calls; each
    // thread builds its own lines, so each keeps its own.
    thread_local int print_prefix = 1;
    char buffer[1024];
    av_log_format_line(context, level, format, args, buffer, sizeof(buffer), &print_prefix);
    if (level <= AV_LOG_ERROR) {
      BOOST_LOG(error_log) << buffer;
    }
    else if (level <= AV_LOG_WARNING) {
      BOOST_LOG(warning_log) << buffer;
    }
    else if (level <= AV_LOG_INFO) {
      BOOST_LOG(info_log) << buffer;
    }
    else if (level <= AV_LOG_VERBOSE) {
      BOOST_LOG(debug_log) << buffer;
    }
    else {
      BOOST_LOG(verbose_log) << buffer;
    }
  }

  void setup_libdisplaydevice_logging(int min_level) {
    using dd_level = display_device::Logger::LogLevel;
    auto &library_logger = display_device::Logger::instance();
    library_logger.changeLevel(static_cast<dd_level>(std::clamp(min_level, 0, 5)));
    library_logger.installCallback([](dd_level level, const std::string &message) {
      static severity_logger *const by_level[] {&verbose_log, &debug_log, &info_log, &warning_log, &error_log, &fatal_log};
      const auto index = static_cast<int>(level);
      if (index < 0 || index > 5) {
        return;
      }
      BOOST_LOG(*by_level[index]) << message;
    });
  }

  std::string format_min_max_avg(std::string_view name, std::string_view unit, double min, double max, double avg) {
    auto number = [](double value) {
      return (boost::format("%1$.2f") % value).str();
    };
    std::string text {name};
    text += " (min/max/avg): ";
    text += number(min) + std::string {unit} + "/" + number(max) + std::string {unit} + "/" + number(avg) + std::string {unit};
    return text;
  }

  void print_usage(const char *program_name) {
    std::cout
      << "Usage: " << program_name << " [options] [/path/to/configuration_file] [--cmd]\n"
         "    Any configurable option can be overwritten with: \"name=value\"\n"
         "\n"
         "    Note: The configuration will be created if it doesn't exist.\n"
         "\n"
         "    --help                    | print help\n"
         "    --creds username password | set user credentials for the Web manager\n"
         "    --version                 | print the version of veltrane\n"
         "\n"
         "    flags\n"
         "        -0 | Read PIN from stdin\n"
         "        -1 | Do not load previously saved state and do retain any state after shutdown\n"
         "           | Effectively starting as if for the first time without overwriting any pairings with your devices\n"
         "        -2 | Force replacement of headers in video stream\n"
         "        -p | Enable/Disable UPnP\n"
         "\n";
  }

}  // namespace logging
