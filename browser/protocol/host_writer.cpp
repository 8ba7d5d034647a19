#include "protocol/host_writer.h"

#include "protocol/records.h"

namespace quillmere {

  error hostWriter::send(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    c.set_write_deadline(tcp_connection::clock::now() + std::chrono::milliseconds(500));
    return writeRecordLimit(c, bytes, 8192);
  }

}  // namespace quillmere
