// fuzz-libs: mm_web
// Feeds arbitrary bodies to the streaming multipart reader, whole and in pieces chosen by the
// input, and requires the same form (or the same failure) both ways, with no file left behind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>

#include "web/multipart.hpp"

namespace {

namespace fs = std::filesystem;

// Both the whole and the split parse are built with this same boundary, so any difference between
// them comes only from how the body was fed.
constexpr char kBoundary[] = "XyZ";

// A scratch directory of this process for the spilled parts, removed at exit.
class ScratchDir {
 public:
  // The suffix comes from std::random_device, so fuzzing processes that share the system temp
  // directory get different scratch directories.
  ScratchDir() {
    std::random_device device;
    path_ = fs::temp_directory_path() / ("mm-multipart-fuzz-" + std::to_string(device()));
    fs::create_directories(path_);
  }
  // The error_code overload is used so a failed removal at exit is ignored instead of throwing
  // from a destructor.
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  // Used after both parses of an input to require that RemoveTempFiles left no spilled part
  // behind.
  bool Empty() const { return fs::is_empty(path_); }

 private:
  fs::path path_;
};

// Reads in binary mode so the bytes compared against the recorded file size are the stored ones,
// untranslated.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Renders the outcome as text (the error message, or every value and file with its content) so two
// runs can be compared by string equality; a split_seed of 0 feeds the body in one call.
std::string parse(std::string_view body, std::uint64_t budget, unsigned split_seed, const fs::path& dir) {
  mm::web::MultipartLimits limits;
  // Small limits keep the bodies needed to reach each limit short.
  limits.max_parts = 8;
  limits.max_part_header_bytes = 256;
  limits.max_value_bytes = 1024;
  mm::web::MultipartParser parser(kBoundary, budget, dir.string(), limits);
  if (split_seed == 0) {
    (void)parser.Feed(body);
  } else {
    // The caller always passes an odd seed, so it is never 0 and this path never falls back to a
    // single Feed.
    std::minstd_rand random(split_seed);
    std::size_t at = 0;
    while (at < body.size()) {
      // Pieces of 1 to 16 bytes, clipped to what remains: with 4 bytes left and a draw of 9, the
      // piece is 4 bytes.
      const std::size_t size = std::min<std::size_t>(body.size() - at, 1 + random() % 16);
      // A true result from Feed ends the loop, and the rest of the body is never fed; Finish still
      // runs below in both modes.
      if (parser.Feed(body.substr(at, size))) break;
      at += size;
    }
  }
  auto result = parser.Finish();
  if (!result.ok()) return "error: " + result.error().message();
  std::string out;
  for (const auto& [name, value] : result.value()->values) out += "value " + name + "=" + value + "\n";
  for (const auto& [name, file] : result.value()->files) {
    // A file with content must be held in exactly one place: this aborts when both temp_path and
    // memory are empty or both are set, unless size is 0.
    if (file.temp_path.empty() == file.memory.empty() && file.size != 0) std::abort();
    const std::string content = file.temp_path.empty() ? file.memory : readFile(file.temp_path);
    if (content.size() != file.size) std::abort();
    out += "file " + name + " " + file.filename + " " + file.content_type + " " + content + "\n";
  }
  // Spilled files stay on disk until this call, and the caller's Empty check aborts if any remain.
  mm::web::RemoveTempFiles(*result.value());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Static, so there is one directory per process, removed when the process exits.
  static ScratchDir scratch;
  if (size < 2) return 0;
  // The OR with 1 makes the seed odd and non-zero, so the second parse always takes the split
  // path.
  const unsigned seed = data[0] | 1u;
  // From data[1] % 4: 0 gives a budget of 0, 1 gives 5, and 2 or 3 give 1 MiB; for example, 6 % 4
  // = 2 gives 1 << 20.
  const std::uint64_t budget = data[1] % 4 == 0 ? 0 : (data[1] % 4 == 1 ? 5 : 1u << 20);
  const std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);

  (void)mm::web::MultipartBoundary(body);
  const std::string whole = parse(body, budget, 0, scratch.path());
  const std::string pieces = parse(body, budget, seed, scratch.path());
  // Feeding in pieces must give exactly the same values, files and error text as feeding the whole
  // body.
  if (whole != pieces) std::abort();
  if (!scratch.Empty()) std::abort();
  return 0;
}
