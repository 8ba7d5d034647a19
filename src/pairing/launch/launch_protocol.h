#pragma once
// "/launch", "/resume" and "/cancel" of the pairing protocol: they start,
// join and end a stream and hand the launch record to the RTSP server. Each
// fills the XML reply tree; the route writes it and then, for a failed launch
// that had configured the display, reverts the display.

#include "stream/launch_session.h"

#include <boost/asio/ip/address.hpp>
#include <boost/property_tree/ptree.hpp>

#include <string>

namespace pairhttp {

  struct launch_request_t {
    rtsp_stream::query_lookup_t query;
    boost::asio::ip::address local_address;  // of the request's connection
    boost::asio::ip::address peer_address;
    // As received, for forwarding a VM application's launch to its guest.
    std::string raw_query;
    // PEM of the client certificate that verified at the handshake; empty without one.
    std::string client_certificate;
  };

  struct launch_reply_t {
    boost::property_tree::ptree tree;
    // Set when the request configured the display and then failed.
    bool revert_display_after_reply = false;
  };

  // `local_audio_play_mode` is the servers' shared flag.
  launch_reply_t launch(bool &local_audio_play_mode, const launch_request_t &request);
  launch_reply_t resume(bool &local_audio_play_mode, const launch_request_t &request);
  launch_reply_t cancel(const launch_request_t &request);

  // The application id of "/launch" and "/resume": empty text is 0.
  int launch_app_id(const rtsp_stream::query_lookup_t &query);

}  // namespace pairhttp
