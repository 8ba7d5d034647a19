#pragma once
// UDP send primitives of the stream transport: one datagram, or a run of
// equal-size blocks (video shards) to one peer with as few system calls as
// possible, each leaving from a chosen local address. The sockets belong to
// the stream transport.

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <span>

namespace platf {

  struct datagram_request {
    const std::uint8_t *header;  // may be null
    std::uint64_t header_size;
    const std::uint8_t *payload;
    std::uint64_t payload_size;
    int socket;
    boost::asio::ip::address target_address;
    std::uint16_t target_port;  // host order
    boost::asio::ip::address source_address;
  };

  // Memory that, concatenated with the other buffers of a request, holds the
  // block payloads back to back; a block never straddles two buffers.
  struct payload_buffer {
    const std::uint8_t *data;
    std::uint64_t size;
  };

  struct datagram_batch_request {
    const std::uint8_t *headers;  // one every header_size bytes, may be null
    std::uint64_t header_size;
    std::span<const payload_buffer> payload_buffers;
    std::uint64_t payload_size;
    std::uint64_t block_offset;  // first block to send, for headers and payloads alike
    std::uint64_t block_count;
    int socket;
    boost::asio::ip::address target_address;
    std::uint16_t target_port;
    boost::asio::ip::address source_address;
  };

  // How much of a batch the kernel took: blocks block_offset .. block_offset + sent - 1
  // went out, none after them. A caller finishing the run by other means
  // starts at block_offset + sent, so no block is sent twice.
  struct batch_result {
    std::uint64_t sent;
    std::uint64_t requested;

    explicit operator bool() const { return sent == requested; }
  };

  // True when the kernel accepted the datagram; waits while the send buffer is full.
  bool send_datagram(const datagram_request &request);

  // Segmentation offload in groups of at most 43 blocks, falling back to one
  // sendmmsg run when the first offload send fails.
  batch_result send_datagram_batch(const datagram_batch_request &request);

}  // namespace platf
