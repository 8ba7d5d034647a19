#pragma once
// The read-only queries: "/serverinfo" (both servers) and the application
// list behind "/applist".

#include "pairing/host_services.h"
#include "video/encoder_probe.h"
#include "pairing/xml_reply.h"

#include "httpkit/header_map.h"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <string>

namespace pairhttp {

  // ServerCodecModeSupport from the probe; a host fronting VM guests also
  // offers HEVC and AV1 in 8 and 10 bit.
  std::uint32_t codec_mode_support(const video::encoder_probe_status_t &codecs, bool fronts_guests);

  // "127.0.0.1" for a plain IPv6 address, else the address's text (an
  // IPv4-mapped one as plain IPv4).
  std::string local_ip_text(const boost::asio::ip::address &local);

  // 1 when the query names a "uniqueid" and either the connection's client
  // certificate verified (HTTPS only) or the request carries a bearer token
  // issued for that unique id; 0 otherwise. The unique id alone proves
  // nothing: clients of one kind may all send the same one.
  int pair_status(bool certificate_verified, const httpkit::header_map &headers, const httpkit::header_map &query);

  // The server-information document for a request that reached `local`.
  reply_tree server_info_document(bool https, const boost::asio::ip::address &local, int pair_status);

  // The application list as XML; the web UI asks for the host fields.
  std::string build_app_list(bool host_fields);

}  // namespace pairhttp
