#include "confighttp/web_ui_https_server.h"
#include "confighttp/access_gate.h"
#include "confighttp/request_rules.h"
#include "confighttp/vm_request.h"

#include "foundation/route_guard.h"

#include <boost/asio/buffer.hpp>

#include <algorithm>

namespace confighttp {

  namespace {
    // What one read of a streamed upload takes at most.
    constexpr std::size_t upload_piece_size = 256 * 1024;

    bool declares_body(const httpkit::detail::body_framing &framing) {
      return framing.kind == httpkit::detail::body_kind::chunked ||
             (framing.kind == httpkit::detail::body_kind::length && framing.length > 0);
    }

    bool streamed(web_body body) {
      return body == web_body::iso_file || body == web_body::iso_chunk;
    }
  }  // namespace

  web_request_rule web_ui_https_server::rule_of(Request &request) const {
    const auto *pattern = matching_route(request);
    return web_request_rule_for(pattern ? std::string_view(pattern->source()) : std::string_view(), request.method);
  }

  template <class Check>
  bool web_ui_https_server::passes_before_body(const std::shared_ptr<Session> &session, Check check) {
    // Plainly owned: releasing it sends nothing, and nothing follows the refusal.
    auto response = std::make_shared<Response>(session, settings.content_timeout_seconds);
    if (check(response, session->request)) {
      return true;
    }
    response->close_connection_after_response = true;
    response->send();
    return false;
  }

  bool web_ui_https_server::on_request_headers(const std::shared_ptr<Session> &session) {
    auto &request = *session->request;
    auto framing = httpkit::detail::classify_body_framing(request.headers);
    if (!declares_body(framing)) {
      return true;  // nothing to read: the route judges the caller as always
    }
    auto rule = rule_of(request);
    if (rule.address_checked && !passes_before_body(session, check_web_origin)) {
      return false;
    }
    if (rule.body == web_body::cover) {
      bool large = framing.kind == httpkit::detail::body_kind::chunked || framing.length > json_body_limit;
      if (large && !passes_before_body(session, [](const response_ptr &response, const request_ptr &gated) {
            return check_web_access(response, gated);
          })) {
        return false;
      }
      session->allow_body_up_to(cover_body_limit);
    }
    // A streamed route's declared length goes to the content hook; its
    // chunked body is read into memory under the JSON limit.
    return true;
  }

  bool web_ui_https_server::on_request_content(const std::shared_ptr<Session> &session, std::uint64_t content_length) {
    if (content_length == 0) {
      return false;
    }
    auto rule = rule_of(*session->request);
    if (!streamed(rule.body)) {
      return false;
    }
    start_upload(session, content_length, rule.body);
    return true;
  }

  void web_ui_https_server::start_upload(const std::shared_ptr<Session> &session, std::uint64_t length, web_body body) {
    auto &request = *session->request;
    // The start-up guard, then the route's own gate, as the route would.
    if (!host_supervision::route_may_run(false, false)) {
      passes_before_body(session, [](const response_ptr &response, const request_ptr &) {
        host_supervision::reply_initializing(*response);
        return false;
      });
      return;
    }
    // The rules the route table puts before these routes: no foreign page,
    // and the body's own media type, both ahead of the login.
    const std::string_view media_type = body == web_body::iso_file ? "multipart/form-data" : "application/octet-stream";
    if (!passes_before_body(session, [media_type](const response_ptr &response, const request_ptr &gated) {
          return check_same_origin(response, gated) && require_content_type(response, gated, media_type) &&
                 check_web_access(response, gated);
        })) {
      return;
    }
    log_web_request(request);
    auto upload = std::make_shared<streamed_upload>();
    upload->session = session;
    upload->remaining = length;
    upload->piece.resize(static_cast<std::size_t>(std::min<std::uint64_t>(length, upload_piece_size)));
    if (body == web_body::iso_file) {
      auto type = request.headers.find("Content-Type");
      upload->sink = iso_file_upload(type == request.headers.end() ? std::string_view() : std::string_view(type->second));
    }
    else {
      upload->sink = iso_chunk_upload(request.query_string);
    }
    continue_upload(upload);
  }

  void web_ui_https_server::continue_upload(const std::shared_ptr<streamed_upload> &upload) {
    auto &session = upload->session;
    // First what arrived with the head; what lies past the body there is
    // the next request's.
    auto &buffered = *session->request->header_buffer;
    if (buffered.size() > 0 && upload->remaining > 0) {
      auto take = static_cast<std::size_t>(std::min<std::uint64_t>(buffered.size(), upload->remaining));
      upload->sink->write(std::string_view(static_cast<const char *>(buffered.data().data()), take));
      buffered.consume(take);
      upload->remaining -= take;
    }
    if (upload->remaining == 0) {
      write(session, [reply = upload->sink->finish()](response_ptr response, request_ptr) {
        answer_vm_request(response, [&] { reply_json(response, reply); });
      });
      return;
    }
    auto &connection = session->connection;
    if (!connection->socket) {
      return;
    }
    // Each piece has the time a whole body has elsewhere.
    connection->arm_connection_timer(settings.content_timeout_seconds);
    auto size = static_cast<std::size_t>(std::min<std::uint64_t>(upload->piece.size(), upload->remaining));
    connection->socket->async_read_some(
      boost::asio::buffer(upload->piece.data(), size),
      httpkit::within_scope(connection->handler_scope, [this, upload](const boost::system::error_code &error, std::size_t count) {
        if (error) {
          return;  // the connection ends; the sink goes with the upload
        }
        upload->sink->write(std::string_view(upload->piece.data(), count));
        upload->remaining -= count;
        continue_upload(upload);
      }));
  }

}  // namespace confighttp
