// Tailn: blocks of 4096 bytes read from the end of the file towards its start.
#include "tools/tailn.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace mm::tools {
namespace {

// The start of a line whose end lies in a later block. Pieces are kept in the order they were
// read (from the back of the file) and joined once, when the line is complete, so that a line
// spanning many blocks costs linear time.
class CarriedText {
 public:
  void Prepend(const char* data, std::size_t size) { pieces_.emplace_back(data, size); }
  // `head` followed by the carried text; the carried text becomes empty.
  std::string TakeAfter(const char* head, std::size_t size) {
    std::size_t total = size;
    for (const auto& piece : pieces_) total += piece.size();
    std::string line;
    line.reserve(total);
    line.append(head, size);
    std::for_each(pieces_.rbegin(), pieces_.rend(), [&](const std::string& piece) { line += piece; });
    pieces_.clear();
    return line;
  }

 private:
  std::vector<std::string> pieces_;
};

}  // namespace

Result<std::vector<std::string>> Tailn(const std::string& path, int n) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return std::vector<std::string>{};

  std::ifstream file(path, std::ios::binary);
  if (!file.is_open()) {
    return Error("open " + path + ": " + std::generic_category().message(errno));
  }
  if (n <= 0) return std::vector<std::string>{};
  const auto wanted = static_cast<std::size_t>(n);

  std::vector<std::string> lines;  // newest first
  CarriedText carried;
  std::array<char, kTailBlockBytes> block{};
  Error seek_error;
  bool done = false;
  for (std::uintmax_t end = size; !done && end > 0;) {
    const std::uintmax_t start = end >= kTailBlockBytes ? end - kTailBlockBytes : 0;
    const bool at_file_start = start == 0;
    const auto length = static_cast<std::streamsize>(end - start);
    end = start;

    file.clear();
    file.seekg(static_cast<std::streamoff>(start));
    if (file.fail()) {
      seek_error = Error("seek " + path + ": positioning failed");
      continue;
    }
    seek_error = Error();
    file.read(block.data(), length);
    const auto got = static_cast<std::size_t>(file.gcount());
    if (got == 0) continue;

    std::size_t cut = got;
    for (std::size_t j = got; j-- > 0;) {
      if (block[j] != '\n') continue;
      std::string line = carried.TakeAfter(block.data() + j + 1, cut - j - 1);
      cut = j;
      if (lines.empty() && line.empty()) continue;
      lines.push_back(std::move(line));
      if (lines.size() == wanted) {
        done = true;
        break;
      }
    }
    if (done || cut == 0) continue;
    if (at_file_start) {
      lines.push_back(carried.TakeAfter(block.data(), cut));
    } else {
      carried.Prepend(block.data(), cut);
    }
  }

  if (seek_error) return seek_error;
  std::reverse(lines.begin(), lines.end());
  return lines;
}

}  // namespace mm::tools
