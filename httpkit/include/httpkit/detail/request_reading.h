#pragma once
// From a received request head to its route handler: parsing, the two request
// hooks, bodies by length or in chunks, the body limit and routing.
// Included by server_base.h.

#include "httpkit/detail/body_framing.h"
#include "httpkit/request_head.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/completion_condition.hpp>
#include <boost/asio/read.hpp>
#include <boost/system/errc.hpp>

namespace httpkit {

  namespace detail {

    inline boost::system::error_code protocol_error() {
      return boost::system::errc::make_error_code(boost::system::errc::protocol_error);
    }

    inline boost::system::error_code message_size_error() {
      return boost::system::errc::make_error_code(boost::system::errc::message_size);
    }

    // Moves the first count bytes of one buffer to the end of another; false
    // (and nothing moved) when the destination has no room for them.
    inline bool move_bytes(boost::asio::streambuf &from, boost::asio::streambuf &to, std::size_t count) {
      if (count > from.size() || count > to.max_size() - to.size()) {
        return false;
      }
      auto copied = boost::asio::buffer_copy(to.prepare(count), from.data(), count);
      to.commit(copied);
      from.consume(copied);
      return true;
    }

    // The standard library's matcher recurses once per matched byte, so a long
    // enough path would overflow the stack; longer paths skip the patterns
    // and can only reach a default route.
    constexpr std::size_t longest_routed_path = 4096;

    inline std::string take_bytes(boost::asio::streambuf &from, std::size_t count) {
      count = std::min(count, from.size());
      std::string bytes(count, '\0');
      boost::asio::buffer_copy(boost::asio::buffer(bytes), from.data(), count);
      from.consume(count);
      return bytes;
    }

  }  // namespace detail

  template <class S>
  void ServerBase<S>::on_header_block(const std::shared_ptr<Session> &session, const boost::system::error_code &error, std::size_t head_size) {
    auto &request = session->request;
    request->headers_received_at = std::chrono::system_clock::now();
    if (error) {
      report_error(request, error);
      return;
    }
    session->connection->arm_connection_timer(settings.content_timeout_seconds);

    auto &buffer = *request->header_buffer;
    auto beyond_head = buffer.size() - head_size;
    {
      std::istream head(&buffer);
      if (!parse_request_head(head, request->method, request->path, request->query_string, request->http_version, request->headers)) {
        report_error(request, detail::protocol_error());
        return;
      }
    }
    // The head is consumed whole: lines after one that ended the header lines
    // early are dropped, never read as the start of another request.
    if (buffer.size() > beyond_head) {
      buffer.consume(buffer.size() - beyond_head);
    }

    // The header hook sees the head first: a derived server that takes a
    // request over judges its framing by its own rules.
    if (!on_request_headers(session)) {
      return;
    }
    auto framing = detail::classify_body_framing(request->headers);
    if (framing.kind == detail::body_kind::malformed) {
      report_error(request, detail::protocol_error());
      return;
    }
    switch (framing.kind) {
      case detail::body_kind::length:
        // A server that streams the body itself keeps its own limits; the
        // buffer limit is for bodies read into memory.
        if (on_request_content(session, framing.length)) {
          return;
        }
        read_content(session, framing.length);
        return;
      case detail::body_kind::chunked: {
        auto chunk_buffer = std::make_shared<boost::asio::streambuf>(std::max<std::size_t>(18, buffer.size()));
        detail::move_bytes(buffer, *chunk_buffer, buffer.size());
        read_chunked_body(session, chunk_buffer);
        return;
      }
      default:
        dispatch_request(session);
        return;
    }
  }

  template <class S>
  void ServerBase<S>::read_content(const std::shared_ptr<Session> &session, std::uint64_t length) {
    if (length > session->request->content_buffer.max_size()) {
      session->request->content_over_limit = true;
      on_payload_too_large(session);
      return;
    }
    read_body_by_length(session, length);
  }

  template <class S>
  template <class Next>
  auto ServerBase<S>::then_if_read(const std::shared_ptr<Session> &session, Next next) {
    return within_scope(session->connection->handler_scope, [this, session, next = std::move(next)](const boost::system::error_code &error, std::size_t) {
      if (error) {
        report_error(session->request, error);
        return;
      }
      next();
    });
  }

  template <class S>
  void ServerBase<S>::read_body_by_length(const std::shared_ptr<Session> &session, std::uint64_t length) {
    auto &request = session->request;
    auto buffered = static_cast<std::size_t>(std::min<std::uint64_t>(length, request->header_buffer->size()));
    detail::move_bytes(*request->header_buffer, request->content_buffer, buffered);
    if (buffered == length) {
      dispatch_request(session);
      return;
    }
    boost::asio::async_read(*session->connection->socket, request->content_buffer,
                            boost::asio::transfer_exactly(static_cast<std::size_t>(length - buffered)),
                            then_if_read(session, [this, session] { dispatch_request(session); }));
  }

  template <class S>
  void ServerBase<S>::read_chunked_body(const std::shared_ptr<Session> &session, const std::shared_ptr<boost::asio::streambuf> &chunk_buffer) {
    // A size line that does not fit the small chunk buffer fails with not_found.
    boost::asio::async_read_until(*session->connection->socket, *chunk_buffer, "\r\n",
                                  within_scope(session->connection->handler_scope,
                                               [this, session, chunk_buffer](const boost::system::error_code &error, std::size_t line_size) {
                                                 on_chunk_size_line(session, chunk_buffer, error, line_size);
                                               }));
  }

  template <class S>
  void ServerBase<S>::on_chunk_size_line(const std::shared_ptr<Session> &session, const std::shared_ptr<boost::asio::streambuf> &chunk_buffer,
                                         const boost::system::error_code &error, std::size_t line_size) {
    auto &request = session->request;
    if (error) {
      report_error(request, error);
      return;
    }
    auto size = detail::parse_chunk_size(detail::take_bytes(*chunk_buffer, line_size));
    if (!size) {
      report_error(request, detail::protocol_error());
      return;
    }
    auto &content = request->content_buffer;
    if (*size > content.max_size() - content.size()) {
      request->content_over_limit = true;
      on_payload_too_large(session);
      return;
    }
    auto buffered = static_cast<std::size_t>(std::min<std::uint64_t>(*size, chunk_buffer->size()));
    detail::move_bytes(*chunk_buffer, content, buffered);
    bool last = *size == 0;
    if (buffered == *size) {
      read_chunk_end(session, chunk_buffer, last);
      return;
    }
    boost::asio::async_read(*session->connection->socket, content, boost::asio::transfer_exactly(static_cast<std::size_t>(*size - buffered)),
                            then_if_read(session, [this, session, chunk_buffer, last] { read_chunk_end(session, chunk_buffer, last); }));
  }

  template <class S>
  void ServerBase<S>::read_chunk_end(const std::shared_ptr<Session> &session, const std::shared_ptr<boost::asio::streambuf> &chunk_buffer, bool last) {
    // A chunk's data must be followed by CRLF; anything else means the peer
    // and this server disagree on where the body ends.
    auto have = detail::take_bytes(*chunk_buffer, 2);
    if (have.size() == 2) {
      if (have != "\r\n") {
        report_error(session->request, detail::protocol_error());
        return;
      }
      after_chunk(session, chunk_buffer, last);
      return;
    }
    auto rest = std::make_shared<boost::asio::streambuf>(2);
    boost::asio::async_read(*session->connection->socket, *rest, boost::asio::transfer_exactly(2 - have.size()),
                            then_if_read(session, [this, session, chunk_buffer, last, have, rest] {
                              if (have + detail::take_bytes(*rest, 2) != "\r\n") {
                                report_error(session->request, detail::protocol_error());
                                return;
                              }
                              after_chunk(session, chunk_buffer, last);
                            }));
  }

  template <class S>
  void ServerBase<S>::after_chunk(const std::shared_ptr<Session> &session, const std::shared_ptr<boost::asio::streambuf> &chunk_buffer, bool last) {
    if (!last) {
      read_chunked_body(session, chunk_buffer);
      return;
    }
    // What follows the last chunk begins the next request on the connection.
    if (!detail::move_bytes(*chunk_buffer, *session->request->header_buffer, chunk_buffer->size())) {
      report_error(session->request, detail::message_size_error());
      return;
    }
    dispatch_request(session);
  }

  template <class S>
  void ServerBase<S>::refuse_payload(const std::shared_ptr<Session> &session) {
    // Plainly owned: releasing it sends nothing more, so the connection closes
    // once this reply is written.
    auto response = std::make_shared<Response>(session, settings.content_timeout_seconds);
    response->write_empty_reply(413);
    response->send();
    report_error(session->request, detail::message_size_error());
  }

  template <class S>
  const route_pattern *ServerBase<S>::matching_route(Request &request) const {
    if (request.path.size() > detail::longest_routed_path) {
      return nullptr;
    }
    for (auto &[pattern, methods] : routes) {
      if (methods.contains(request.method) && std::regex_match(request.path, request.route_match, pattern.expression())) {
        return &pattern;
      }
    }
    return nullptr;
  }

  template <class S>
  void ServerBase<S>::dispatch_request(const std::shared_ptr<Session> &session) {
    auto &request = session->request;
    if (upgrade_callback && request->headers.count("Upgrade") > 0) {
      {
        std::lock_guard lock(connections->mutex);
        connections->entries.erase(session->connection.get());
      }
      upgrade_callback(session->connection->socket, request);
      return;
    }
    if (auto *pattern = matching_route(*request)) {
      write(session, routes.find(*pattern)->second.find(request->method)->second);
      return;
    }
    if (auto handler = default_routes.find(request->method); handler != default_routes.end()) {
      write(session, handler->second);
    }
  }

}  // namespace httpkit
