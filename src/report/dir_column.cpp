/*
 * Splits each path into parts, strips the parts that all of them share at the front and at the
 * back, and joins the rest into one cell per directory. A cell wider than the room is cut in the
 * middle. If two cells are equal after that, every cell becomes a number and a legend line carries
 * the full paths. Cells stay in the order of dirs, so a directory's index finds its cell.
 */
#include "report/dir_column.h"

#include <algorithm>

#include "report/text_format.h"

namespace {

constexpr size_t kMinWidth = 4;

// The parts of a path between its slashes, empty ones (a doubled or trailing slash) left out;
// an absolute path keeps its leading slash on the first part.
std::vector<std::string> parts_of(const std::string& path) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    if (slash > at) parts.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  // Even an empty path yields one element; parts[0] below and the count in fewest depend on it.
  if (parts.empty()) parts.push_back(path);
  if (!path.empty() && path[0] == '/') parts[0] = "/" + parts[0];
  return parts;
}

// At most width characters of a printable text, cut in the middle with "~".
std::string cut_middle(const std::string& text, size_t width) {
  const size_t have = display_width(text);
  if (have <= width) return text;
  // One column goes to the "~" and an odd one to the tail: width 10 gives 4 + 1 + 5.
  const size_t head = (width - 1) / 2;
  const size_t tail = width - 1 - head;
  const auto byte_of = [&](size_t characters) {
    size_t at = 0;
    for (size_t n = 0; n < characters && at < text.size(); ++n) {
      // Steps over UTF-8 continuation bytes, so a cut never splits a character.
      ++at;
      while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    }
    return at;
  };
  return text.substr(0, byte_of(head)) + "~" + text.substr(byte_of(have - tail));
}

}  // namespace

dir_column make_dir_column(const std::vector<std::string>& dirs, size_t room) {
  dir_column column;
  std::vector<std::vector<std::string>> parts;
  size_t fewest = static_cast<size_t>(-1);
  for (const std::string& d : dirs) {
    parts.push_back(parts_of(d));
    fewest = std::min(fewest, parts.back().size());
  }
  const auto shared = [&](auto part_at) {
    size_t n = 0;
    // Stops one part short of the shortest path, so every directory keeps at least one part.
    while (n + 1 < fewest &&
           std::all_of(parts.begin(), parts.end(),
                       [&](const std::vector<std::string>& p) { return part_at(p, n) == part_at(parts[0], n); })) {
      ++n;
    }
    return n;
  };
  const size_t lead = dirs.size() > 1 ? shared([](const std::vector<std::string>& p, size_t n) {
    return p[n];
  }) : 0;
  // Keeps the two runs from claiming the same part: /mnt/a/dump and /mnt/b/dump have 3 parts and
  // lead 1, the 2 left allow a trail of 1, and the cells are "a" and "b".
  fewest -= lead;
  const size_t trail = dirs.size() > 1 ? shared([&](const std::vector<std::string>& p, size_t n) {
    return p[p.size() - 1 - n];
  }) : 0;
  std::vector<std::string> whole;
  for (const std::vector<std::string>& p : parts) {
    std::string cell;
    for (size_t i = lead; i < p.size() - trail; ++i) cell += (cell.empty() ? "" : "/") + p[i];
    whole.push_back(printable(cell, static_cast<size_t>(-1)));
    column.width = std::max(column.width, display_width(whole.back()));
  }
  column.width = std::min(column.width, std::max(room, kMinWidth));
  for (const std::string& w : whole) column.cells.push_back(cut_middle(w, column.width));
  std::vector<std::string> sorted = column.cells;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end()) return column;
  column.width = 3;
  column.legend = "DIR";
  for (size_t i = 0; i < dirs.size(); ++i) {
    column.cells[i] = std::to_string(i + 1);
    column.width = std::max(column.width, column.cells[i].size());
    column.legend += (i == 0 ? " " : ", ") + column.cells[i] + ": " +
                     printable(dirs[i], static_cast<size_t>(-1));
  }
  return column;
}
