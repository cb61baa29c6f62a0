#pragma once
// The files `ostrand` writes: every file goes through a temporary file in its own directory and a
// rename, so a file is either replaced whole or left as it was; and the SVG picture, rendered in
// this process by Graphviz's library.

#include <expected>
#include <string>
#include <string_view>

namespace ostrand::tool {

// Replaces the file at `path` with `text`. On failure, the message names the path and the system's
// reason, and the file at `path` is untouched.
[[nodiscard]] std::expected<void, std::string> write_file_atomically(const std::string& path,
                                                                     std::string_view text);

// The SVG picture of a DOT graph, laid out with Graphviz's "dot" engine.
[[nodiscard]] std::expected<std::string, std::string> render_svg(const std::string& dot);

}  // namespace ostrand::tool
