#pragma once
// The route handlers of the pairing protocol, once per server socket type:
// the plain HTTP server and the pairing HTTPS server differ only in the
// request log's tunnel, the "mac" and "PairStatus" of the server information,
// and the reply type they park.

#include "pairing/pairing_handshake.h"
#include "pairing/protocol_reply.h"
#include "pairing/protocol_request_log.h"
#include "pairing/query_args.h"
#include "pairing/server_info.h"

#include "httpkit/server_base.h"
#include "stream/decimal_text.h"

#include <fstream>
#include <iterator>

namespace pairhttp {

  template <class Socket>
  struct protocol_routes {
    using Response = typename httpkit::ServerBase<Socket>::Response;
    using Request = typename httpkit::ServerBase<Socket>::Request;
    using handler = typename httpkit::ServerBase<Socket>::route_handler;

    static constexpr bool https = httpkit::detail::is_tls_stream<Socket>;
    static constexpr protocol_tunnel tunnel = https ? protocol_tunnel::https : protocol_tunnel::none;

    static void serverinfo(std::shared_ptr<Response> response, std::shared_ptr<Request> request) {
      log_protocol_request(tunnel, *request);
      auto query = httpkit::parse_query_string(request->query_string);
      auto tree = server_info_document(https, request->host_endpoint().address(), pair_status(https, request->headers, query));
      write_xml_reply_and_close(*response, tree);
    }

    static void pair(certificate_queue &certificates, std::shared_ptr<Response> response, std::shared_ptr<Request> request) {
      log_protocol_request(tunnel, *request);
      auto query = httpkit::parse_query_string(request->query_string);
      reply_tree tree;
      xml_reply_guard<Response> guard(tree, response);
      pair_arguments arguments {
        .uniqueid = query_value(query, "uniqueid"),
        .phrase = query_value(query, "phrase"),
        .clientcert = query_value(query, "clientcert"),
        .salt = query_value(query, "salt"),
        .clientchallenge = query_value(query, "clientchallenge"),
        .serverchallengeresp = query_value(query, "serverchallengeresp"),
        .clientpairingsecret = query_value(query, "clientpairingsecret"),
      };
      switch (handle_pair_request(arguments, certificates, tree, std::make_shared<parked_response<Response>>(response))) {
        case pair_outcome::reply_and_close:
          break;
        case pair_outcome::reply_keep_open:
          guard.disarm();
          write_xml_reply(*response, tree);
          break;
        case pair_outcome::parked:
          guard.disarm();
          break;
      }
    }

    static void applist(std::shared_ptr<Response> response, std::shared_ptr<Request> request) {
      log_protocol_request(tunnel, *request);
      response->write_reply(200, build_app_list(false));
      response->close_connection_after_response = true;
    }

    static void appasset(std::shared_ptr<Response> response, std::shared_ptr<Request> request) {
      log_protocol_request(tunnel, *request);
      auto query = httpkit::parse_query_string(request->query_string);
      auto appid = query_value(query, "appid");
      if (!appid) {
        reply_tree tree;
        set_missing_argument(tree, "appid");
        write_xml_reply_and_close(*response, tree);
        return;
      }
      auto path = host_services::application_image_path(static_cast<int>(util::decimal_from_text(*appid)));
      std::ifstream image(path, std::ios::binary);
      if (!image) {
        reply_tree tree;
        set_status(tree, 404, "Cover image not found");
        write_xml_reply_and_close(*response, tree);
        return;
      }
      std::string bytes {std::istreambuf_iterator<char>(image), {}};
      response->write_reply(200, bytes, {{"Content-Type", "image/png"}});
      response->close_connection_after_response = true;
    }

    static void not_found(std::shared_ptr<Response> response, std::shared_ptr<Request> request) {
      log_protocol_request(tunnel, *request);
      reply_tree tree;
      set_status(tree, 404);
      write_xml_reply_and_close(*response, tree);
    }
  };

}  // namespace pairhttp
