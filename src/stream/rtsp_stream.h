#pragma once
// The RTSP session-setup server on base port + 21 and its pending launch:
// a launch or resume leaves one record here, the client's RTSP requests are
// answered against it, and ANNOUNCE turns it into a stream session.

#include "stream/launch_session.h"

#include <boost/asio/ip/address.hpp>

#include <cstdint>

namespace rtsp_stream {

  // Body of the RTSP core listener thread: binds, serves until the process
  // "shutdown" event is raised, then stops and joins every session. A bind
  // failure is reported, raises "shutdown" and returns.
  void start();

  // False, and the record is dropped, while another launch is pending.
  [[nodiscard]] bool raise_launch_session(launch_session_ptr launch);

  // Clears the pending launch when it has this id (the control stream of
  // that launch connected); another id is logged and leaves it pending.
  void clear_launch_session(std::uint32_t launch_id);

  // Clears the pending launch when it came from this address; true when one
  // was cleared.
  bool cancel_launch_session_from(const boost::asio::ip::address &client_address);

  bool launch_session_pending();

  // Native sessions still held (stopped ones are joined and forgotten first),
  // plus one while a browser stream holds the capture.
  int session_count();

  // Stops and joins every native session.
  void terminate_sessions();

}  // namespace rtsp_stream
