// Request envelopes for one fixed clipboard session. The first byte picks
// the input's meaning: odd, the rest is an envelope as a client might send
// it, opened and, when it opens, judged; even, the rest is a plaintext that
// is sealed for the session, must open to itself, must not open with one bit
// changed, and is judged by the replay guard and the text rule.

#include "transfer/clipboard_envelope.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

  clipboard::session &fixed_session() {
    static clipboard::session owner(std::string(16, '\x5A'), std::string("fuzzed-session!!", 16));
    return owner;
  }

  void judge(std::string_view plaintext) {
    if (plaintext.size() < clipboard::sequence_size) {
      std::abort();  // an envelope that opens holds at least its sequence
    }
    auto &owner = fixed_session();
    const auto before = owner.last_sequence.load();
    const auto sequence = clipboard::read_sequence(plaintext);
    const auto refusal = clipboard::refusal_of(owner, plaintext);
    const bool stale = sequence == 0 || sequence <= before;
    if (stale != (refusal == clipboard::receipt_status::stale) || owner.last_sequence.load() != (stale ? before : sequence)) {
      std::abort();
    }
    if (!stale && (refusal == clipboard::receipt_status::invalid) == clipboard::valid_text(plaintext.substr(clipboard::sequence_size))) {
      std::abort();
    }
  }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::string_view rest(reinterpret_cast<const char *>(data + 1), size - 1);
  auto &owner = fixed_session();
  if (data[0] & 1) {
    if (auto opened = clipboard::open_request(owner, rest)) {
      judge(opened->view());
    }
    return 0;
  }
  if (rest.size() < clipboard::sequence_size || rest.size() > clipboard::max_plaintext_size) {
    return 0;
  }
  auto envelope = clipboard::seal_receipt(owner, clipboard::envelope_kind::request, rest);
  auto opened = clipboard::open_request(owner, envelope);
  if (!opened || opened->view() != rest) {
    std::abort();
  }
  // One changed bit anywhere in the envelope, chosen by the input.
  const auto bit = (static_cast<std::size_t>(data[0]) << 8 | static_cast<std::uint8_t>(rest[0])) % (envelope.size() * 8);
  envelope[bit / 8] = static_cast<char>(envelope[bit / 8] ^ (1 << (bit % 8)));
  if (clipboard::open_request(owner, envelope)) {
    std::abort();
  }
  judge(opened->view());
  return 0;
}
