#pragma once
// The welcome note and its two pictures, shipped inside the program (see app/assets/welcome).

#include <string_view>

namespace tarnwick::welcome {

extern const std::string_view kWelcomeText;        // Welcome.md
extern const std::string_view kCommandPalettePng;  // attachments/command-palette.png
extern const std::string_view kWindowPng;          // attachments/window.png

}  // namespace tarnwick::welcome
