#pragma once
// The console PIN (command-line flag "0"): the lines typed on standard input
// are read on a thread of their own and handed to the pairing requests that
// wait for them, so that neither pairing server blocks while someone types.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

namespace pairhttp {

  class console_pin_reader {
  public:
    // Reads lines from the descriptor `input` (not owned) and prompts on `prompt`.
    console_pin_reader(int input, std::ostream &prompt);
    // Ends the thread at once, also in the middle of a line.
    ~console_pin_reader();
    console_pin_reader(const console_pin_reader &) = delete;
    console_pin_reader &operator=(const console_pin_reader &) = delete;

    // Prompts for this client's PIN once the PINs asked for earlier are in;
    // its line goes to deliver_console_pin. Asking again while waiting does nothing.
    void ask(const std::string &uniqueid);

  private:
    void run();
    // The next line of input; false at the end of the input or when stopping.
    bool read_line(std::string &line);

    int input_;
    std::ostream &prompt_;
    int wake_[2] = {-1, -1};  // a byte on this pipe ends a read
    std::string pending_;  // read beyond the last line handed out

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> waiting_;  // unique ids, the one being prompted for first
    bool stopping_ = false;
    std::thread thread_;
  };

}  // namespace pairhttp
