#pragma once
// The X11 side of the clipboard helper: owns the CLIPBOARD selection with one
// text and answers conversion requests for it (UTF8_STRING, TEXT, STRING,
// TARGETS, TIMESTAMP), larger texts in INCR steps, until another client
// takes the selection.

#include <xcb/xcb.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace clipboard_helper {

  class selection_owner {
  public:
    // Null when no display can be reached.
    static std::unique_ptr<selection_owner> connect();
    ~selection_owner();
    selection_owner(const selection_owner &) = delete;
    selection_owner &operator=(const selection_owner &) = delete;

    // Takes the selection for `text` (UTF-8); false when the server did not
    // make this client its owner.
    bool take(std::string text);

    // Answers requests until the selection is lost and every transfer under
    // way has finished or stalled, or the display goes away.
    void serve();

  private:
    struct atoms {
      xcb_atom_t clipboard, targets, timestamp, utf8_string, text, incr, multiple, string, integer, atom;
    };

    // An INCR transfer: the requestor deletes the property, the next piece follows.
    struct transfer {
      xcb_window_t requestor;
      xcb_atom_t property;
      xcb_atom_t type;
      const std::string *data;
      std::size_t offset;
      std::chrono::steady_clock::time_point last_step;
    };

    selection_owner(xcb_connection_t *connection, xcb_screen_t *screen);

    xcb_atom_t intern(const char *name);
    xcb_timestamp_t server_time();
    void handle(const xcb_generic_event_t &event);
    void answer(const xcb_selection_request_event_t &request);
    // Writes the property for one target; false when the target is not served.
    bool convert(const xcb_selection_request_event_t &request, xcb_atom_t property);
    void send_data(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t type, const std::string &data);
    void next_piece(const xcb_property_notify_event_t &event);
    void forget_stalled_transfers();
    void watch_requestor(xcb_window_t requestor, bool watching);

    xcb_connection_t *connection_;
    xcb_window_t window_;
    atoms atoms_ {};
    std::size_t piece_size_;
    std::string utf8_;
    std::string latin1_;
    xcb_timestamp_t owned_since_ = XCB_CURRENT_TIME;
    bool lost_ = false;
    std::vector<transfer> transfers_;
  };

  // ISO 8859-1 for the STRING target: characters beyond it become "?".
  std::string latin1_from_utf8(const std::string &utf8);

}  // namespace clipboard_helper
