#include "internal.h"

#include <cstring>

rudp_packet *rudp_packet_create(const void *data, std::size_t length, std::uint32_t flags) {
  auto *packet = rudp_detail::allocate<rudp_packet>();
  if (packet == nullptr) {
    return nullptr;
  }
  if (flags & RUDP_PACKET_FLAG_NO_ALLOCATE) {
    packet->data = static_cast<std::uint8_t *>(const_cast<void *>(data));
  } else if (length > 0) {
    packet->data = static_cast<std::uint8_t *>(rudp_malloc(length));
    if (packet->data == nullptr) {
      rudp_free(packet);
      return nullptr;
    }
    if (data != nullptr) {
      std::memcpy(packet->data, data, length);
    } else {
      std::memset(packet->data, 0, length);
    }
  }
  packet->reference_count = 0;
  packet->flags = flags;
  packet->data_length = length;
  return packet;
}

void rudp_packet_destroy(rudp_packet *packet) {
  if (packet == nullptr) {
    return;
  }
  if (packet->free_callback != nullptr) {
    packet->free_callback(packet);
  }
  if (!(packet->flags & RUDP_PACKET_FLAG_NO_ALLOCATE)) {
    rudp_free(packet->data);
  }
  rudp_free(packet);
}
