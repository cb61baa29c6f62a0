#pragma once
// What a person reads of a search: the reference candidate and the opportunities (declared with
// `SearchReport`), the Graphviz picture of one candidate (`DiagnosticMidGraph::to_dot`) and the
// label wrapping it uses.

#include <string>
#include <string_view>

#include "planner/optimistic/model.hpp"

namespace ostrand::planner::optimistic {

// The report lines of a search: the summary (expansions, truncation, candidates, opportunities),
// the reference's conservative cycles when there is a reference, and the first five candidates with
// their cycles, memory peaks and assumptions. Each line ends with a line feed.
[[nodiscard]] std::string report_lines(const SearchReport& report);

// The widest line, in bytes, that `wrap_label` builds out of several words.
inline constexpr std::size_t label_width = 52;

// `text` re-wrapped for a node label: each line's words (runs of characters that are not Unicode
// white space) are joined by single blanks, breaking before a word that would make the line longer
// than `label_width` bytes. A longer word stays whole; a blank line stays empty. A carriage return
// before a line feed is dropped and a final line feed starts no extra line.
[[nodiscard]] std::string wrap_label(std::string_view text);

}  // namespace ostrand::planner::optimistic
