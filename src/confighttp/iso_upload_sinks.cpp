/*
 * Writes ISO upload bodies to disk as they arrive, through two sinks with one pattern: write()
 * records the first failure and drops later data, and finish() turns the recorded state into the
 * JSON reply. The whole-file sink collects the file part in a temporary file and renames it over
 * the target at the end. The chunk sink writes straight into the partial file at the offset from
 * the query, so successive requests build it up. Each sink owns its descriptor and closes it in
 * finish() or, if that is never reached, in its destructor.
 */
#include "confighttp/iso_upload_sinks.h"
#include "confighttp/iso_upload_files.h"
#include "confighttp/multipart_file_reader.h"
#include "confighttp/vm_request.h"

#include "foundation/config.h"
#include "foundation/logging.h"

#include <httpkit/request_head.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <random>

namespace confighttp {

  namespace fs = std::filesystem;

  namespace {

    // Every byte at `offset`: the file grows over a gap, whose bytes read
    // as zero. 0 or the error number.
    int write_at(int fd, std::uint64_t offset, std::string_view data) {
      // Compared by subtraction because offset plus size could wrap; it must pass before offset is
      // cast to the signed off_t.
      if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
          data.size() > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - offset) {
        return EFBIG;
      }
      auto position = static_cast<off_t>(offset);
      while (!data.empty()) {
        auto written = ::pwrite(fd, data.data(), data.size(), position);
        if (written < 0) {
          if (errno == EINTR) {
            continue;
          }
          return errno;
        }
        // pwrite may take fewer bytes than asked. Of 100 bytes at offset 50 with 60 written, the
        // next call writes the remaining 40 at 110.
        data.remove_prefix(static_cast<std::size_t>(written));
        position += written;
      }
      return 0;
    }

    // 0, or the error number of the close.
    int close_file(int &fd) {
      int error = fd >= 0 && ::close(fd) != 0 ? errno : 0;
      // Reset even when the close failed, so that a second call, such as the destructor's after
      // finish(), does nothing and can't close a reused number.
      fd = -1;
      return error;
    }

    std::optional<std::uint64_t> offset_of(const std::string &text) {
      // The standard reading: leading blanks skipped, digits up to the first
      // other character; no digit or more than 64 bits is no offset.
      try {
        // "12abc" gives 12. Both exceptions stoull throws, for no digits and for overflow, are
        // logic errors.
        return std::stoull(text);
      }
      catch (const std::logic_error &) {
        return std::nullopt;
      }
    }

    nlohmann::json refusal(const std::string &text) {
      return {{"status", false}, {"error", text}};
    }

    // Bytes pass from write() through reader_ to store(), which opens the temporary file when the
    // first content arrives. setup_refusal_ holds a reason found before that file is created,
    // write_error_ a system error. Either one stops the storing, while reader_ reads on so that
    // finish() can still tell whether the part ended.
    class file_upload: public iso_upload_sink {
    public:
      explicit file_upload(std::string_view content_type): reader_(content_type) {}

      ~file_upload() override {
        close_file(fd_);
        // A name still held here means the file never became the target, as after a broken
        // connection or a write error.
        if (!spool_.empty()) {
          ::unlink(spool_.c_str());
        }
      }

      void write(std::string_view piece) override {
        reader_.feed(piece, [this](std::string_view data) { store(data); });
      }

      nlohmann::json finish() override {
        // The failures in the order the whole body would be judged in.
        if (!reader_.has_boundary()) {
          return refusal("Missing multipart boundary");
        }
        if (!reader_.file_complete() || reader_.file_size() == 0) {
          return refusal("No file uploaded");
        }
        if (setup_refusal_) {
          return refusal(*setup_refusal_);
        }
        int error = write_error_;
        // The close runs whatever error holds, but its result counts only when no write failed
        // before. It comes ahead of the rename because a close can report a late write error, and
        // such a file must not replace the target.
        if (int closed = close_file(fd_); error == 0) {
          error = closed;
        }
        // Both names lie in the same directory, so the rename replaces an existing image in one
        // step.
        if (error == 0 && ::rename(spool_.c_str(), target_.c_str()) != 0) {
          error = errno;
        }
        nlohmann::json reply {{"status", error == 0}, {"filename", reader_.filename()}, {"size_bytes", written_}};
        if (error != 0) {
          reply["error"] = "Failed to write file: " + error_reason(error);
          BOOST_LOG(error_log) << "ISO upload failed: " << target_.string() << ": " << error_reason(error);
          return reply;
        }
        spool_.clear();
        return reply;
      }

    private:
      void store(std::string_view data) {
        if (setup_refusal_ || write_error_ != 0) {
          return;
        }
        // A failed open_spool() has set setup_refusal_ or write_error_, so the test above keeps
        // later data from trying again.
        if (fd_ < 0 && !open_spool()) {
          return;
        }
        if (int error = write_at(fd_, written_, data)) {
          write_error_ = error;
          return;
        }
        written_ += data.size();
      }

      // At the file part's first byte, when its name is known.
      bool open_spool() {
        if (auto refused = iso_directory_refusal()) {
          setup_refusal_ = *refused;
          return false;
        }
        // Only an image's plain name: the library never holds scripts or
        // other files a form could slip in.
        auto target = is_plain_iso_name(reader_.filename()) ? path_below(config::vm.vm_iso_dir, reader_.filename()) :
                                                              std::nullopt;
        if (!target) {
          setup_refusal_ = "Invalid filename";
          return false;
        }
        target_ = *target;
        std::random_device random;
        for (int attempt = 0; attempt < 16 && fd_ < 0; ++attempt) {
          // Two numbers of eight hex digits and the terminating zero.
          char tag[17];
          std::snprintf(tag, sizeof(tag), "%08x%08x", random(), random());
          spool_ = target_.parent_path() / ("." + target_.filename().string() + ".upload-" + tag);
          // O_EXCL fails on a name already in use, so two uploads of the same image never share a
          // file. That case draws a new tag, for at most 16 attempts; another error ends the loop
          // at once.
          fd_ = ::open(spool_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
          if (fd_ < 0 && errno != EEXIST) {
            break;
          }
        }
        if (fd_ < 0) {
          // errno is still that of the last open. The name must be forgotten too: after EEXIST it
          // belongs to someone else's file, which the destructor would delete.
          write_error_ = errno;
          spool_.clear();
          return false;
        }
        return true;
      }

      multipart_file_reader reader_;
      std::optional<std::string> setup_refusal_;
      fs::path target_;
      fs::path spool_;  // removed unless it became the target
      int fd_ = -1;
      int write_error_ = 0;
      std::uint64_t written_ = 0;
    };

    // The constructor makes all the checks and opens the file. It keeps a refusal in refused_ for
    // finish() to report, so until finish() an empty refused_ means that fd_ is open.
    class chunk_upload: public iso_upload_sink {
    public:
      explicit chunk_upload(std::string_view query_string) {
        auto query = httpkit::parse_query_string(query_string);
        auto name = query.find("filename");
        auto offset_text = query.find("offset");
        if (name == query.end() || offset_text == query.end()) {
          refused_ = "Missing filename or offset";
          return;
        }
        if (!is_plain_iso_name(name->second)) {
          refused_ = not_plain_iso_name;
          return;
        }
        auto offset = offset_of(offset_text->second);
        if (!offset) {
          refused_ = "Invalid offset";
          return;
        }
        if (auto refused = iso_directory_refusal()) {
          refused_ = *refused;
          return;
        }
        offset_ = *offset;
        const auto path = iso_partial_file(name->second);
        // Offset 0 starts over and discards an earlier partial file. A later offset neither
        // creates nor truncates: the open fails when there is no partial file, and the earlier
        // chunks stay in place.
        const int flags = offset_ == 0 ? O_WRONLY | O_CREAT | O_TRUNC : O_RDWR;
        fd_ = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY, 0644);
        if (fd_ < 0) {
          refused_ = "Cannot open upload temp file (check ISO directory permissions)";
        }
      }

      ~chunk_upload() override { close_file(fd_); }

      void write(std::string_view piece) override {
        if (refused_ || write_error_ != 0) {
          return;
        }
        // The pieces of one chunk follow each other: at offset 1000, pieces of 300 and 200 bytes
        // go to 1000 and 1300, and finish() reports 1500 as "received", where the next chunk
        // begins.
        if (int error = write_at(fd_, offset_ + received_, piece)) {
          write_error_ = error;
          return;
        }
        received_ += piece.size();
      }

      nlohmann::json finish() override {
        if (refused_) {
          return refusal(*refused_);
        }
        int error = write_error_;
        if (int closed = close_file(fd_); error == 0) {
          error = closed;
        }
        if (error != 0) {
          return refusal("Failed to write upload chunk: " + error_reason(error));
        }
        return {{"status", true}, {"received", offset_ + received_}};
      }

    private:
      std::optional<std::string> refused_;
      int fd_ = -1;
      int write_error_ = 0;
      std::uint64_t offset_ = 0;
      std::uint64_t received_ = 0;
    };

  }  // namespace

  std::unique_ptr<iso_upload_sink> iso_file_upload(std::string_view content_type) {
    return std::make_unique<file_upload>(content_type);
  }

  std::unique_ptr<iso_upload_sink> iso_chunk_upload(std::string_view query_string) {
    return std::make_unique<chunk_upload>(query_string);
  }

}  // namespace confighttp
