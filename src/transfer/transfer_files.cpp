// Transfer files: opening without following links, sizes, identities and
// revisions, whole reads and writes, hashing and bounded reads.
#include "transfer/transfer_digest.h"
#include "transfer/transfer_fs.h"
#include "transfer/transfer_names.h"

#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace file_transfer {

  namespace {

    [[noreturn]] void fail(const char *text) {
      throw std::runtime_error(text);
    }

    // Returns the whole status from one fstat, so values taken from it belong to the same moment.
    struct stat status_of(int fd, const char *failure) {
      struct stat status {};
      if (::fstat(fd, &status) != 0) {
        fail(failure);
      }
      return status;
    }

    std::string identity_text(const struct stat &status) {
      return std::to_string(static_cast<std::uint64_t>(status.st_dev)) + ":" + std::to_string(static_cast<std::uint64_t>(status.st_ino));
    }

  }  // namespace

  journal_file::~journal_file() {
    if (fd >= 0) {
      ::close(fd);
    }
  }

  file_ptr open_transfer_file(const directory_handle &directory, std::string_view name, bool create, bool writable) {
    if (!is_portable_filename(name)) {
      fail("Invalid file component");
    }
    // Non-blocking, so that a FIFO planted under the name never stalls the open.
    int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    // Creating implies read and write access whatever writable says, and O_EXCL makes an existing
    // name fail. The mode 0600 passed below matters only in this case.
    if (create) {
      flags |= O_RDWR | O_CREAT | O_EXCL;
    }
    else {
      flags |= writable ? O_RDWR : O_RDONLY;
    }
    std::string terminated(name);
    int fd;
    do {
      fd = ::openat(directory.fd, terminated.c_str(), flags, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      fail("Cannot safely open transfer file");
    }
    // The handle takes the descriptor before the type check, so a directory or device that is
    // refused still gets closed.
    auto file = std::make_unique<journal_file>(fd);
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
      fail("Not a regular transfer file");
    }
    return file;
  }

  // Checks the type as well, since st_size is a byte count for regular files but not for every
  // kind of descriptor.
  std::uint64_t regular_file_size(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
      fail("Not a regular transfer file");
    }
    return static_cast<std::uint64_t>(status.st_size);
  }

  std::string file_identity(int fd) {
    return identity_text(status_of(fd, "Cannot identify file"));
  }

  // Joins device, inode, size and modification time in seconds and nanoseconds, as in
  // "2049:131:500:1700000000:25". Writing to the file or replacing it normally changes the text,
  // without any content being read.
  std::string file_revision(int fd) {
    auto status = status_of(fd, "Cannot inspect file revision");
    if (!S_ISREG(status.st_mode)) {
      fail("Not a regular transfer file");
    }
    return identity_text(status) + ":" + std::to_string(static_cast<std::uint64_t>(status.st_size)) + ":" +
           std::to_string(static_cast<std::int64_t>(status.st_mtim.tv_sec)) + ":" +
           std::to_string(static_cast<std::int64_t>(status.st_mtim.tv_nsec));
  }

  nlohmann::json file_fingerprint(const directory_handle &directory, std::string_view name) {
    if (!entry_exists(directory.fd, name)) {
      return nullptr;
    }
    // The three values come from one open descriptor, so replacing the name meanwhile cannot mix
    // two files. Hashing reads the whole file, so the cost grows with its size.
    auto file = open_transfer_file(directory, name, false, false);
    return {
      {"identity", file_identity(file->fd)},
      {"bytes", regular_file_size(file->fd)},
      {"sha256", sha256_file(*file)},
    };
  }

  // Returns 0 at the end of the file, and may return less than capacity before it. Callers that
  // need an exact amount must loop.
  std::size_t read_some(journal_file &file, void *buffer, std::size_t capacity) {
    while (true) {
      auto got = ::read(file.fd, buffer, capacity);
      if (got >= 0) {
        return static_cast<std::size_t>(got);
      }
      if (errno != EINTR) {
        fail("Cannot read transfer file");
      }
    }
  }

  // Writes from the descriptor's current position and advances it. A failure midway leaves the
  // part already written in the file.
  void write_all(journal_file &file, std::string_view bytes) {
    while (!bytes.empty()) {
      auto written = ::write(file.fd, bytes.data(), bytes.size());
      if (written < 0 && errno == EINTR) {
        continue;
      }
      if (written <= 0) {
        fail("Cannot write transfer file");
      }
      bytes.remove_prefix(static_cast<std::size_t>(written));
    }
  }

  void truncate_at(journal_file &file, std::uint64_t offset) {
    // off_t is signed, so a larger offset would turn negative in the cast. The seek is needed
    // because ftruncate does not move the position: after cutting 250 bytes to 100, the next write
    // starts at 100. An offset past the end extends the file with zeros.
    if (offset > static_cast<std::uint64_t>(INT64_MAX) || ::lseek(file.fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
      fail("Cannot seek transfer file");
    }
    int result;
    do {
      result = ::ftruncate(file.fd, static_cast<off_t>(offset));
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
      fail("Cannot truncate transfer file");
    }
  }

  void sync_file(int fd) {
    if (::fsync(fd) != 0) {
      fail("Cannot flush transfer file");
    }
  }

  // Rewinds first and leaves the position at the end of the file, so a caller that goes on writing
  // elsewhere must seek again. The descriptor must be readable.
  std::string sha256_file(journal_file &file) {
    if (::lseek(file.fd, 0, SEEK_SET) < 0) {
      fail("Cannot seek transfer file");
    }
    sha256_stream digest("Cannot initialize checksum");
    std::vector<char> block(65536, '\0');
    // A read of 0 bytes ends the loop, so an empty file yields the digest of no bytes.
    while (auto got = read_some(file, block.data(), block.size())) {
      if (!digest.update(block.data(), got)) {
        fail("Cannot hash transfer");
      }
    }
    auto text = digest.finish();
    if (text.empty()) {
      fail("Cannot finish checksum");
    }
    return text;
  }

  // Reads exactly the size found at the start. A file of exactly limit bytes is accepted, and the
  // check comes before the buffer is allocated, so an oversized file costs no memory.
  std::string read_bounded(const directory_handle &directory, std::string_view name, std::size_t limit) {
    auto file = open_transfer_file(directory, name, false, false);
    auto size = regular_file_size(file->fd);
    if (size > limit) {
      fail("Transfer state exceeds limit");
    }
    // Bytes appended after the size was taken are not read.
    std::string content(static_cast<std::size_t>(size), '\0');
    std::size_t have = 0;
    while (have < content.size()) {
      auto got = read_some(*file, content.data() + have, content.size() - have);
      // The file became shorter after its size was taken. Throwing keeps the zero padding of the
      // buffer from passing as content.
      if (got == 0) {
        fail("Incomplete transfer state");
      }
      have += got;
    }
    return content;
  }

}  // namespace file_transfer
