#pragma once
// The route handlers of the pairing protocol, once per server socket type:
// the plain HTTP server and the pairing HTTPS server differ only in the
// request log's tunnel, the "mac" and "PairStatus" of the server information,
// and the reply type they park. Launch, resume and cancel are registered on
// the HTTPS server only.

#include "pairing/client_trust.h"
#include "pairing/pairing_handshake.h"
#include "pairing/protocol_reply.h"
#include "pairing/protocol_request_log.h"
#include "pairing/query_args.h"
#include "pairing/server_info.h"

#include "display/display_session.h"
#include "foundation/logging.h"
#include "foundation/network.h"
#include "httpkit/server_base.h"
#include "pairing/launch/launch_protocol.h"
#include "services/app_image_file.h"
#include "services/app_runner.h"
#include "stream/decimal_text.h"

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
      const bool certificate_verified = https && connection_verified(*request);
      auto tree = server_info_document(https, request->host_endpoint().address(),
                                       pair_status(certificate_verified, request->headers, query));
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
        .client_address = net::address_to_text(net::unwrap_v4_mapped(request->peer_endpoint().address())),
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
      auto image = app_images::read_image_file(proc::app_image_path(static_cast<int>(util::decimal_from_text(*appid))));
      if (!image) {
        reply_tree tree;
        set_status(tree, 404, "Cover image not found");
        write_xml_reply_and_close(*response, tree);
        return;
      }
      response->write_reply(200, *image, {{"Content-Type", "image/png"}});
      response->close_connection_after_response = true;
    }

    static void launch(bool &local_audio_play_mode, std::shared_ptr<Response> response, std::shared_ptr<Request> request) {
      run_launch_request(response, request, [&local_audio_play_mode](const launch_request_t &launch_request) {
        return pairhttp::launch(local_audio_play_mode, launch_request);
      });
    }

    static void resume(bool &local_audio_play_mode, std::shared_ptr<Response> response, std::shared_ptr<Request> request) {
      run_launch_request(response, request, [&local_audio_play_mode](const launch_request_t &launch_request) {
        return pairhttp::resume(local_audio_play_mode, launch_request);
      });
    }

    static void cancel(std::shared_ptr<Response> response, std::shared_ptr<Request> request) {
      run_launch_request(response, request, [](const launch_request_t &launch_request) { return pairhttp::cancel(launch_request); });
    }

    static void not_found(std::shared_ptr<Response> response, std::shared_ptr<Request> request) {
      log_protocol_request(tunnel, *request);
      reply_tree tree;
      set_status(tree, 404);
      write_xml_reply_and_close(*response, tree);
    }

  private:
    // The reply is written before a failed launch's display configuration is
    // reverted, so the client hears the failure without waiting for the display.
    template <class Operation>
    static void run_launch_request(const std::shared_ptr<Response> &response, const std::shared_ptr<Request> &request, Operation operation) {
      log_protocol_request(tunnel, *request);
      auto query = httpkit::parse_query_string(request->query_string);
      launch_request_t launch_request {rtsp_stream::query_lookup(query), request->host_endpoint().address(), request->peer_endpoint().address(),
                                       request->query_string, verified_client_certificate(*request)};
      launch_reply_t reply;
      try {
        reply = operation(launch_request);
      }
      catch (const std::exception &e) {
        BOOST_LOG(error_log) << "Launch request [" << logging::clip_peer_text(request->path) << "] failed: " << logging::clip_peer_text(e.what());
        reply.tree = {};
        set_status(reply.tree, 500, "Internal error");
      }
      write_xml_reply_and_close(*response, reply.tree);
      if (reply.revert_display_after_reply) {
        display_device::revert_configuration();
      }
    }
  };

}  // namespace pairhttp
