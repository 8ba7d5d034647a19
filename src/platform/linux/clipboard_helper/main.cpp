// veltrane-clipboard: puts one text on the X11 clipboard for the host.
//   veltrane-clipboard <host pid>
// Reads the text from standard input until its end, takes the CLIPBOARD
// selection, answers "READY 1\n" (the paste keystroke is Ctrl+V) and then
// serves the text until another client takes the selection. Without a
// display it can reach it answers "UNSUPPORTED\n". Any other failure ends it
// without an answer, which the host reads as the clipboard being unavailable.

#include "selection_owner.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <string_view>

namespace {

  // The host sends at most 1 MiB of text; more is not from the host.
  constexpr std::size_t largest_text = 1024 * 1024;

  bool read_all(int fd, std::string &text) {
    char buffer[65536];
    while (true) {
      const auto got = read(fd, buffer, sizeof(buffer));
      if (got == 0) {
        return true;
      }
      if (got < 0) {
        if (errno == EINTR) {
          continue;
        }
        return false;
      }
      text.append(buffer, static_cast<std::size_t>(got));
      if (text.size() > largest_text) {
        return false;
      }
    }
  }

  void answer(std::string_view line) {
    while (!line.empty()) {
      const auto written = write(STDOUT_FILENO, line.data(), line.size());
      if (written < 0 && errno == EINTR) {
        continue;
      }
      if (written <= 0) {
        return;
      }
      line.remove_prefix(static_cast<std::size_t>(written));
    }
  }

}  // namespace

int main() {
  // The host closes its end of the answer pipe once it has read the answer.
  std::signal(SIGPIPE, SIG_IGN);
  std::string text;
  if (!read_all(STDIN_FILENO, text)) {
    return 1;
  }
  close(STDIN_FILENO);

  auto owner = clipboard_helper::selection_owner::connect();
  if (!owner) {
    answer("UNSUPPORTED\n");
    return 0;
  }
  if (!owner->take(std::move(text))) {
    return 1;
  }
  answer("READY 1\n");
  close(STDOUT_FILENO);
  owner->serve();
  return 0;
}
