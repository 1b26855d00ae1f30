// Tailn: the last lines of files whose line ends fall on and around the 4096-byte blocks.
#include "tools/tailn.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "support/temp_root.hpp"

namespace mm::tools {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

std::string Join(const Lines& lines, const std::string& end = "\n") {
  std::string text;
  for (const auto& line : lines) text += line + end;
  return text;
}

// `count` lines "line <i> " (from i = `first`) padded with dots to exactly `width` bytes.
Lines Numbered(int count, std::size_t width, int first = 1) {
  Lines lines;
  for (int i = first; i < first + count; ++i) {
    std::string line = "line " + std::to_string(i) + " ";
    line.resize(width, '.');
    lines.push_back(line);
  }
  return lines;
}

Lines Last(const Lines& lines, std::size_t n) {
  return Lines(lines.end() - static_cast<std::ptrdiff_t>(std::min(n, lines.size())), lines.end());
}

struct Row {
  const char* name;
  std::function<std::string()> content;
  int n;
  std::function<Lines()> expected;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class TailnTest : public ::testing::TestWithParam<Row> {
 protected:
  test::TempRoot root_;
};

TEST_P(TailnTest, LastLines) {
  const fs::path file = root_ / "app.log";
  test::WriteFile(file, GetParam().content());
  auto lines = Tailn(file.string(), GetParam().n);
  ASSERT_TRUE(lines.ok()) << lines.error().message();
  EXPECT_EQ(lines.value(), GetParam().expected());
}

const Row kRows[] = {
    {"Empty", [] { return ""; }, 50, [] { return Lines{}; }},
    {"TwoLines", [] { return "a\nb\n"; }, 50, [] { return Lines{"a", "b"}; }},
    {"NoFinalLineFeed", [] { return "a\nb"; }, 50, [] { return Lines{"a", "b"}; }},
    {"SingleLineWithoutFeed", [] { return "only"; }, 50, [] { return Lines{"only"}; }},
    {"TrailingEmptyLinesNeitherReturnedNorCounted", [] { return "a\nb\nc\n\n\n\n"; }, 2,
     [] { return Lines{"b", "c"}; }},
    {"EmptyLinesBetweenAreCounted", [] { return "a\n\nb\n\n\nc\n"; }, 4, [] { return Lines{"b", "", "", "c"}; }},
    {"OnlyLineFeeds", [] { return "\n\n\n"; }, 50, [] { return Lines{}; }},
    {"EmptyFirstLineNotReturned", [] { return "\na\nb\n"; }, 50, [] { return Lines{"a", "b"}; }},
    {"EmptyLinesAfterAnEmptyFirstLine", [] { return "\n\n\na\n"; }, 50, [] { return Lines{"", "", "a"}; }},
    {"CarriageReturnsStay", [] { return "a\r\nb\r\n\r\n"; }, 50, [] { return Lines{"a\r", "b\r", "\r"}; }},
    {"LineLongerThanABlock", [] { return "head\n" + std::string(10000, 'x') + "\ntail\n"; }, 50,
     [] { return Lines{"head", std::string(10000, 'x'), "tail"}; }},
    {"WholeFileOneLongLineWithoutFeed", [] { return std::string(3 * 4096 + 7, 'y'); }, 50,
     [] { return Lines{std::string(3 * 4096 + 7, 'y')}; }},
    // 4096 bytes per line including its line feed: every line ends exactly at a block's end.
    {"LinesEndingExactlyAtBlockEnds", [] { return Join(Numbered(5, 4095)); }, 50,
     [] { return Numbered(5, 4095); }},
    // The last block (4096 bytes) begins with the line feed that ends "head".
    {"LineFeedAtABlockStart", [] { return "head\n" + std::string(4095, 'x'); }, 50,
     [] { return Lines{"head", std::string(4095, 'x')}; }},
    // 20 lines of 167 bytes and 10 of 166, line feeds included: 5000 bytes over two blocks.
    {"FiveThousandBytesThirtyLines", [] { return Join(Numbered(20, 166)) + Join(Numbered(10, 165, 21)); }, 50,
     [] {
       Lines lines = Numbered(20, 166);
       for (auto& line : Numbered(10, 165, 21)) lines.push_back(line);
       return lines;
     }},
    {"MoreThanFiftyLines", [] { return Join(Numbered(500, 100)) + "\n\n"; }, 50,
     [] { return Last(Numbered(500, 100), 50); }},
    {"FewerWantedThanInTheLastBlock", [] { return Join(Numbered(100, 10)); }, 3,
     [] { return Last(Numbered(100, 10), 3); }},
    {"NothingWanted", [] { return "a\nb\n"; }, 0, [] { return Lines{}; }},
};

INSTANTIATE_TEST_SUITE_P(Files, TailnTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& row) { return std::string(row.param.name); });

// An independent reading of the rules: split at line feeds, drop the empty lines at the end and an
// empty first line, keep the last n.
Lines Reference(const std::string& text, std::size_t n) {
  Lines pieces;
  std::size_t begin = 0;
  for (std::size_t feed; (feed = text.find('\n', begin)) != std::string::npos; begin = feed + 1) {
    pieces.push_back(text.substr(begin, feed - begin));
  }
  pieces.push_back(text.substr(begin));
  while (!pieces.empty() && pieces.back().empty()) pieces.pop_back();
  if (!pieces.empty() && pieces.front().empty()) pieces.erase(pieces.begin());
  return Last(pieces, n);
}

TEST(TailnBoundaryTest, AgreesWithSplittingAroundEveryBlockEdge) {
  test::TempRoot root;
  const fs::path file = root / "edges.log";
  // Line feeds placed at, just before and just after multiples of 4096, counted from the end.
  for (std::size_t width : {4093u, 4094u, 4095u, 4096u, 4097u, 8191u, 8192u}) {
    for (const std::string prefix : {"", "\n", "\n\n"}) {
      for (const std::string suffix : {"", "\n", "\n\n", "tail"}) {
        for (std::size_t n : {1u, 2u, 3u, 50u}) {
          const std::string text = prefix + Join(Numbered(4, width)) + suffix;
          SCOPED_TRACE("width " + std::to_string(width) + " prefix " + std::to_string(prefix.size()) +
                       " suffix '" + suffix + "' n " + std::to_string(n));
          test::WriteFile(file, text);
          auto lines = Tailn(file.string(), static_cast<int>(n));
          ASSERT_TRUE(lines.ok());
          EXPECT_EQ(lines.value(), Reference(text, n));
        }
      }
    }
  }
}

TEST(TailnErrorsTest, MissingFileIsNoError) {
  test::TempRoot root;
  auto lines = Tailn((root / "missing.log").string(), 50);
  ASSERT_TRUE(lines.ok());
  EXPECT_TRUE(lines.value().empty());
}

TEST(TailnErrorsTest, UnreadableFileIsAnError) {
  test::TempRoot root;
  const fs::path file = root / "locked.log";
  test::WriteFile(file, "a\n");
  fs::permissions(file, fs::perms::none);
  if (::access(file.c_str(), R_OK) == 0) GTEST_SKIP() << "running with permission to read anything";
  EXPECT_FALSE(Tailn(file.string(), 50).ok());
}

}  // namespace
}  // namespace mm::tools
