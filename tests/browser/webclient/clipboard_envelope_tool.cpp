// The host's clipboard envelope code on the command line, so the web
// client's tests can check their envelopes against it both ways:
//   clipboard_envelope_tool open-request SECRET ID < ENVELOPE
//     prints the opened plaintext in hex, or "refused" (exit 1)
//   clipboard_envelope_tool seal-receipt SECRET ID SEQUENCE STATUS GESTURE
//     prints the receipt envelope in hex
// Every value is hex; the sequence is decimal.
#include "transfer/clipboard_envelope.h"

#include <cstdio>
#include <exception>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

namespace {
  std::string from_hex(std::string_view text) {
    std::string bytes;
    for (std::size_t at = 0; at + 1 < text.size(); at += 2) {
      bytes.push_back(static_cast<char>(std::stoi(std::string(text.substr(at, 2)), nullptr, 16)));
    }
    return bytes;
  }

  std::string to_hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : bytes) {
      text.push_back(digits[byte >> 4]);
      text.push_back(digits[byte & 15]);
    }
    return text;
  }
}  // namespace

int main(int argc, char **argv) {
  try {
    std::string_view command = argc > 1 ? argv[1] : "";
    if (command == "open-request" && argc == 4) {
      clipboard::session owner(from_hex(argv[2]), from_hex(argv[3]));
      // On standard input: a whole envelope is longer than one argument may be.
      std::string envelope(std::istreambuf_iterator<char>(std::cin), {});
      while (!envelope.empty() && (envelope.back() == '\n' || envelope.back() == '\r')) {
        envelope.pop_back();
      }
      auto plaintext = clipboard::open_request(owner, from_hex(envelope));
      if (!plaintext) {
        std::puts("refused");
        return 1;
      }
      std::cout << to_hex(plaintext->view()) << '\n';
      return 0;
    }
    if (command == "seal-receipt" && argc == 7) {
      clipboard::session owner(from_hex(argv[2]), from_hex(argv[3]));
      auto plaintext = clipboard::make_receipt_plaintext(std::stoull(argv[4]),
                                                         static_cast<clipboard::receipt_status>(std::stoi(argv[5])),
                                                         static_cast<clipboard::paste_gesture>(std::stoi(argv[6])));
      std::puts(to_hex(clipboard::seal_receipt(owner, clipboard::envelope_kind::receipt, plaintext)).c_str());
      return 0;
    }
    std::fputs("usage: clipboard_envelope_tool open-request SECRET ID < ENVELOPE | seal-receipt SECRET ID SEQ STATUS GESTURE\n", stderr);
    return 2;
  }
  catch (const std::exception &error) {
    std::fprintf(stderr, "clipboard_envelope_tool: %s\n", error.what());
    return 2;
  }
}
