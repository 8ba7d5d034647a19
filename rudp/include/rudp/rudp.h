#pragma once
// Reliable UDP transport of the control stream: one host bound to a UDP port
// serves up to 4095 peers, each with up to 255 channels carrying reliable,
// unreliable and unsequenced messages with fragmentation, acknowledgement,
// retransmission, round-trip estimation and flow control. Clients speak the
// same wire protocol, so every byte on the wire is fixed.
//
// A host and everything it owns belong to the one thread that services it.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

// ---- intrusive lists (the queues inside peers and channels) ----

struct rudp_list_node {
  rudp_list_node *next;
  rudp_list_node *previous;
};

// A circular list around a sentinel; empty when the sentinel points at itself.
struct rudp_list {
  rudp_list_node sentinel;
};

// ---- addresses, sockets, time, memory ----

// A socket address (IPv4, IPv6 or empty with family 0) and its length.
struct rudp_address {
  std::uint32_t length;
  sockaddr_storage storage;
};

using rudp_socket = int;

enum class rudp_socket_kind { datagram, stream };

enum rudp_socket_option : int {
  RUDP_SOCKOPT_NONBLOCK = 1,
  RUDP_SOCKOPT_RCVBUF = 3,
  RUDP_SOCKOPT_SNDBUF = 4,
  RUDP_SOCKOPT_REUSEADDR = 5,
  RUDP_SOCKOPT_RCVTIMEO = 6,
  RUDP_SOCKOPT_SNDTIMEO = 7,
  RUDP_SOCKOPT_NODELAY = 9,
  RUDP_SOCKOPT_TTL = 10,
  RUDP_SOCKOPT_QOS = 11,
};

enum rudp_socket_wait_flag : std::uint32_t {
  RUDP_SOCKET_WAIT_SEND = 1,
  RUDP_SOCKET_WAIT_RECEIVE = 2,
  RUDP_SOCKET_WAIT_INTERRUPT = 4,
};

// One piece of a gathered send or scattered receive.
struct rudp_buffer {
  void *data;
  std::size_t length;
};

// The transport's clock in milliseconds; comparisons are made modulo 2^32.
struct rudp_clock {
  std::uint32_t (*now)(void *context);
  void *context;
};

// Every allocation of the transport goes through these; a failed allocation
// is reported to the caller and never ends the process.
struct rudp_allocator {
  void *(*allocate)(std::size_t size);
  void (*release)(void *memory);
};

int rudp_initialize();
// Resolves the text (any family) and takes the first result; -1 leaves the record unchanged.
int rudp_address_set_host(rudp_address *address, const char *host);
// Stores the port in network order into an IPv4 or IPv6 address; -1 for any other family.
int rudp_address_set_port(rudp_address *address, std::uint16_t port);
// Family, port and address bytes; IPv6 flow information and scope id are not compared.
bool rudp_address_equal(const rudp_address &a, const rudp_address &b);

rudp_socket rudp_socket_create(int family, rudp_socket_kind kind);
int rudp_socket_bind(rudp_socket socket, const rudp_address *address);
int rudp_socket_get_address(rudp_socket socket, rudp_address *address);
void rudp_socket_destroy(rudp_socket socket);
int rudp_socket_set_option(rudp_socket socket, int option, int value);
// Bytes sent; 0 when the error is transient (would block, no route, address not available); -1 otherwise.
int rudp_socket_send(rudp_socket socket, const rudp_address *destination, const rudp_address *source,
                     const rudp_buffer *buffers, std::size_t buffer_count);
// Bytes received; 0 when nothing waits; -1 on error; -2 when the datagram was truncated.
// The destination is the address the datagram was sent to (from packet info).
int rudp_socket_receive(rudp_socket socket, rudp_address *sender, rudp_address *destination, rudp_buffer *buffers,
                        std::size_t buffer_count);
int rudp_socket_wait(rudp_socket socket, std::uint32_t *condition, std::uint32_t timeout_ms);

// Milliseconds of the monotonic clock, so wall-clock steps never move it.
std::uint32_t rudp_time_get();
std::uint32_t rudp_clock_monotonic(void *context);

void rudp_set_allocator(const rudp_allocator *allocator);  // null restores malloc/free
void *rudp_malloc(std::size_t size);
void rudp_free(void *memory);

// ---- packets ----

enum rudp_packet_flag : std::uint32_t {
  RUDP_PACKET_FLAG_RELIABLE = 1,
  RUDP_PACKET_FLAG_UNSEQUENCED = 2,
  RUDP_PACKET_FLAG_NO_ALLOCATE = 4,          // data is neither copied nor freed
  RUDP_PACKET_FLAG_UNRELIABLE_FRAGMENT = 8,  // large unreliable messages go as unreliable fragments
  RUDP_PACKET_FLAG_SENT = 0x100,             // set when the transport frees it after sending
};

struct rudp_packet {
  std::size_t reference_count;
  std::uint32_t flags;
  std::uint8_t *data;
  std::size_t data_length;
  void (*free_callback)(rudp_packet *packet);
  void *user_data;
};

rudp_packet *rudp_packet_create(const void *data, std::size_t length, std::uint32_t flags);
void rudp_packet_destroy(rudp_packet *packet);

// ---- channels, peers, hosts ----

struct rudp_channel {
  std::uint16_t outgoing_reliable_sequence_number;
  std::uint16_t outgoing_unreliable_sequence_number;
  std::uint16_t used_reliable_windows;
  std::uint16_t reliable_windows[16];
  std::uint16_t incoming_reliable_sequence_number;
  std::uint16_t incoming_unreliable_sequence_number;
  rudp_list incoming_reliable_commands;
  rudp_list incoming_unreliable_commands;
};

enum class rudp_peer_state : std::uint32_t {
  disconnected = 0,
  connecting = 1,
  acknowledging_connect = 2,
  connection_pending = 3,
  connection_succeeded = 4,
  connected = 5,
  disconnect_later = 6,
  disconnecting = 7,
  acknowledging_disconnect = 8,
  retired = 9,
};

enum rudp_peer_flag : std::uint16_t {
  RUDP_PEER_FLAG_NEEDS_DISPATCH = 1,
  RUDP_PEER_FLAG_CONTINUE_SENDING = 2,
};

struct rudp_host;
struct rudp_peer;

// What the application decides about connections, called on the servicing
// thread. accept_connect runs for each new connect, before a peer slot is
// taken: zero refuses it, the sender is told at once with a disconnect and no
// slot is used. foreign_datagram reports a datagram that named a connected
// peer but came from another address or port; it is dropped. Either may be null.
struct rudp_host_hooks {
  int (*accept_connect)(void *context, const rudp_address *sender, std::uint32_t data);
  void (*foreign_datagram)(void *context, const rudp_peer *peer, const rudp_address *sender);
  void *context;
};

struct rudp_peer {
  rudp_list_node dispatch_link;
  rudp_host *host;
  std::uint16_t outgoing_peer_id;
  std::uint16_t incoming_peer_id;
  std::uint32_t connect_id;
  std::uint8_t outgoing_session_id;
  std::uint8_t incoming_session_id;
  rudp_address address;        // where the peer connected from; datagrams from elsewhere are dropped
  rudp_address local_address;  // where that datagram arrived; source of everything sent back
  void *data;                  // the application's; kept across resets
  rudp_peer_state state;
  rudp_channel *channels;
  std::size_t channel_count;
  std::uint32_t incoming_bandwidth;
  std::uint32_t outgoing_bandwidth;
  std::uint32_t incoming_bandwidth_throttle_epoch;
  std::uint32_t outgoing_bandwidth_throttle_epoch;
  std::uint32_t incoming_data_total;
  std::uint32_t outgoing_data_total;
  std::uint32_t last_send_time;
  std::uint32_t last_receive_time;
  std::uint32_t next_timeout;
  std::uint32_t earliest_timeout;
  std::uint32_t packet_loss_epoch;
  std::uint32_t packets_sent;
  std::uint32_t packets_lost;
  std::uint32_t packet_loss;  // scale 65536
  std::uint32_t packet_loss_variance;
  std::uint32_t packet_throttle;  // scale 32
  std::uint32_t packet_throttle_limit;
  std::uint32_t packet_throttle_counter;
  std::uint32_t packet_throttle_epoch;
  std::uint32_t packet_throttle_acceleration;
  std::uint32_t packet_throttle_deceleration;
  std::uint32_t packet_throttle_interval;
  std::uint32_t ping_interval;
  std::uint32_t timeout_limit;
  std::uint32_t timeout_minimum;
  std::uint32_t timeout_maximum;
  std::uint32_t last_round_trip_time;
  std::uint32_t lowest_round_trip_time;
  std::uint32_t last_round_trip_time_variance;
  std::uint32_t highest_round_trip_time_variance;
  std::uint32_t round_trip_time;
  std::uint32_t round_trip_time_variance;
  std::uint32_t mtu;
  std::uint32_t window_size;
  std::uint32_t reliable_data_in_transit;
  std::uint16_t outgoing_reliable_sequence_number;
  rudp_list acknowledgements;
  rudp_list sent_reliable_commands;
  rudp_list sent_unreliable_commands;  // carried by the datagram being assembled
  rudp_list outgoing_send_reliable_commands;
  rudp_list outgoing_commands;
  rudp_list dispatched_commands;
  std::uint16_t flags;
  std::uint16_t incoming_unsequenced_group;
  std::uint16_t outgoing_unsequenced_group;
  std::uint32_t unsequenced_window[1024 / 32];
  std::uint32_t event_data;
  std::size_t total_waiting_data;
};

struct rudp_host {
  rudp_socket socket;
  rudp_address address;
  std::uint32_t incoming_bandwidth;  // 0: unlimited
  std::uint32_t outgoing_bandwidth;
  std::uint32_t bandwidth_throttle_epoch;
  std::uint32_t mtu;
  int recalculate_bandwidth_limits;
  rudp_peer *peers;
  std::size_t peer_count;
  std::size_t channel_limit;
  std::uint32_t service_time;
  rudp_list dispatch_queue;
  std::uint32_t total_queued;
  int continue_sending;
  std::size_t packet_size;
  std::uint16_t header_flags;
  std::size_t command_count;
  std::uint8_t packet_data[2][4096];  // [0] receives, [1] assembles outgoing datagrams
  rudp_address received_address;
  rudp_address received_destination;
  std::uint8_t *received_data;
  std::size_t received_data_length;
  std::uint32_t total_sent_data;
  std::uint32_t total_sent_packets;
  std::uint32_t total_received_data;
  std::uint32_t total_received_packets;
  std::size_t connected_peers;
  std::size_t bandwidth_limited_peers;
  std::size_t duplicate_peers;
  std::size_t maximum_packet_size;
  std::size_t maximum_waiting_data;
  // Largest message a peer may send as fragments. The control stream's
  // messages are small; a peer declaring more is refused before anything is
  // allocated for it.
  std::size_t maximum_fragmented_message;
  int traffic_class_disabled;
  rudp_clock clock;
  rudp_host_hooks hooks;
  std::uint32_t refused_connects;   // connects accept_connect turned away
  std::uint32_t foreign_datagrams;  // datagrams dropped for coming from another address than their peer's
  void *data;
  void (*release_data)(void *data);
};

enum class rudp_event_type { none = 0, connect = 1, disconnect = 2, receive = 3 };

struct rudp_event {
  rudp_event_type type;
  rudp_peer *peer;
  std::uint8_t channel_id;
  std::uint32_t data;
  rudp_packet *packet;  // receive only; the application destroys it
};

// None when the peer count exceeds 4095, memory runs out, or the socket cannot
// be made or bound. A channel limit of 0 or above 255 means 255; bandwidth 0
// means unlimited.
rudp_host *rudp_host_create(int family, const rudp_address *address, std::size_t peer_count,
                            std::size_t channel_limit, std::uint32_t incoming_bandwidth,
                            std::uint32_t outgoing_bandwidth);
void rudp_host_destroy(rudp_host *host);
// 1 with an event, 0 when the time-out passed without one, -1 on a socket failure.
int rudp_host_service(rudp_host *host, rudp_event *event, std::uint32_t timeout_ms);
// Sends everything queued now, without receiving and without time-out checks.
void rudp_host_flush(rudp_host *host);

// 0 when queued; -1 (the caller keeps the packet) when the peer is not
// connected, the channel does not exist, the packet is too long or memory runs out.
int rudp_peer_send(rudp_peer *peer, std::uint8_t channel_id, rudp_packet *packet);
// Takes the next delivered message of a peer, or null.
rudp_packet *rudp_peer_receive(rudp_peer *peer, std::uint8_t *channel_id);
// Immediate: drops the peer's traffic, sends one unsequenced disconnect and
// frees the slot at once; no event follows.
void rudp_peer_disconnect(rudp_peer *peer, std::uint32_t data);
// Graceful: queues an acknowledged disconnect and waits for it.
void rudp_peer_disconnect_graceful(rudp_peer *peer, std::uint32_t data);
void rudp_peer_reset(rudp_peer *peer);
