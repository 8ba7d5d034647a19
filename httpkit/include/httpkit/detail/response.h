#pragma once
// Reply objects: status line and header block, the send queue and the final
// send when the last owner lets go. Included by server_base.h.

#include "httpkit/status_codes.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/write.hpp>

namespace httpkit {

  namespace detail {
    // A name or value with a line break would let a handler's data forge
    // further header lines or end the block early.
    inline bool has_line_break(std::string_view text) {
      return text.find_first_of("\r\n") != std::string_view::npos;
    }
  }  // namespace detail

  template <class S>
  ServerBase<S>::Response::Response(std::shared_ptr<Session> owner, std::int64_t timeout_seconds):
      std::ostream(nullptr),
      output_buffer(std::make_unique<boost::asio::streambuf>()),
      session(std::move(owner)),
      content_timeout_seconds(timeout_seconds) {
    this->rdbuf(output_buffer.get());
  }

  template <class S>
  void ServerBase<S>::Response::write_status_line(int status) {
    *this << "HTTP/1.1 " << status_text(status) << "\r\n";
  }

  template <class S>
  typename ServerBase<S>::Response &ServerBase<S>::Response::write_header_block(const header_map &headers, std::int64_t length) {
    bool length_seen = false;
    bool chunked_seen = false;
    bool event_stream_seen = false;
    for (const auto &[name, value] : headers) {
      if (detail::has_line_break(name) || detail::has_line_break(value)) {
        continue;
      }
      if (!length_seen && equal_ignore_case(name, "content-length")) {
        length_seen = true;
      }
      else if (!chunked_seen && equal_ignore_case(name, "transfer-encoding") && equal_ignore_case(value, "chunked")) {
        chunked_seen = true;
      }
      else if (!event_stream_seen && equal_ignore_case(name, "content-type") && equal_ignore_case(value, "text/event-stream")) {
        event_stream_seen = true;
      }
      *this << name << ": " << value << "\r\n";
    }
    // A reply that declares its own framing, or ends with the connection, gets no length of ours.
    if (length_seen || chunked_seen || event_stream_seen || close_connection_after_response) {
      *this << "\r\n";
    }
    else {
      *this << "Content-Length: " << length << "\r\n\r\n";
    }
    return *this;
  }

  template <class S>
  typename ServerBase<S>::Response &ServerBase<S>::Response::write_reply(int status, std::string_view content, const header_map &headers) {
    write_status_line(status);
    write_header_block(headers, static_cast<std::int64_t>(content.size()));
    if (!content.empty()) {
      this->write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    return *this;
  }

  template <class S>
  typename ServerBase<S>::Response &ServerBase<S>::Response::write_empty_reply(int status, const header_map &headers) {
    write_status_line(status);
    write_header_block(headers, 0);
    return *this;
  }

  template <class S>
  typename ServerBase<S>::Response &ServerBase<S>::Response::write_stream_reply(int status, std::istream &content, const header_map &headers) {
    write_status_line(status);
    content.seekg(0, std::ios::end);
    auto length = static_cast<std::int64_t>(content.tellg());
    content.seekg(0, std::ios::beg);
    write_header_block(headers, length);
    if (length > 0) {
      *this << content.rdbuf();
    }
    return *this;
  }

  template <class S>
  void ServerBase<S>::Response::send(completion done) {
    std::shared_ptr<boost::asio::streambuf> piece(std::move(output_buffer));
    output_buffer = std::make_unique<boost::asio::streambuf>();
    this->rdbuf(output_buffer.get());

    std::lock_guard lock(send_queue_mutex);
    sent_early = true;
    send_queue.emplace_back(std::move(piece), std::move(done));
    if (send_queue.size() == 1) {
      send_next_queued();
    }
  }

  template <class S>
  void ServerBase<S>::Response::send_next_queued() {
    // Each task holds the reply, so its final send cannot start before the queue is done.
    auto &connection = session->connection;
    if (!connection->handler_scope->enter_handler_scope()) {
      return;  // server gone: nothing is written and no completion runs
    }
    auto self = this->shared_from_this();
    auto piece = send_queue.front().first;
    boost::asio::post(*connection->write_strand, within_scope(connection->handler_scope, [self, piece] {
      auto &connection = self->session->connection;
      if (!connection->socket) {
        return;
      }
      boost::asio::async_write(*connection->socket, piece->data(),
                               boost::asio::bind_executor(*connection->write_strand,
                                                          within_scope(connection->handler_scope, [self, piece](const boost::system::error_code &error, std::size_t) {
                                                            self->on_queued_write(error);
                                                          })));
    }));
  }

  template <class S>
  void ServerBase<S>::Response::on_queued_write(const boost::system::error_code &error) {
    std::vector<completion> to_call;
    {
      std::lock_guard lock(send_queue_mutex);
      if (error) {
        for (auto &entry : send_queue) {
          if (entry.second) {
            to_call.push_back(std::move(entry.second));
          }
        }
        send_queue.clear();
      }
      else {
        if (send_queue.front().second) {
          to_call.push_back(std::move(send_queue.front().second));
        }
        send_queue.pop_front();
        if (!send_queue.empty()) {
          send_next_queued();
        }
      }
    }
    for (auto &done : to_call) {
      done(error);
    }
  }

  template <class S>
  void ServerBase<S>::write(const std::shared_ptr<Session> &session, const route_handler &handler) {
    std::shared_ptr<Response> response(new Response(session, settings.content_timeout_seconds), [this](Response *released) {
      std::shared_ptr<Response> owned(released);
      // A server that is stopping (or gone) only frees the reply.
      auto scope = owned->session->connection->handler_scope->enter_handler_scope();
      if (!scope) {
        return;
      }
      send_on_release(owned);
    });
    try {
      handler(response, session->request);
    }
    catch (const std::exception &failure) {
      answer_failed_handler(response, failure.what());
    }
    catch (...) {
      answer_failed_handler(response, "an exception that is no std::exception");
    }
  }

  template <class S>
  void ServerBase<S>::answer_failed_handler(const std::shared_ptr<Response> &response, std::string_view reason) noexcept {
    try {
      // Whatever was written is still sent, but the request may be answered
      // only in part: the connection ends after it instead of waiting for more.
      // A handler that wrote nothing leaves its client an error, not a
      // connection closed without a word.
      response->close_connection_after_response = true;
      std::lock_guard lock(response->send_queue_mutex);
      if (response->output_buffer->size() == 0 && !response->sent_early) {
        // Framed and announced as the last reply: a client need not wait for
        // the close, which a server that still holds the connection (to
        // watch for its client leaving) would not make before it does.
        static constexpr std::string_view text = "The server could not answer this request.\n";
        response->write_reply(500, text, {{"Content-Type", "text/plain; charset=utf-8"}, {"Connection", "close"},
                                          {"Content-Length", std::to_string(text.size())}});
      }
    }
    catch (...) {
    }
    auto &request = response->session->request;
    if (handler_failure_callback) {
      try {
        handler_failure_callback(request, reason);
      }
      catch (...) {
      }
    }
    report_error(request, boost::system::errc::make_error_code(boost::system::errc::operation_canceled));
  }

  template <class S>
  void ServerBase<S>::send_on_release(const std::shared_ptr<Response> &response) {
    auto &connection = response->session->connection;
    boost::asio::post(*connection->write_strand, within_scope(connection->handler_scope, [this, response] {
      auto &connection = response->session->connection;
      if (!connection->socket) {
        return;
      }
      boost::asio::async_write(*connection->socket, *response->output_buffer,
                               boost::asio::bind_executor(*connection->write_strand,
                                                          within_scope(connection->handler_scope, [this, response](const boost::system::error_code &error, std::size_t) {
                                                            after_response_sent(response, error);
                                                          })));
    }));
  }

}  // namespace httpkit
