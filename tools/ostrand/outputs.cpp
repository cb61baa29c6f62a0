/*
 * Replaces output files as a set and renders DOT text to SVG through Graphviz.
 * write_files_atomically first stages the text of every file in a temporary file beside its target
 * through stage, and renames each over its target only after all are staged. A staging failure
 * therefore leaves every target as it was. render_svg parses, lays out and renders the graph in
 * one Graphviz context and frees each Graphviz object it made, on success or failure.
 */
#include "outputs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <graphviz/cgraph.h>
#include <graphviz/gvc.h>

namespace ostrand::tool {

namespace {

// Writes `text` to a new temporary file beside `path` (so that the rename stays within one file
// system) and returns the temporary file's name.
std::expected<std::string, std::string> stage(const std::string& path, std::string_view text) {
  const auto failure = [&](int error) {
    return std::unexpected(fmt::format("cannot write {}: {}", path, std::strerror(error)));
  };
  // mkstemp replaces the trailing six X characters with a unique suffix in a writable
  // NUL-terminated buffer, hence the vector copy.
  std::string pattern = path + ".tmp-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return failure(errno);
  // Once the file exists, each later failure closes and deletes it before reporting.
  const auto abandon = [&](int error) {
    ::close(fd);
    ::unlink(name.data());
    return failure(error);
  };
  // mkstemp creates the file for its owner only; give it the permissions a new file normally gets.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  if (::fchmod(fd, 0666 & ~mask) != 0) return abandon(errno);
  // write may store fewer bytes than asked, so the loop drops what was written and continues;
  // EINTR retries.
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return abandon(errno);
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  // A failing close can report a write that did not reach the file, so it is checked and the file
  // removed.
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(name.data());
    return failure(error);
  }
  return std::string(name.data());
}

}  // namespace

std::expected<void, std::string> write_files_atomically(std::span<const OutputFile> files) {
  std::vector<std::string> staged;
  for (const OutputFile& file : files) {
    auto name = stage(file.path, file.text);
    if (!name) {
      // Temporary files staged before the failure are removed; no target has been touched yet.
      for (const std::string& written : staged) ::unlink(written.c_str());
      return std::unexpected(std::move(name.error()));
    }
    staged.push_back(std::move(*name));
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    // rename replaces the target in one step within one file system, which is why stage puts the
    // temporary file beside it.
    if (::rename(staged[i].c_str(), files[i].path.c_str()) != 0) {
      const int error = errno;
      // The files renamed so far stay replaced; the rest are left as they were.
      for (std::size_t j = i; j < staged.size(); ++j) ::unlink(staged[j].c_str());
      return std::unexpected(fmt::format("cannot write {}: {}", files[i].path, std::strerror(error)));
    }
  }
  return {};
}

std::expected<std::string, std::string> render_svg(const std::string& dot) {
  GVC_t* context = gvContext();
  if (context == nullptr) return std::unexpected("cannot start Graphviz");
  // Starts as the parse error, which stays the result when agmemread returns null.
  std::expected<std::string, std::string> result = std::unexpected("Graphviz cannot read the DOT text");
  if (Agraph_t* graph = agmemread(dot.c_str())) {
    if (gvLayout(context, graph, "dot") != 0) {
      result = std::unexpected("Graphviz cannot lay out the graph");
    } else {
      char* data = nullptr;
      unsigned int length = 0;
      if (gvRenderData(context, graph, "svg", &data, &length) != 0 || data == nullptr) {
        result = std::unexpected("Graphviz cannot render SVG");
      } else {
        result = std::string(data, length);
      }
      // The render buffer is freed even when rendering reported an error.
      if (data != nullptr) gvFreeRenderData(data);
      // The layout is freed before the graph that holds it is closed.
      gvFreeLayout(context, graph);
    }
    agclose(graph);
  }
  gvFreeContext(context);
  return result;
}

}  // namespace ostrand::tool
