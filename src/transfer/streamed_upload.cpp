/*
 * Streams an upload into an exclusively created staging file and gives it its final name only once
 * length, digest and flush have succeeded. create_upload_file returns the state object,
 * write_upload_piece must then be called in stream order, and finish_streamed_upload comes last.
 * Errors are thrown and leave the staging path set, so destroying the object is what removes a
 * partial file. The registry is a mutex-guarded set of staging file names.
 */
#include "transfer/streamed_upload.h"

#include "transfer/transfer_names.h"

#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace file_transfer {

  namespace {

    [[noreturn]] void fail(const char *text) {
      throw std::runtime_error(text);
    }

    constexpr const char *write_failure = "Cannot write upload; check destination space and permissions";

  }  // namespace

  void staging_registry::add(const std::string &name) {
    std::lock_guard lock(mutex_);
    names_.insert(name);
  }

  void staging_registry::remove(const std::string &name) {
    std::lock_guard lock(mutex_);
    names_.erase(name);
  }

  bool staging_registry::contains(const std::string &name) {
    std::lock_guard lock(mutex_);
    return names_.count(name) > 0;
  }

  std::size_t staging_registry::size() {
    std::lock_guard lock(mutex_);
    return names_.size();
  }

  streamed_upload::~streamed_upload() {
    if (fd >= 0) {
      ::close(fd);
    }
    // A non-empty path means the staging name may still exist, which covers each failure after
    // creation.
    if (!staging_path.empty()) {
      ::unlink(staging_path.c_str());
      if (registry) {
        registry->remove(staging_path.filename().string());
      }
    }
  }

  std::unique_ptr<streamed_upload> create_upload_file(std::filesystem::path destination, const std::string &name,
                                                      std::uint64_t declared, const std::string &expected_sha256,
                                                      const std::filesystem::path &staging_directory,
                                                      std::shared_ptr<journal_file> journal_lock) {
    auto upload = std::make_unique<streamed_upload>();
    upload->destination = std::move(destination);
    upload->name = name;
    upload->expected_sha256 = expected_sha256;
    upload->declared = declared;
    upload->journal_lock = std::move(journal_lock);
    // The name and size checks come before any directory or file is created, so a refused request
    // leaves nothing on disk.
    if (!is_upload_name(name)) {
      fail("Invalid filename");
    }
    if (declared > largest_exact_byte_count) {
      fail("File exceeds the exact protocol byte-counter range");
    }
    upload->digest.emplace("Cannot initialize upload checksum");
    std::filesystem::create_directories(upload->destination);
    auto id = random_transfer_id("Cannot allocate upload identity");
    // The staging directory must be on the destination's file system, because neither the rename
    // nor the hard link used for publishing can cross file systems.
    auto staging = (staging_directory.empty() ? upload->destination : staging_directory) / (std::string(staging_prefix) + id);
    int fd;
    do {
      // O_EXCL makes an existing entry of this name an error instead of reusing it.
      fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      fail("Cannot create upload file; check destination permissions and free space");
    }
    // From here the object owns the descriptor and the staging file, and its destructor cleans up
    // both.
    upload->fd = fd;
    upload->staging_path = staging;
    return upload;
  }

  void write_upload_piece(streamed_upload &upload, const char *data, std::size_t length) {
    // Subtracting cannot wrap, because written never passes declared, while adding length to
    // written could. With 10 declared and 8 written, a piece of 3 exceeds the remaining 2 and is
    // refused before any byte reaches the file.
    if (length > upload.declared - upload.written) {
      fail("Upload exceeded declared size");
    }
    std::size_t done = 0;
    while (done < length) {
      auto written = ::write(upload.fd, data + done, length - done);
      if (written < 0 && errno == EINTR) {
        continue;
      }
      if (written <= 0) {
        fail(write_failure);
      }
      // A write may take only part of the data, so the loop goes on from the first unwritten byte.
      done += static_cast<std::size_t>(written);
    }
    if (!upload.digest || !upload.digest->update(data, length)) {
      fail("Cannot verify upload checksum");
    }
    upload.written += length;
  }

  nlohmann::json finish_streamed_upload(streamed_upload &upload) {
    if (upload.written != upload.declared) {
      fail("Incomplete upload");
    }
    auto digest = upload.digest ? upload.digest->finish() : std::string();
    if (digest.empty()) {
      fail("Cannot verify upload checksum");
    }
    // The digest is lowercase hex and the comparison is exact, so the expected value must be
    // lowercase too.
    if (!upload.expected_sha256.empty() && upload.expected_sha256 != digest) {
      fail("Upload checksum mismatch; source file may have changed");
    }
    // The data is flushed before the final name appears, so that name does not come to stand for
    // unflushed content.
    if (::fsync(upload.fd) != 0) {
      fail("Cannot flush upload to disk");
    }
    int fd = upload.fd;
    // Cleared before closing, so that the destructor cannot close the same number again after a
    // failure.
    upload.fd = -1;
    if (::close(fd) != 0) {
      fail("Cannot close upload file");
    }

    std::string saved_as;
    // Try 0 uses the requested name and later ones a numbered variant. Only EEXIST moves on to the
    // next number, and 9999 is the last one tried.
    for (unsigned n = 0;; ++n) {
      auto candidate = n == 0 ? upload.name : numbered_file_name(upload.name, n);
      auto target = upload.destination / candidate;
      int result = renames().no_replace(AT_FDCWD, upload.staging_path.c_str(), AT_FDCWD, target.c_str());
      if (result != 0 && (errno == EINVAL || errno == ENOSYS)) {
        // No no-replace rename here: a hard link never replaces either.
        result = ::link(upload.staging_path.c_str(), target.c_str());
      }
      if (result == 0) {
        saved_as = candidate;
        break;
      }
      // errno comes from the link when the fallback ran, otherwise from the rename.
      if (errno != EEXIST) {
        fail("Cannot finalize upload without replacing an existing file");
      }
      if (n == 9999) {
        fail("Too many files with the same name");
      }
    }
    // After a rename the staging name is already gone, hence ENOENT counts as success. After a
    // hard link this drops the second name. On another error the path stays set and the destructor
    // tries once more.
    if (::unlink(upload.staging_path.c_str()) == 0 || errno == ENOENT) {
      if (upload.registry) {
        upload.registry->remove(upload.staging_path.filename().string());
      }
      upload.staging_path.clear();
    }
    return {
      {"bytes", upload.written}, {"dir", upload.destination.string()}, {"protocol", 1},
      {"saved_as", saved_as},    {"sha256", digest},                   {"status", true},
    };
  }

}  // namespace file_transfer
