#pragma once
// The welcome note and its two pictures, shipped inside the program: the files of
// app/assets/welcome are compiled into a resource bundle at build time.

#include <string_view>

namespace tarnwick::welcome {

std::string_view text();                 // Welcome.md
std::string_view command_palette_png();  // attachments/command-palette.png
std::string_view window_png();           // attachments/window.png

}  // namespace tarnwick::welcome
