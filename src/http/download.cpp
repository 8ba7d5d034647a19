#include "http/url_helpers.h"

#include "foundation/file_utils.h"
#include "foundation/logging.h"

#include <curl/curl.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <system_error>
#include <unistd.h>

namespace http {

  namespace {

    bool directory_ready(const std::string &directory) {
      if (directory.empty()) {
        return true;
      }
      try {
        return ensure_directory_exists(directory);
      }
      catch (const std::filesystem::filesystem_error &) {
        return false;
      }
    }

    struct body_sink {
      std::FILE *file;
      std::uint64_t max_bytes;
      std::uint64_t written = 0;
    };

    // A short count makes libcurl end the transfer with a write error.
    std::size_t write_to_file(char *data, std::size_t size, std::size_t count, void *target) {
      auto &sink = *static_cast<body_sink *>(target);
      const std::uint64_t bytes = static_cast<std::uint64_t>(size) * count;
      if (sink.max_bytes != 0 && sink.written + bytes > sink.max_bytes) {
        return 0;
      }
      sink.written += bytes;
      return std::fwrite(data, 1, bytes, sink.file);
    }

    struct slist_deleter {
      void operator()(curl_slist *list) const { curl_slist_free_all(list); }
    };

    struct easy_handle_deleter {
      void operator()(CURL *handle) const { curl_easy_cleanup(handle); }
    };

    // The body goes to a temporary file beside the target, which replaces the
    // target only once the whole transfer succeeded.
    struct partial_file {
      std::string path;
      std::FILE *stream = nullptr;

      // Created with the mode a plain "wb" open would give the target.
      explicit partial_file(const std::string &target) {
        static std::atomic<unsigned> counter {0};
        for (int attempt = 0; attempt < 16 && !stream; ++attempt) {
          auto candidate = target + ".part-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
          int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
          if (fd < 0) {
            if (errno == EEXIST) {
              continue;
            }
            return;
          }
          stream = ::fdopen(fd, "wb");
          if (!stream) {
            ::close(fd);
            std::remove(candidate.c_str());
            return;
          }
          path = candidate;
        }
      }

      bool close() {
        auto *closing = stream;
        stream = nullptr;
        return closing && std::fclose(closing) == 0;
      }

      ~partial_file() {
        close();
        if (!path.empty()) {
          std::remove(path.c_str());
        }
      }
    };

  }  // namespace

  bool download_to_file(const std::string &url, const std::string &file, long min_tls_version, const download_limits &limits,
                        const download_route &route) {
    std::unique_ptr<CURL, easy_handle_deleter> curl(curl_easy_init());
    if (!curl) {
      BOOST_LOG(error_log) << "Couldn't create CURL instance";
      return false;
    }
    auto directory = parent_directory_of(file);
    if (!directory_ready(directory)) {
      BOOST_LOG(error_log) << "Couldn't create directory [" << directory << "]";
      return false;
    }
    partial_file partial(file);
    if (!partial.stream) {
      BOOST_LOG(error_log) << "Couldn't open [" << file << "]";
      return false;
    }

    auto *handle = curl.get();
    curl_easy_setopt(handle, CURLOPT_SSLVERSION, min_tls_version);
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    body_sink sink {partial.stream, limits.max_bytes};
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, write_to_file);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
    if (limits.max_bytes != 0) {
      // A declared length over the cap ends the transfer before the body.
      curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
    }
    std::unique_ptr<curl_slist, slist_deleter> resolve;
    if (!route.resolve.empty()) {
      resolve.reset(curl_slist_append(nullptr, route.resolve.c_str()));
      curl_easy_setopt(handle, CURLOPT_RESOLVE, resolve.get());
    }
    if (!route.ca_file.empty()) {
      curl_easy_setopt(handle, CURLOPT_CAINFO, route.ca_file.c_str());
    }
    // An error page is no image, a stalled server must not hold the caller's
    // thread, and no other scheme (file:, ftp:, ...) may be reached.
    curl_easy_setopt(handle, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);

    auto result = curl_easy_perform(handle);
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (result == CURLE_OK && status >= 400) {
      result = CURLE_HTTP_RETURNED_ERROR;
    }
    if (result != CURLE_OK) {
      BOOST_LOG(error_log) << "Couldn't download [" << url << ", code:" << static_cast<int>(result) << "]";
      return false;
    }
    if (!partial.close() || std::rename(partial.path.c_str(), file.c_str()) != 0) {
      BOOST_LOG(error_log) << "Couldn't open [" << file << "]";
      return false;
    }
    partial.path.clear();
    return true;
  }

}  // namespace http
