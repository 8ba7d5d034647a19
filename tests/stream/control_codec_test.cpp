#include "stream/control_codec.h"

#include <gtest/gtest.h>

namespace {

  using bytes = std::vector<std::uint8_t>;
  namespace control = stream::control;

  const bytes key(16, 0x3C);

  TEST(ControlCodec, WrapperIvForms) {
    crypto::iv_t iv;
    control::fill_wrapper_iv(iv, 5, true, control::direction::host_to_client);
    EXPECT_EQ(iv, (bytes {5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x48, 0x43}));
    control::fill_wrapper_iv(iv, 5, true, control::direction::client_to_host);
    EXPECT_EQ(iv, (bytes {5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x43, 0x43}));
    // The long form keeps only the low byte: 1 and 257 share their IV.
    control::fill_wrapper_iv(iv, 257, false, control::direction::host_to_client);
    bytes expected(16, 0);
    expected[0] = 1;
    EXPECT_EQ(iv, expected);
  }

  TEST(ControlCodec, HostMessagesInTheirSentForm) {
    EXPECT_EQ(control::termination_message(), (bytes {0x09, 0x01, 0x04, 0x00, 0x80, 0x03, 0x00, 0x23}));
    EXPECT_EQ(*control::feedback_message(platf::gamepad_feedback_msg_t::make_rumble(2, 0x1234, 0xABCD)),
              (bytes {0x0B, 0x01, 0x0A, 0x00, 0xEE, 0xFF, 0xC0, 0x00, 0x02, 0x00, 0x34, 0x12, 0xCD, 0xAB}));
    EXPECT_EQ(*control::feedback_message(platf::gamepad_feedback_msg_t::make_trigger_rumble(1, 0x0102, 0x0304)),
              (bytes {0x00, 0x55, 0x06, 0x00, 0x01, 0x00, 0x02, 0x01, 0x04, 0x03}));
    EXPECT_EQ(*control::feedback_message(platf::gamepad_feedback_msg_t::make_motion_report_state(3, 250, 2)),
              (bytes {0x01, 0x55, 0x05, 0x00, 0x03, 0x00, 0xFA, 0x00, 0x02}));
    EXPECT_EQ(*control::feedback_message(platf::gamepad_feedback_msg_t::make_rgb_led(0, 0x10, 0x20, 0x30)),
              (bytes {0x02, 0x55, 0x05, 0x00, 0x00, 0x00, 0x10, 0x20, 0x30}));
    std::array<std::uint8_t, 10> left {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    std::array<std::uint8_t, 10> right {11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    auto triggers = *control::feedback_message(platf::gamepad_feedback_msg_t::make_trigger_effect(4, 0x0F, 0x21, 0x22, left, right));
    ASSERT_EQ(triggers.size(), 4u + 25);
    EXPECT_EQ(bytes(triggers.begin(), triggers.begin() + 9), (bytes {0x03, 0x55, 25, 0, 4, 0, 0x0F, 0x21, 0x22}));
    EXPECT_EQ(bytes(triggers.begin() + 9, triggers.begin() + 19), bytes(left.begin(), left.end()));
    EXPECT_EQ(bytes(triggers.begin() + 19, triggers.end()), bytes(right.begin(), right.end()));

    auto unknown = platf::gamepad_feedback_msg_t::make_rumble(0, 0, 0);
    unknown.kind = static_cast<platf::feedback_kind>(5);
    EXPECT_FALSE(control::feedback_message(unknown));

    platf::hdr_metadata metadata {};
    metadata.display_primaries[0] = {0x0102, 0x0304};
    metadata.max_full_frame_luminance = 0xBEEF;
    const auto hdr = control::hdr_mode_message(video::hdr_info_raw_t {true, metadata});
    ASSERT_EQ(hdr.size(), 31u);
    EXPECT_EQ(bytes(hdr.begin(), hdr.begin() + 9), (bytes {0x0E, 0x01, 27, 0, 1, 0x02, 0x01, 0x04, 0x03}));
    EXPECT_EQ(hdr[29], 0xEF);
    EXPECT_EQ(hdr[30], 0xBE);
  }

  TEST(ControlCodec, EncryptedMessagesRoundTripThroughTheWrapper) {
    crypto::aes_gcm_context host(key, false);
    crypto::aes_gcm_context client(key, false);
    crypto::iv_t send_iv;
    std::uint32_t sequence = 7;
    const control::sender_state state {&host, &send_iv, &sequence, true, true};
    const auto message = control::termination_message();
    bytes out;
    const auto wrapped = control::encode(state, message, out);
    ASSERT_EQ(wrapped.size(), message.size() + 24);
    EXPECT_EQ(sequence, 8u);
    EXPECT_EQ(wrapped[0], 0x01);
    EXPECT_EQ(wrapped[1], 0x00);
    EXPECT_EQ(wrapped[2] | wrapped[3] << 8, static_cast<int>(message.size() + 20));
    EXPECT_EQ(bytes(wrapped.begin() + 4, wrapped.begin() + 8), (bytes {7, 0, 0, 0}));

    // The client opens it with the host's direction letter.
    crypto::iv_t iv;
    control::fill_wrapper_iv(iv, 7, true, control::direction::host_to_client);
    std::string tagged(reinterpret_cast<const char *>(wrapped.data() + 8), wrapped.size() - 8);
    bytes opened;
    ASSERT_EQ(client.decrypt(tagged, opened, iv), 0);
    EXPECT_EQ(opened, message);

    // A plain stream sends the message as it is.
    const control::sender_state plain {&host, &send_iv, &sequence, false, false};
    const auto as_is = control::encode(plain, message, out);
    EXPECT_EQ(bytes(as_is.begin(), as_is.end()), message);
    EXPECT_EQ(sequence, 8u);
  }

  TEST(ControlCodec, FailedEncryptionGivesNothingToSend) {
    crypto::aes_gcm_context broken(bytes(5, 1), false);  // not a 16-byte key: every operation fails
    crypto::iv_t iv;
    std::uint32_t sequence = 0;
    bytes out;
    EXPECT_TRUE(control::encode({&broken, &iv, &sequence, true, true}, control::termination_message(), out).empty());
  }

  TEST(ControlCodec, ClientWrappersAreCheckedBeforeTheyOpen) {
    crypto::aes_gcm_context client(key, false);
    crypto::aes_gcm_context host(key, false);
    const auto inner = control::message(control::IDX_REQUEST_IDR_FRAME, {});
    crypto::iv_t iv;
    control::fill_wrapper_iv(iv, 3, true, control::direction::client_to_host);
    bytes sealed(16 + inner.size());
    ASSERT_EQ(client.encrypt_tagged({reinterpret_cast<const char *>(inner.data()), inner.size()}, sealed.data(), iv), 4);
    // The wrapper as the handler sees it: everything after the type.
    bytes wrapper {static_cast<std::uint8_t>(4 + sealed.size()), 0, 3, 0, 0, 0};
    wrapper.insert(wrapper.end(), sealed.begin(), sealed.end());

    crypto::iv_t receive_iv;
    bytes plaintext;
    EXPECT_EQ(control::open_wrapper(host, receive_iv, true, wrapper, plaintext), control::open_status::opened);
    EXPECT_EQ(plaintext, inner);

    auto overlong = wrapper;
    overlong[0] += 1;  // claims a byte the packet does not have
    EXPECT_EQ(control::open_wrapper(host, receive_iv, true, overlong, plaintext), control::open_status::runt);
    EXPECT_EQ(control::open_wrapper(host, receive_iv, true, bytes {23, 0, 3, 0, 0, 0}, plaintext), control::open_status::runt);
    EXPECT_EQ(control::open_wrapper(host, receive_iv, true, bytes {1}, plaintext), control::open_status::runt);
    auto tampered = wrapper;
    tampered.back() ^= 1;
    EXPECT_EQ(control::open_wrapper(host, receive_iv, true, tampered, plaintext), control::open_status::bad_tag);
  }

}  // namespace
