// Tests of the streaming multipart/form-data reader: every body gives the same form (or the same
// failure) however it is split and whatever the memory budget, and temporary files never stay
// behind.
#include "web/multipart.hpp"

#include <filesystem>
#include <random>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_root.hpp"

namespace mm::web {
namespace {

namespace fs = std::filesystem;

// The boundary every body here uses; part() and kClose spell the same text out literally, so all
// three must change together.
constexpr char kBoundary[] = "XyZ";

// Counts entries in the directory; used after each parse to prove that no temporary upload file
// remains.
std::size_t countFiles(const fs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++n;
  return n;
}

// The form as comparable text: values, then files with their content wherever it lies.
std::string describe(const Result<std::shared_ptr<MultipartForm>>& result) {
  // A failed result becomes only "error: " plus its message, so error rows in kBodies are compared
  // by message text alone.
  if (!result.ok()) return "error: " + result.error().message();
  std::ostringstream out;
  // The expected strings list entries sorted by name, with equal names in arrival order (a=1
  // before a=3 although b arrived between them).
  for (const auto& [name, value] : result.value()->values) out << "value " << name << "=" << value << "\n";
  for (const auto& [name, file] : result.value()->files) {
    // A file held in memory has an empty temp_path; a spilled one is read back from disk, so both
    // kinds describe the same way.
    const std::string content = file.temp_path.empty() ? file.memory : test::ReadFile(file.temp_path);
    out << "file " << name << " filename=" << file.filename << " type=" << file.content_type
        << " size=" << file.size << " content=" << content << "\n";
  }
  return out.str();
}

std::vector<std::size_t> randomSplit(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  // Pieces of 1 to 9 bytes; the fixed seed makes every split reproducible from run to run.
  std::uniform_int_distribution<std::size_t> piece(1, 9);
  std::vector<std::size_t> sizes;
  for (std::size_t done = 0; done < size;) {
    // The last draw is clipped to what remains so the sizes sum exactly to size: with 12 bytes,
    // draws of 7 then 9 become 7 and 5.
    sizes.push_back(std::min(piece(random), size - done));
    done += sizes.back();
  }
  return sizes;
}

class MultipartTest : public ::testing::Test {
 protected:
  // Parses `body` fed in pieces of the given sizes (the whole body when empty).
  std::string parse(std::string_view body, const std::vector<std::size_t>& sizes, std::uint64_t budget,
                    MultipartLimits limits = {}) {
    std::string description;
    {
      // The parser lives in its own block so its destructor has run before the leftover-file check
      // below.
      MultipartParser parser(kBoundary, budget, temp_.str(), limits);
      std::size_t at = 0;
      for (const std::size_t size : sizes) {
        // Feeding stops at the first error; the parser keeps that failure and Finish reports it
        // again, so the description still shows it.
        if (auto err = parser.Feed(body.substr(at, size)); err) break;
        at += size;
      }
      // An empty size list means one Feed of the whole body; its error is ignored because Finish
      // returns the same failure.
      if (sizes.empty()) (void)parser.Feed(body);
      auto result = parser.Finish();
      description = describe(result);
      // After a successful Finish the caller owns the temporary files, so they are removed here or
      // the check below would fail.
      if (result.ok()) RemoveTempFiles(*result.value());
    }
    // Runs for every split, budget and outcome, including failures, so cleanup on error paths is
    // checked too.
    EXPECT_EQ(countFiles(temp_.path()), 0u) << "temporary files left behind";
    return description;
  }

  // A fresh temporary directory for each test, passed to the parser as the place where files
  // spill.
  test::TempRoot temp_;
};

struct BodyCase {
  const char* name;
  std::string body;
  std::string expected;  // describe() of the result
  // Default limits apply unless a row sets a field with a designated initializer.
  MultipartLimits limits = {};
};

// Builds one part: boundary line, header lines, blank line, content, then the CRLF that belongs to
// the next delimiter rather than to the content.
std::string part(std::string_view headers, std::string_view content) {
  return "--XyZ\r\n" + std::string(headers) + "\r\n\r\n" + std::string(content) + "\r\n";
}
constexpr char kClose[] = "--XyZ--\r\n";

// Each row is checked under every split and budget, so its expected text cannot depend on where
// pieces end or whether files spill. Preamble and epilogue are ignored; a filename keeps only its
// last path component and filename* wins over filename; filename="" yields a value; boundary-like
// bytes inside content stay; parts without a name or not form-data are dropped; padding after a
// boundary and folded headers are accepted; the closing boundary needs no CRLF. OneFile's size 12
// is 5 + 2 + 5 bytes.
const BodyCase kBodies[] = {
    {"OneFile",
     part("Content-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\nContent-Type: text/plain",
          "hello\r\nworld") + kClose,
     "file file filename=a.txt type=text/plain size=12 content=hello\r\nworld\n"},
    {"FieldsWithPreambleAndEpilogue",
     "preamble\r\n--not-it\r\n" + part("Content-Disposition: form-data; name=a", "1") +
         part("content-disposition: form-data; name=\"b\"", "two") +
         part("Content-Disposition: form-data; name=\"a\"", "3") + kClose + "epilogue --XyZ\r\n",
     "value a=1\nvalue a=3\nvalue b=two\n"},
    {"QuotedAndEncodedNames",
     part("Content-Disposition: form-data; name=\"we\\\"ird;x\"", "v") +
         part("Content-Disposition: form-data; name=\"up\"; filename=\"C:\\fakepath\\report.pdf\"", "%PDF") +
         part("Content-Disposition: form-data; name=\"u8\"; filename=\"x\"; filename*=UTF-8''%E4%B8%AD.txt",
              "z") +
         kClose,
     "value we\"ird;x=v\n"
     "file u8 filename=\xE4\xB8\xAD.txt type= size=1 content=z\n"
     "file up filename=report.pdf type= size=4 content=%PDF\n"},
    {"EmptyFileAndEmptyFileInput",
     part("Content-Disposition: form-data; name=\"f\"; filename=\"empty.bin\"", "") +
         part("Content-Disposition: form-data; name=\"g\"; filename=\"\"\r\nContent-Type: application/octet-stream",
              "") +
         kClose,
     "value g=\nfile f filename=empty.bin type= size=0 content=\n"},
    {"BoundaryLikeContent",
     part("Content-Disposition: form-data; name=\"f\"; filename=\"b\"", "a--XyZ--b\r\n--XyZabc\r\n-XyZ\r") +
         kClose,
     "file f filename=b type= size=26 content=a--XyZ--b\r\n--XyZabc\r\n-XyZ\r\n"},
    {"SkippedParts",
     "--XyZ\r\n\r\nno headers\r\n" + part("Content-Disposition: form-data; filename=\"x\"", "no name") +
         part("Content-Disposition: attachment; name=\"a\"", "not form-data") + kClose,
     ""},
    {"PaddingAndFoldedHeader",
     "--XyZ \t\r\nContent-Disposition: form-data;\r\n name=\"folded\"\r\n\r\nv\r\n--XyZ--", "value folded=v\n"},
    {"OnlyClosingBoundary", kClose, ""},
    {"MissingClosingBoundary", part("Content-Disposition: form-data; name=a", "1"),
     "error: multipart: body ends before the closing boundary"},
    {"TruncatedInContent", "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"f\"\r\n\r\nabc",
     "error: multipart: body ends before the closing boundary"},
    {"Garbage", "this is not a multipart body at all", "error: multipart: body ends before the closing boundary"},
    {"EmptyBody", "", "error: multipart: body ends before the closing boundary"},
    {"JunkAfterBoundary", "--XyZ junk\r\n\r\n--XyZ--", "error: multipart: malformed boundary line"},
    {"DashesAfterPadding", "--XyZ\t--\r\n", "error: multipart: malformed boundary line"},
    {"SingleDashAfterBoundary", part("Content-Disposition: form-data; name=a", "1") + "--XyZ-x",
     "error: multipart: malformed boundary line"},
    {"LineFeedOnly", "--XyZ\nContent-Disposition: form-data; name=a\n\n1\n--XyZ--\n",
     "error: multipart: malformed boundary line"},
    {"HeaderWithoutColon", part("Content-Disposition form-data", "1") + kClose,
     "error: multipart: malformed part header line"},
    {"BadDisposition", part("Content-Disposition: form-data; name=\"open", "1") + kClose,
     "error: multipart: malformed Content-Disposition: mime: invalid media parameter"},
    {"TooManyParts",
     part("Content-Disposition: form-data; name=a", "1") + part("Content-Disposition: form-data; name=b", "2") +
         part("Content-Disposition: form-data; name=c", "3") + kClose,
     "error: multipart: too many parts", MultipartLimits{.max_parts = 2}},
    {"HeaderTooLarge", part("Content-Disposition: form-data; name=\"" + std::string(100, 'n') + "\"", "1") + kClose,
     "error: multipart: part header too large", MultipartLimits{.max_part_header_bytes = 64}},
    // The limit counts the header lines and the blank line that ends them (38 + 4 bytes here).
    {"HeaderAtTheLimit", part("Content-Disposition: form-data; name=a", "1") + kClose, "value a=1\n",
     MultipartLimits{.max_part_header_bytes = 42}},
    {"HeaderOverTheLimit", part("Content-Disposition: form-data; name=a", "1") + kClose,
     "error: multipart: part header too large", MultipartLimits{.max_part_header_bytes = 41}},
    {"ValuesTooLarge",
     part("Content-Disposition: form-data; name=a", "abc") + part("Content-Disposition: form-data; name=b", "def") +
         kClose,
     "error: multipart: form values larger than 5 bytes", MultipartLimits{.max_value_bytes = 5}},
};

// Joins the temporary-directory fixture with the row parameter, so each body row gets parse() and
// an empty directory.
class MultipartBodyTest : public MultipartTest, public ::testing::WithParamInterface<BodyCase> {};

// Whole, byte by byte and in random pieces; with room in memory, with none, and with room for a
// few bytes (files that spill midway).
TEST_P(MultipartBodyTest, SameResultForEverySplitAndBudget) {
  const BodyCase& row = GetParam();
  // The first split is the empty list, meaning the whole body in one Feed; the second feeds one
  // byte at a time; five random splits follow.
  std::vector<std::vector<std::size_t>> splits = {{}, std::vector<std::size_t>(row.body.size(), 1)};
  for (unsigned seed = 1; seed <= 5; ++seed) splits.push_back(randomSplit(row.body.size(), seed));
  // 1 MiB keeps every file in memory, 0 spills every file, and 3 lets tiny files stay while longer
  // ones spill partway; the description must be the same under all three.
  for (const std::uint64_t budget : {std::uint64_t{1} << 20, std::uint64_t{0}, std::uint64_t{3}}) {
    for (std::size_t i = 0; i < splits.size(); ++i) {
      SCOPED_TRACE("budget " + std::to_string(budget) + ", split #" + std::to_string(i));
      EXPECT_EQ(parse(row.body, splits[i], budget, row.limits), row.expected);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Bodies, MultipartBodyTest, ::testing::ValuesIn(kBodies),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(MultipartTest, FilesBeyondTheBudgetGoToOwnerOnlyTemporaryFiles) {
  const std::string body = part("Content-Disposition: form-data; name=\"a\"; filename=\"a\"", "12345678") +
                           part("Content-Disposition: form-data; name=\"b\"; filename=\"b\"", "abcde") +
                           part("Content-Disposition: form-data; name=\"c\"; filename=\"c\"", "xy") + kClose;
  // A budget of 10 bytes shared by all the files this parser keeps in memory.
  MultipartParser parser(kBoundary, 10, temp_.str());
  ASSERT_FALSE(parser.Feed(body));
  auto result = parser.Finish();
  ASSERT_TRUE(result.ok()) << result.error().message();
  const MultipartForm& form = *result.value();

  // 8 bytes fit; 5 more would not, so "b" spills; 8 + 2 still fits, so "c" stays.
  EXPECT_EQ(form.File("a")->memory, "12345678");
  // An empty temp_path marks a file held only in memory.
  EXPECT_TRUE(form.File("a")->temp_path.empty());
  EXPECT_EQ(form.File("c")->memory, "xy");
  const FormFile& spilled = *form.File("b");
  EXPECT_TRUE(spilled.memory.empty());
  EXPECT_EQ(spilled.size, 5u);
  ASSERT_FALSE(spilled.temp_path.empty());
  // Spilled files are created directly in the directory given to the constructor.
  EXPECT_EQ(fs::path(spilled.temp_path).parent_path(), temp_.path());
  EXPECT_EQ(test::ReadFile(spilled.temp_path), "abcde");
  // Masking with perms::all leaves only the permission bits, which must be owner read and write
  // and nothing else.
  EXPECT_EQ(fs::status(spilled.temp_path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // After Finish hands the form over, removing spilled files is the caller's job.
  RemoveTempFiles(form);
  EXPECT_EQ(countFiles(temp_.path()), 0u);
}

TEST_F(MultipartTest, TemporaryFileNamesDiffer) {
  const std::string body = part("Content-Disposition: form-data; name=\"a\"; filename=\"a\"", "1") +
                           part("Content-Disposition: form-data; name=\"a\"; filename=\"a\"", "2") + kClose;
  // A zero budget sends both files to disk, so two temporary names are created.
  MultipartParser parser(kBoundary, 0, temp_.str());
  ASSERT_FALSE(parser.Feed(body));
  auto result = parser.Finish();
  ASSERT_TRUE(result.ok());
  // Both parts share the name "a"; both are kept, so equal_range yields two entries.
  const auto [first, last] = result.value()->files.equal_range("a");
  ASSERT_EQ(std::distance(first, last), 2);
  EXPECT_NE(first->second.temp_path, std::next(first)->second.temp_path);
  EXPECT_NE(first->second.temp_path.find("mm-upload-"), std::string::npos);
  RemoveTempFiles(*result.value());
}

TEST_F(MultipartTest, ContentReachesTheDiskWhileTheBodyArrives) {
  MultipartParser parser(kBoundary, 0, temp_.str());
  ASSERT_FALSE(parser.Feed("--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"big\"\r\n\r\n"));
  // 32 pieces of 64 KiB, 2 MiB in all, fed with no closing boundary and no Finish.
  const std::string piece(64 << 10, 'x');
  for (int i = 0; i < 32; ++i) ASSERT_FALSE(parser.Feed(piece));
  ASSERT_EQ(countFiles(temp_.path()), 1u);
  const auto on_disk = fs::file_size(fs::directory_iterator(temp_.path())->path());
  // 31 × 65536 bytes must already be written while the body is still arriving; up to one piece's
  // worth may still sit in memory.
  EXPECT_GE(on_disk, 31u * piece.size());
}

TEST_F(MultipartTest, TemporaryFilesGoWhenTheParserDoesNotHandThemOver) {
  const std::string spilled = part("Content-Disposition: form-data; name=\"f\"; filename=\"f\"", "content");
  {
    SCOPED_TRACE("destroyed before Finish");
    {
      MultipartParser parser(kBoundary, 0, temp_.str());
      // The first file is complete and the second is open with content already spilled, so two
      // files exist while no closing boundary has come.
      ASSERT_FALSE(parser.Feed(spilled + "--XyZ\r\nContent-Disposition: form-data; name=\"g\"; filename=\"g\"\r\n\r\n" +
                               std::string(32, 'x')));
      EXPECT_EQ(countFiles(temp_.path()), 2u);
    }
    // Destroying the parser without Finish removed both files.
    EXPECT_EQ(countFiles(temp_.path()), 0u);
  }
  {
    SCOPED_TRACE("malformed body after a spilled file");
    MultipartParser parser(kBoundary, 0, temp_.str());
    ASSERT_FALSE(parser.Feed(spilled));
    EXPECT_EQ(countFiles(temp_.path()), 1u);
    // The header line has no colon; the failure removes the file already spilled at once, not only
    // at destruction.
    const Error err = parser.Feed("--XyZ\r\nbroken header\r\n\r\n");
    EXPECT_EQ(err.message(), "multipart: malformed part header line");
    EXPECT_EQ(countFiles(temp_.path()), 0u);
    // Once failed, later Feed calls and Finish return the same error instead of parsing on.
    EXPECT_EQ(parser.Feed(kClose), err) << "the failure sticks";
    EXPECT_EQ(parser.Finish().error(), err);
  }
  {
    SCOPED_TRACE("Finish without the closing boundary");
    MultipartParser parser(kBoundary, 0, temp_.str());
    ASSERT_FALSE(parser.Feed(spilled));
    // Finish without the closing boundary fails and also removes the spilled file.
    EXPECT_FALSE(parser.Finish().ok());
    EXPECT_EQ(countFiles(temp_.path()), 0u);
  }
}

TEST_F(MultipartTest, UnusableTemporaryDirectoryIsAnError) {
  // The spill directory does not exist and the budget is zero, so creating the first temporary
  // file fails.
  MultipartParser parser(kBoundary, 0, (temp_.path() / "missing").string());
  const Error err = parser.Feed(part("Content-Disposition: form-data; name=\"f\"; filename=\"f\"", "x") + kClose);
  // rfind at position 0 only checks that the message starts with this prefix; the text after it is
  // not compared.
  EXPECT_EQ(err.message().rfind("multipart: create temporary file: ", 0), 0u) << err.message();
}

struct BoundaryCase {
  const char* name;
  std::string content_type;
  std::string boundary;  // empty: an error is expected
};

class MultipartBoundaryTest : public ::testing::TestWithParam<BoundaryCase> {};

TEST_P(MultipartBoundaryTest, ReadsTheBoundaryParameter) {
  const auto result = MultipartBoundary(GetParam().content_type);
  if (GetParam().boundary.empty()) {
    // On an unexpected success the message shows which boundary was accepted.
    EXPECT_FALSE(result.ok()) << result.value();
  } else {
    ASSERT_TRUE(result.ok()) << result.error().message();
    EXPECT_EQ(result.value(), GetParam().boundary);
  }
}

// A boundary of 1 to 70 characters is accepted (70 passes, 71 fails); type and parameter names
// match regardless of case; only multipart/form-data qualifies; quoted values may hold spaces and
// colons; an empty, unterminated, missing or repeated boundary parameter is an error.
INSTANTIATE_TEST_SUITE_P(
    ContentTypes, MultipartBoundaryTest,
    ::testing::Values(
        BoundaryCase{"Token", "multipart/form-data; boundary=abc", "abc"},
        BoundaryCase{"Browser", "multipart/form-data; boundary=----WebKitFormBoundary7MA4YWxkTrZu0gW",
                     "----WebKitFormBoundary7MA4YWxkTrZu0gW"},
        BoundaryCase{"Quoted", "multipart/form-data; boundary=\"a b:c\"", "a b:c"},
        BoundaryCase{"AnyCase", "Multipart/Form-Data; Charset=utf-8; BOUNDARY=XyZ", "XyZ"},
        BoundaryCase{"TrailingSemicolon", "multipart/form-data; boundary=abc;", "abc"},
        BoundaryCase{"Longest", "multipart/form-data; boundary=" + std::string(70, 'b'), std::string(70, 'b')},
        BoundaryCase{"TooLong", "multipart/form-data; boundary=" + std::string(71, 'b'), ""},
        BoundaryCase{"OtherType", "application/json", ""},
        BoundaryCase{"Mixed", "multipart/mixed; boundary=abc", ""},
        BoundaryCase{"NoBoundary", "multipart/form-data", ""},
        BoundaryCase{"EmptyBoundary", "multipart/form-data; boundary=\"\"", ""},
        BoundaryCase{"Unterminated", "multipart/form-data; boundary=\"abc", ""},
        BoundaryCase{"Duplicate", "multipart/form-data; boundary=a; boundary=b", ""}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace mm::web
