#include "selection_owner.h"

#include <poll.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace clipboard_helper {

  namespace {
    // Pieces of an INCR transfer; texts above this go in pieces.
    constexpr std::size_t largest_piece = 256 * 1024;
    // A requestor that takes no piece for this long is given up.
    constexpr auto stalled_transfer = std::chrono::seconds(10);
    constexpr int poll_timeout_ms = 1000;

    template <class Reply>
    using owned_reply = std::unique_ptr<Reply, decltype(&std::free)>;
  }  // namespace

  std::string latin1_from_utf8(const std::string &utf8) {
    std::string latin1;
    latin1.reserve(utf8.size());
    for (std::size_t at = 0; at < utf8.size();) {
      const auto lead = static_cast<unsigned char>(utf8[at]);
      std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      if (at + length > utf8.size()) {
        length = utf8.size() - at;
      }
      if (length == 1) {
        latin1 += static_cast<char>(lead);
      }
      else if (length == 2 && (lead == 0xC2 || lead == 0xC3)) {
        latin1 += static_cast<char>((lead & 0x03) << 6 | (static_cast<unsigned char>(utf8[at + 1]) & 0x3F));
      }
      else {
        latin1 += '?';
      }
      at += length;
    }
    return latin1;
  }

  std::unique_ptr<selection_owner> selection_owner::connect() {
    const char *display = std::getenv("DISPLAY");
    if (!display || !*display) {
      return nullptr;
    }
    int screen_number = 0;
    auto *connection = xcb_connect(display, &screen_number);
    if (xcb_connection_has_error(connection)) {
      xcb_disconnect(connection);
      return nullptr;
    }
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screen_number && screens.rem > 0; ++i) {
      xcb_screen_next(&screens);
    }
    if (screens.rem == 0) {
      xcb_disconnect(connection);
      return nullptr;
    }
    return std::unique_ptr<selection_owner>(new selection_owner(connection, screens.data));
  }

  selection_owner::selection_owner(xcb_connection_t *connection, xcb_screen_t *screen):
      connection_(connection), window_(xcb_generate_id(connection)) {
    // A property change on our own window is how the server tells us its time.
    const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      screen->root_visual, XCB_CW_EVENT_MASK, &events);
    atoms_ = {intern("CLIPBOARD"), intern("TARGETS"), intern("TIMESTAMP"), intern("UTF8_STRING"), intern("TEXT"), intern("INCR"),
              intern("MULTIPLE"), XCB_ATOM_STRING, XCB_ATOM_INTEGER, XCB_ATOM_ATOM};
    // Room for the request header within the server's largest request.
    const std::size_t largest_request = std::size_t(xcb_get_maximum_request_length(connection_)) * 4;
    piece_size_ = std::min(largest_piece, largest_request > 1024 ? largest_request - 1024 : largest_request / 2);
  }

  selection_owner::~selection_owner() {
    xcb_disconnect(connection_);
  }

  xcb_atom_t selection_owner::intern(const char *name) {
    auto cookie = xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
    owned_reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(connection_, cookie, nullptr), &std::free);
    return reply ? reply->atom : XCB_ATOM_NONE;
  }

  xcb_timestamp_t selection_owner::server_time() {
    xcb_change_property(connection_, XCB_PROP_MODE_APPEND, window_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 0, nullptr);
    xcb_flush(connection_);
    while (auto *event = xcb_wait_for_event(connection_)) {
      std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> owned(event, &std::free);
      if ((event->response_type & 0x7F) == XCB_PROPERTY_NOTIFY) {
        const auto &change = *reinterpret_cast<xcb_property_notify_event_t *>(event);
        if (change.window == window_) {
          return change.time;
        }
      }
    }
    return XCB_CURRENT_TIME;
  }

  bool selection_owner::take(std::string text) {
    if (atoms_.clipboard == XCB_ATOM_NONE || atoms_.utf8_string == XCB_ATOM_NONE) {
      return false;
    }
    utf8_ = std::move(text);
    latin1_ = latin1_from_utf8(utf8_);
    owned_since_ = server_time();
    xcb_set_selection_owner(connection_, window_, atoms_.clipboard, owned_since_);
    auto cookie = xcb_get_selection_owner(connection_, atoms_.clipboard);
    owned_reply<xcb_get_selection_owner_reply_t> reply(xcb_get_selection_owner_reply(connection_, cookie, nullptr), &std::free);
    return reply && reply->owner == window_;
  }

  void selection_owner::serve() {
    const int fd = xcb_get_file_descriptor(connection_);
    while (!(lost_ && transfers_.empty())) {
      xcb_flush(connection_);
      while (auto *event = xcb_poll_for_event(connection_)) {
        std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> owned(event, &std::free);
        handle(*event);
      }
      if (xcb_connection_has_error(connection_)) {
        return;
      }
      forget_stalled_transfers();
      if (lost_ && transfers_.empty()) {
        break;
      }
      xcb_flush(connection_);
      pollfd watched {fd, POLLIN, 0};
      poll(&watched, 1, poll_timeout_ms);
    }
    xcb_flush(connection_);
  }

  void selection_owner::handle(const xcb_generic_event_t &event) {
    switch (event.response_type & 0x7F) {
      case XCB_SELECTION_REQUEST:
        answer(reinterpret_cast<const xcb_selection_request_event_t &>(event));
        break;
      case XCB_SELECTION_CLEAR: {
        const auto &clear = reinterpret_cast<const xcb_selection_clear_event_t &>(event);
        if (clear.selection == atoms_.clipboard && clear.owner == window_) {
          lost_ = true;
        }
        break;
      }
      case XCB_PROPERTY_NOTIFY:
        next_piece(reinterpret_cast<const xcb_property_notify_event_t &>(event));
        break;
      default:
        break;
    }
  }

  void selection_owner::answer(const xcb_selection_request_event_t &request) {
    // Clients that predate properties in requests name none: the target serves.
    const xcb_atom_t property = request.property == XCB_ATOM_NONE ? request.target : request.property;
    // A request from before we owned the selection, or after we lost it, is not ours to answer.
    const bool ours = request.selection == atoms_.clipboard && !lost_ &&
                      (request.time == XCB_CURRENT_TIME || request.time >= owned_since_);
    const bool converted = ours && convert(request, property);

    xcb_selection_notify_event_t notify {};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = request.time;
    notify.requestor = request.requestor;
    notify.selection = request.selection;
    notify.target = request.target;
    notify.property = converted ? property : XCB_ATOM_NONE;
    xcb_send_event(connection_, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&notify));
    xcb_flush(connection_);
  }

  bool selection_owner::convert(const xcb_selection_request_event_t &request, xcb_atom_t property) {
    const auto target = request.target;
    if (target == atoms_.targets) {
      const xcb_atom_t offered[] = {atoms_.targets, atoms_.timestamp, atoms_.utf8_string, atoms_.string, atoms_.text};
      xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, request.requestor, property, atoms_.atom, 32,
                          sizeof(offered) / sizeof(offered[0]), offered);
      return true;
    }
    if (target == atoms_.timestamp) {
      xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, request.requestor, property, atoms_.integer, 32, 1, &owned_since_);
      return true;
    }
    if (target == atoms_.utf8_string || target == atoms_.text) {
      send_data(request.requestor, property, atoms_.utf8_string, utf8_);
      return true;
    }
    if (target == atoms_.string) {
      send_data(request.requestor, property, atoms_.string, latin1_);
      return true;
    }
    return false;
  }

  void selection_owner::send_data(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t type, const std::string &data) {
    if (data.size() <= piece_size_) {
      xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, requestor, property, type, 8, static_cast<std::uint32_t>(data.size()),
                          data.data());
      return;
    }
    // The requestor's deletion of the INCR property asks for the first piece.
    watch_requestor(requestor, true);
    const auto total = static_cast<std::uint32_t>(data.size());
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, requestor, property, atoms_.incr, 32, 1, &total);
    std::erase_if(transfers_, [&](const transfer &t) { return t.requestor == requestor && t.property == property; });
    transfers_.push_back({requestor, property, type, &data, 0, std::chrono::steady_clock::now()});
  }

  void selection_owner::next_piece(const xcb_property_notify_event_t &event) {
    if (event.state != XCB_PROPERTY_DELETE) {
      return;
    }
    auto found = std::find_if(transfers_.begin(), transfers_.end(),
                              [&](const transfer &t) { return t.requestor == event.window && t.property == event.atom; });
    if (found == transfers_.end()) {
      return;
    }
    auto &step = *found;
    const auto count = std::min(piece_size_, step.data->size() - step.offset);
    // The last piece is empty: that tells the requestor the transfer is complete.
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, step.requestor, step.property, step.type, 8,
                        static_cast<std::uint32_t>(count), step.data->data() + step.offset);
    step.offset += count;
    step.last_step = std::chrono::steady_clock::now();
    if (count == 0) {
      const auto requestor = step.requestor;
      transfers_.erase(found);
      if (std::none_of(transfers_.begin(), transfers_.end(), [&](const transfer &t) { return t.requestor == requestor; })) {
        watch_requestor(requestor, false);
      }
    }
    xcb_flush(connection_);
  }

  void selection_owner::forget_stalled_transfers() {
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(transfers_, [&](const transfer &t) { return now - t.last_step > stalled_transfer; });
  }

  void selection_owner::watch_requestor(xcb_window_t requestor, bool watching) {
    const std::uint32_t events = watching ? XCB_EVENT_MASK_PROPERTY_CHANGE : XCB_EVENT_MASK_NO_EVENT;
    xcb_change_window_attributes(connection_, requestor, XCB_CW_EVENT_MASK, &events);
  }

}  // namespace clipboard_helper
