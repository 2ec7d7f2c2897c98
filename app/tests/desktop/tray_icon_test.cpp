// The tray icons written for the icon theme path: the four embedded PNGs, 64 x 36 each.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/tray_icon.h"

namespace tarnwick::platform {
namespace {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint32_t be32(const std::string& s, std::size_t at) {
  return (std::uint32_t(static_cast<unsigned char>(s[at])) << 24) | (std::uint32_t(static_cast<unsigned char>(s[at + 1])) << 16) |
         (std::uint32_t(static_cast<unsigned char>(s[at + 2])) << 8) | std::uint32_t(static_cast<unsigned char>(s[at + 3]));
}

TEST(TrayIcon, TheFourIconsAreWrittenOnceAsPngsOfTheirSize) {
  const std::string folder = tray_icon_folder();
  EXPECT_EQ(tray_icon_folder(), folder) << "one folder per process";
  for (const char* name : {"tw-tray-plain-light.png", "tw-tray-plain-dark.png", "tw-tray-attention-light.png",
                           "tw-tray-attention-dark.png"}) {
    const auto png = read_file(std::filesystem::path(folder) / name);
    ASSERT_GT(png.size(), 24u) << name;
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << name;
    EXPECT_EQ(png.substr(12, 4), "IHDR") << name;
    EXPECT_EQ(be32(png, 16), 64u) << name;
    EXPECT_EQ(be32(png, 20), 36u) << name;
  }
  // The variants differ: the dark panel's glyph is light and the attention image carries the mark.
  EXPECT_NE(read_file(std::filesystem::path(folder) / "tw-tray-plain-light.png"),
            read_file(std::filesystem::path(folder) / "tw-tray-plain-dark.png"));
  EXPECT_NE(read_file(std::filesystem::path(folder) / "tw-tray-plain-light.png"),
            read_file(std::filesystem::path(folder) / "tw-tray-attention-light.png"));
}

TEST(TrayIcon, ItemPathIsTheIndicatorLibrarysNaming) {
  // The path the host reads the item under; the fallback registration names the same one.
  EXPECT_EQ(item_path("tw-tray"), "/org/ayatana/NotificationItem/tw_tray");
  EXPECT_EQ(item_path("a.b c_9"), "/org/ayatana/NotificationItem/a_b_c_9");
}

}  // namespace
}  // namespace tarnwick::platform
