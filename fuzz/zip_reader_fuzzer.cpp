// fuzz-libs: mm_tools ZLIB::ZLIB
// Opens arbitrary bytes as a ZIP archive and reads every entry to a counting sink. An entry never
// gives more than its recorded size, and one read to its end gives exactly that size. When the
// corpus directory given on the command line is empty, a few small valid archives are put there
// first.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tools/zip_bytes.hpp"  // from tests/
#include "tools/zip_reader.hpp"

namespace {

namespace fs = std::filesystem;

// Output read from one input, at most; keeps each run short when entries share their data.
constexpr std::uint64_t kReadBudgetBytes = 32u << 20;

// A scratch directory of this process for the archive under test, removed at exit.
class ScratchDir {
 public:
  ScratchDir() {
    std::random_device device;
    path_ = fs::temp_directory_path() / ("mm-zip-fuzz-" + std::to_string(device()));
    fs::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path File() const { return path_ / "input.zip"; }

 private:
  fs::path path_;
};

void writeFile(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// --- Seed archives ------------------------------------------------------------------------------

void writeSeeds(const fs::path& corpus) {
  using namespace mm::test;
  const std::string page = "<html>" + std::string(300, 'x') + "</html>";
  const std::vector<RawEntry> entries = {
      Stored("dir/", ""),
      Stored("dir/stored.txt", "stored"),
      Deflated("page.html", page),
      WithDescriptor(Deflated("block.txt", "plain")),
  };
  std::vector<RawEntry> entries64;
  for (const RawEntry& entry : entries) entries64.push_back(WithZip64(entry));
  writeFile(corpus / "seed-plain.zip", BuildArchive(entries));
  writeFile(corpus / "seed-zip64.zip", BuildArchive(entries64, {.zip64_end = true}));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // The first argument that is not a flag names the corpus directory.
  for (int i = 1; i < *argc; ++i) {
    const std::string_view arg = (*argv)[i];
    if (arg.empty() || arg[0] == '-') continue;
    std::error_code ec;
    if (fs::is_directory(arg, ec) && fs::is_empty(arg, ec)) writeSeeds(fs::path(arg));
    break;
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ScratchDir scratch;
  const fs::path path = scratch.File();
  writeFile(path, std::string_view(reinterpret_cast<const char*>(data), size));
  auto reader = mm::tools::ZipReader::Open(path.string());
  if (!reader.ok()) return 0;
  const auto& entries = reader.value().Entries();
  std::vector<char> buffer(4096);
  std::uint64_t budget = kReadBudgetBytes;
  for (std::size_t i = 0; i < entries.size() && budget > 0; ++i) {
    auto entry = reader.value().OpenEntry(i);
    if (!entry.ok()) continue;
    std::uint64_t total = 0;
    for (;;) {
      auto n = entry.value().Read(buffer.data(), buffer.size());
      if (!n.ok()) break;
      if (n.value() == 0) {
        if (total != entries[i].uncompressed_size) std::abort();
        break;
      }
      total += n.value();
      if (total > entries[i].uncompressed_size) std::abort();
      if (n.value() >= budget) {
        budget = 0;
        break;
      }
      budget -= n.value();
    }
  }
  return 0;
}
