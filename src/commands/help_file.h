#pragma once
// The built-in help file: a compiled HTML help file made from resources/help at build
// time (cmake/help.cmake) and compiled into the program.
#include <cstddef>
#include <span>

namespace varnetta::commands {

std::span<const std::byte> help_file_bytes();

}  // namespace varnetta::commands
