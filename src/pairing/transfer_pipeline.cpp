// The transfer request pipeline of the pairing HTTPS server: once a hook has
// accepted a streamed upload or a resumable request, its body is read on the
// event loop, written (streamed) or collected (resumable), and finished on the
// transfer workers; each side hands the request to the other by posting, and
// at most one read or job of a request is in flight at a time.
#include "pairing/https_server.h"

#include "transfer/download_operations.h"
#include "transfer/upload_operations.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>

#include <chrono>

namespace pairhttp {

  namespace {
    constexpr std::size_t body_piece = 65536;
    constexpr std::int64_t seconds_between_reads = 30;
    // The slowest a body may arrive and keep its slot while another client
    // waits for one: a whole piece within the time allowed between reads.
    constexpr auto slowest_piece = std::chrono::seconds(seconds_between_reads);
    constexpr std::int64_t download_seconds = 120;
    constexpr const char *finish_failure = "Upload could not be verified or saved; check source, destination space and permissions";
    constexpr const char *busy = "Host is busy receiving files; retry later";
  }  // namespace

  VeltraneHTTPSServer::upload_state::~upload_state() {
    file.reset();
    slot.reset();
  }

  void VeltraneHTTPSServer::continue_on_event_loop(const std::shared_ptr<upload_state> &state, std::function<void()> step) {
    auto scope = state->session->connection->handler_scope;
    boost::asio::post(*event_loop, httpkit::within_scope(scope, [state, step = std::move(step)] {
      // Nothing is answered once the server stops or the connection is gone.
      auto &socket = state->session->connection->socket;
      if (state->slots->stopping || !socket || !socket->lowest_layer().is_open()) {
        return;
      }
      try {
        step();
      }
      catch (...) {
      }
    }));
  }

  void VeltraneHTTPSServer::await_slot(const std::shared_ptr<upload_state> &state, const std::shared_ptr<file_transfer::transfer_gate> &gate,
                                       std::function<void()> granted) {
    gate->request(state->client, [this, state, granted = std::move(granted)](file_transfer::slot_ptr slot) {
      // A request that ends before this runs gives the slot straight back.
      auto handed = std::make_shared<file_transfer::slot_ptr>(std::move(slot));
      continue_on_event_loop(state, [this, state, handed, granted] {
        if (!*handed) {
          transfer_response(state->session, 429, std::string(busy));
          return;
        }
        state->slot = std::move(*handed);
        granted();
      });
    });
  }

  void VeltraneHTTPSServer::read_transfer_body(const std::shared_ptr<upload_state> &state) {
    auto &connection = *state->session->connection;
    if (state->slots->stopping || !connection.socket) {
      return;
    }
    auto handled = state->received + state->filled;
    if (handled == state->declared) {
      if (state->filled > 0) {
        hand_over_piece(state);
        return;
      }
      // The time between reads no longer applies while the workers finish.
      connection.arm_connection_timer(state->operation == "download" ? download_seconds : settings.content_timeout_seconds);
      if (state->slot) {
        transfers.post_job([this, state] { finish_transfer_request(state); });
        return;
      }
      // A whole request asks for its slot only now: sending it slowly holds none.
      await_slot(state, transfers.slots->requests, [this, state] {
        if (state->refusal_after_slot) {
          transfer_response(state->session, state->refusal_after_slot->first, state->refusal_after_slot->second);
          return;
        }
        transfers.post_job([this, state] { finish_transfer_request(state); });
      });
      return;
    }
    if (state->buffer.size() < body_piece) {
      state->buffer.resize(body_piece);
    }
    if (state->filled == 0) {
      state->piece_started = std::chrono::steady_clock::now();
    }
    auto space = static_cast<std::size_t>(std::min<std::uint64_t>(state->declared - handled, body_piece - state->filled));
    // Body bytes that came with the head are taken first.
    auto &already = *state->session->request->header_buffer;
    if (already.size() > 0) {
      auto count = std::min(space, already.size());
      boost::asio::buffer_copy(boost::asio::buffer(state->buffer.data() + state->filled, count), already.data(), count);
      already.consume(count);
      handle_body_bytes(state, count);
      return;
    }
    // Each read takes whatever has arrived, and the time-out runs from one
    // read to the next: a slow sender is not a silent one. The piece still
    // goes to the workers whole (a TLS record holds at most 16 KiB, and each
    // hand-over costs a round trip).
    connection.arm_connection_timer(seconds_between_reads);
    connection.socket->async_read_some(boost::asio::buffer(state->buffer.data() + state->filled, space),
                                       httpkit::within_scope(connection.handler_scope,
                                                             [this, state](const boost::system::error_code &error, std::size_t count) {
                                                               on_transfer_body_read(state, error, count);
                                                             }));
  }

  void VeltraneHTTPSServer::on_transfer_body_read(const std::shared_ptr<upload_state> &state, const boost::system::error_code &error,
                                                  std::size_t count) {
    if (state->slots->stopping) {
      return;
    }
    if (error || count == 0) {
      discard_upload(state);  // a client that stopped sending gets no reply
      return;
    }
    handle_body_bytes(state, count);
  }

  void VeltraneHTTPSServer::handle_body_bytes(const std::shared_ptr<upload_state> &state, std::size_t count) {
    state->filled += count;
    // While another client waits for a slot, a body that arrives too slowly,
    // or a client's second one, gives its slot up; a resumable client sends
    // the chunk again later.
    if (state->slot) {
      bool behind = std::chrono::steady_clock::now() - state->piece_started > slowest_piece;
      if (state->slot->yield_to_waiter(behind)) {
        transfer_response(state->session, 429, std::string(busy));
        discard_upload(state);
        return;
      }
    }
    if (state->filled == body_piece || state->received + state->filled == state->declared) {
      hand_over_piece(state);
    }
    else {
      read_transfer_body(state);
    }
  }

  void VeltraneHTTPSServer::hand_over_piece(const std::shared_ptr<upload_state> &state) {
    auto count = state->filled;
    if (state->buffered) {
      state->body.append(state->buffer.data(), count);
      state->received += count;
      state->filled = 0;
      read_transfer_body(state);
      return;
    }
    // No further read until this write is back: one buffer serves both.
    state->session->connection->arm_connection_timer(settings.content_timeout_seconds);
    transfers.post_job([this, state, count] { write_upload_piece(state, count); });
  }

  void VeltraneHTTPSServer::discard_upload(const std::shared_ptr<upload_state> &state) {
    transfers.post_job([this, state] {
      state->file.reset();
      // The connection goes on the event loop that serves it.
      boost::asio::post(*event_loop, [state] {});
    });
  }

  void VeltraneHTTPSServer::open_streamed_upload(const std::shared_ptr<upload_state> &state, const std::string &name,
                                                 const std::string &expected_sha256) {
    if (state->slots->stopping) {
      return;
    }
    bool created = true;
    {
      auto &journal = transfers.journal;
      std::lock_guard lock(journal.mutex);
      try {
        state->file = journal.start_streamed_upload(state->settings.upload_root, name, state->declared, expected_sha256);
      }
      catch (const std::exception &) {
        journal.reset();
        created = false;
      }
    }
    continue_on_event_loop(state, [this, state, created] {
      if (created) {
        read_transfer_body(state);
      }
      else {
        transfer_response(state->session, 507, std::string("Cannot create upload file; check destination space and permissions"));
      }
    });
  }

  void VeltraneHTTPSServer::write_upload_piece(const std::shared_ptr<upload_state> &state, std::size_t count) {
    if (state->slots->stopping) {
      return;
    }
    bool written = true;
    try {
      file_transfer::write_upload_piece(*state->file, state->buffer.data(), count);
    }
    catch (const std::exception &) {
      state->file.reset();
      written = false;
    }
    continue_on_event_loop(state, [this, state, count, written] {
      if (!written) {
        transfer_response(state->session, 507, std::string("Cannot write upload; check destination space and permissions"));
        return;
      }
      state->received += count;
      state->filled = 0;
      read_transfer_body(state);
    });
  }

  void VeltraneHTTPSServer::finish_transfer_request(const std::shared_ptr<upload_state> &state) {
    if (state->slots->stopping) {
      return;
    }
    const auto &settings = state->settings;
    file_transfer::transfer_reply reply;
    try {
      if (!state->buffered) {
        if (!state->file) {
          throw std::runtime_error("Incomplete upload");
        }
        reply = {200, file_transfer::finish_streamed_upload(*state->file)};
      }
      else if (!state->download_side) {
        browser::files::request request {state->operation, state->identifier, state->body, state->offset, false};
        reply = file_transfer::handle_upload_request(transfers.journal, state->owner, request, settings.upload_root, settings.max_bytes);
      }
      else {
        reply = file_transfer::handle_download_request(transfers.store, state->owner, state->operation, state->identifier, state->offset,
                                                       state->body, settings.download_root, settings.download_state_dir,
                                                       settings.max_bytes);
      }
    }
    catch (const std::exception &) {
      reply = file_transfer::error_reply(500, finish_failure);
    }
    // After a publication this only closes the file; otherwise the staging file goes.
    state->file.reset();
    post_transfer_reply(state, reply.status, std::move(reply.body));
  }

  void VeltraneHTTPSServer::post_transfer_reply(const std::shared_ptr<upload_state> &state, int status, nlohmann::json body) {
    continue_on_event_loop(state, [this, state, status, body = std::move(body)] { transfer_response(state->session, status, body); });
  }

}  // namespace pairhttp
