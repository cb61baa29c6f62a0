#pragma once
// The files `ostrand` writes: every file goes through a temporary file in its own directory and a
// rename, so a file is either replaced whole or left as it was; and the SVG picture, rendered in
// this process by Graphviz's library.

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "util/describe.hpp"

namespace ostrand::tool {

using ostrand::AbslHashValue;

// One file to write: its path and its whole content.
struct OutputFile {
  std::string path;
  std::string text;

  bool operator==(const OutputFile&) const = default;
};
BOOST_DESCRIBE_STRUCT(OutputFile, (), (path, text))

// Replaces every file of `files`: all are written to temporary files first and renamed only when
// every one was written, so a failure (the message names the path and the system's reason) leaves
// all of them as they were.
[[nodiscard]] std::expected<void, std::string> write_files_atomically(std::span<const OutputFile> files);

// The SVG picture of a DOT graph, laid out with Graphviz's "dot" engine.
[[nodiscard]] std::expected<std::string, std::string> render_svg(const std::string& dot);

}  // namespace ostrand::tool
