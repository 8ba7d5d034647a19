// GoogleTest first: the Xlib headers define macros such as None and Bool.
#include <gtest/gtest.h>

#include "support/log_capture.h"

#include "platform/linux/x11_display.h"

#include <cstring>
#include <vector>

namespace {

  // A frame of 4-byte pixels whose rows carry padding that must never be written.
  class padded_frame: public platf::img_t {
  public:
    static constexpr std::uint8_t canary = 0x5a;

    padded_frame(int w, int h, std::uint32_t fill, int padding_pixels = 2):
        storage_(static_cast<std::size_t>(w + padding_pixels) * h * 4 + 64, canary) {
      width = w;
      height = h;
      pixel_pitch = 4;
      row_pitch = (w + padding_pixels) * 4;
      data = storage_.data();
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          set(x, y, fill);
        }
      }
    }

    std::uint32_t at(int x, int y) const {
      std::uint32_t value;
      std::memcpy(&value, data + y * row_pitch + x * 4, 4);
      return value;
    }
    void set(int x, int y, std::uint32_t value) { std::memcpy(data + y * row_pitch + x * 4, &value, 4); }

    bool padding_untouched() const {
      for (int y = 0; y < height; ++y) {
        for (int byte = width * 4; byte < row_pitch; ++byte) {
          if (data[y * row_pitch + byte] != canary) {
            return false;
          }
        }
      }
      for (std::size_t i = static_cast<std::size_t>(row_pitch) * height; i < storage_.size(); ++i) {
        if (storage_[i] != canary) {
          return false;
        }
      }
      return true;
    }

  private:
    std::vector<std::uint8_t> storage_;
  };

  // The pointer image the fake XFixes hands out, and whether it was released.
  struct fake_cursor {
    XFixesCursorImage image {};
    std::vector<unsigned long> pixels;
    bool freed = false;
  };
  fake_cursor *current = nullptr;

  XFixesCursorImage *fake_get_cursor_image(Display *) {
    return current ? &current->image : nullptr;
  }
  int fake_free(void *data) {
    if (current && data == &current->image) {
      current->freed = true;
    }
    return 1;
  }

  // A w x h pointer at screen (x, y) with hot spot (xhot, yhot); pixel i has value pixel(i).
  fake_cursor make_cursor(short x, short y, unsigned short w, unsigned short h, unsigned short xhot,
                          unsigned short yhot, std::vector<unsigned long> pixels) {
    fake_cursor cursor;
    cursor.pixels = std::move(pixels);
    cursor.image.x = x;
    cursor.image.y = y;
    cursor.image.width = w;
    cursor.image.height = h;
    cursor.image.xhot = xhot;
    cursor.image.yhot = yhot;
    return cursor;
  }

  void blend(fake_cursor &cursor, platf::img_t &frame, int offset_x = 0, int offset_y = 0) {
    cursor.image.pixels = cursor.pixels.data();
    current = &cursor;
    platf::x11_blend_cursor(nullptr, frame, offset_x, offset_y);
    current = nullptr;
  }

  class CursorBlend: public ::testing::Test {
  protected:
    void SetUp() override {
      saved_get_ = platf::x11::fix_GetCursorImage;
      saved_free_ = platf::x11::Free;
      platf::x11::fix_GetCursorImage = &fake_get_cursor_image;
      platf::x11::Free = &fake_free;
    }
    void TearDown() override {
      platf::x11::fix_GetCursorImage = saved_get_;
      platf::x11::Free = saved_free_;
    }

  private:
    decltype(platf::x11::fix_GetCursorImage) saved_get_;
    decltype(platf::x11::Free) saved_free_;
  };

  constexpr std::uint32_t grey = 0xc8c8c8c8;  // 200 in every byte

}  // namespace

TEST_F(CursorBlend, AlphaDecidesBetweenReplacingKeepingAndMixing) {
  struct case_t {
    unsigned long source;
    std::uint32_t expected;
  };
  const case_t cases[] {
    {0xff112233, 0xff112233},  // opaque: all four bytes, alpha included
    {0x00000000, grey},  // fully transparent
    // premultiplied half alpha: 200 * 127 / 255 rounded, plus the source
    // byte; the frame's fourth byte stays
    {0x80402010, 0xc8u << 24 | (100 + 0x40) << 16 | (100 + 0x20) << 8 | (100 + 0x10)},
    // the sum is kept to 8 bits
    {0x80ffffff, 0xc8u << 24 | ((100 + 0xff) & 0xff) << 16 | ((100 + 0xff) & 0xff) << 8 | ((100 + 0xff) & 0xff)},
  };
  for (const auto &c : cases) {
    padded_frame frame {4, 4, grey};
    auto cursor = make_cursor(1, 1, 1, 1, 0, 0, {c.source});
    blend(cursor, frame);
    EXPECT_EQ(frame.at(1, 1), c.expected) << std::hex << c.source;
    EXPECT_EQ(frame.at(0, 0), grey);
    EXPECT_TRUE(cursor.freed);
  }
}

TEST_F(CursorBlend, LeftAndTopOverhangShiftsWhileRightAndBottomClip) {
  // 3 x 2 opaque pointer with distinct pixels.
  std::vector<unsigned long> pixels {0xff000001, 0xff000002, 0xff000003, 0xff000004, 0xff000005, 0xff000006};

  // Hot spot 5 columns right of the frame's left edge: drawn from column 0,
  // first column included.
  {
    padded_frame frame {8, 8, grey};
    auto cursor = make_cursor(10, 3, 3, 2, 5, 0, pixels);
    blend(cursor, frame, 10, 0);
    EXPECT_EQ(frame.at(0, 3), 0xff000001u);
    EXPECT_EQ(frame.at(2, 3), 0xff000003u);
    EXPECT_EQ(frame.at(0, 4), 0xff000004u);
    EXPECT_EQ(frame.at(3, 3), grey);
    EXPECT_EQ(frame.at(0, 2), grey);
  }

  // At the bottom-right corner only the pixels inside the frame are drawn.
  {
    padded_frame frame {8, 8, grey};
    auto cursor = make_cursor(6, 7, 3, 2, 0, 0, pixels);
    blend(cursor, frame);
    EXPECT_EQ(frame.at(6, 7), 0xff000001u);
    EXPECT_EQ(frame.at(7, 7), 0xff000002u);
    EXPECT_TRUE(frame.padding_untouched());
  }

  // Entirely past the frame: nothing drawn, nothing written.
  {
    padded_frame frame {8, 8, grey};
    auto cursor = make_cursor(100, 100, 3, 2, 0, 0, pixels);
    blend(cursor, frame);
    EXPECT_TRUE(frame.padding_untouched());
    EXPECT_EQ(frame.at(7, 7), grey);
  }
}

TEST_F(CursorBlend, FramesWithoutFourBytePixelsGetNoPointer) {
  padded_frame frame {8, 8, grey};
  frame.pixel_pitch = 2;
  auto cursor = make_cursor(0, 0, 1, 1, 0, 0, {0xff010203});
  blend(cursor, frame);
  EXPECT_EQ(frame.at(0, 0), grey);
  EXPECT_TRUE(cursor.freed);
}

TEST_F(CursorBlend, MissingPointerImageIsLoggedAndLeavesTheFrame) {
  padded_frame frame {4, 4, grey};
  log_capture log;
  current = nullptr;
  platf::x11_blend_cursor(nullptr, frame, 0, 0);
  EXPECT_EQ(log.text(), "Error: Couldn't get cursor from XFixesGetCursorImage\n");
  EXPECT_EQ(frame.at(0, 0), grey);
}
