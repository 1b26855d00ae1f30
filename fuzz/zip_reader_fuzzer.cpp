// fuzz-libs: mm_tools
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

std::uint32_t crc32Of(std::string_view data) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (const char c : data) {
    crc ^= static_cast<unsigned char>(c);
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}
void put64(std::string& out, std::uint64_t v) {
  put32(out, static_cast<std::uint32_t>(v));
  put32(out, static_cast<std::uint32_t>(v >> 32));
}

struct SeedEntry {
  std::string name;
  std::string content;
  std::string data;  // as stored after the local header
  std::uint16_t method;
  std::uint16_t flags;
};

// A single-disk archive; with `zip64`, sizes and offsets go to ZIP64 extra fields and records.
std::string seedArchive(const std::vector<SeedEntry>& entries, bool zip64) {
  std::string out;
  std::string directory;
  for (const SeedEntry& e : entries) {
    const auto offset = static_cast<std::uint32_t>(out.size());
    const std::uint32_t crc = crc32Of(e.content);
    const bool descriptor = (e.flags & 0x0008) != 0;
    put32(out, 0x04034b50);
    put16(out, 45);
    put16(out, e.flags);
    put16(out, e.method);
    put32(out, 0);
    put32(out, descriptor ? 0 : crc);
    put32(out, descriptor ? 0 : static_cast<std::uint32_t>(e.data.size()));
    put32(out, descriptor ? 0 : static_cast<std::uint32_t>(e.content.size()));
    put16(out, static_cast<std::uint32_t>(e.name.size()));
    put16(out, 0);
    out += e.name + e.data;
    if (descriptor) {
      put32(out, 0x08074b50);
      put32(out, crc);
      put32(out, static_cast<std::uint32_t>(e.data.size()));
      put32(out, static_cast<std::uint32_t>(e.content.size()));
    }
    std::string extra;
    if (zip64) {
      put16(extra, 0x0001);
      put16(extra, 24);
      put64(extra, e.content.size());
      put64(extra, e.data.size());
      put64(extra, offset);
    }
    put32(directory, 0x02014b50);
    put16(directory, 3 << 8 | 45);
    put16(directory, 45);
    put16(directory, e.flags);
    put16(directory, e.method);
    put32(directory, 0);
    put32(directory, crc);
    put32(directory, zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(e.data.size()));
    put32(directory, zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(e.content.size()));
    put16(directory, static_cast<std::uint32_t>(e.name.size()));
    put16(directory, static_cast<std::uint32_t>(extra.size()));
    put32(directory, 0);
    put16(directory, 0);
    put32(directory, 0100644u << 16);
    put32(directory, zip64 ? 0xFFFFFFFF : offset);
    directory += e.name + extra;
  }
  const auto directory_offset = static_cast<std::uint32_t>(out.size());
  out += directory;
  if (zip64) {
    const auto record_offset = static_cast<std::uint32_t>(out.size());
    put32(out, 0x06064b50);
    put64(out, 44);
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, entries.size());
    put64(out, entries.size());
    put64(out, directory.size());
    put64(out, directory_offset);
    put32(out, 0x07064b50);
    put32(out, 0);
    put64(out, record_offset);
    put32(out, 1);
  }
  put32(out, 0x06054b50);
  put32(out, 0);
  put16(out, zip64 ? 0xFFFF : static_cast<std::uint32_t>(entries.size()));
  put16(out, zip64 ? 0xFFFF : static_cast<std::uint32_t>(entries.size()));
  put32(out, zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(directory.size()));
  put32(out, zip64 ? 0xFFFFFFFF : directory_offset);
  put16(out, 0);
  return out;
}

void writeSeeds(const fs::path& corpus) {
  const std::string hello4 = "hello hello hello hello";
  // Raw deflate: fixed Huffman codes with a back-reference, and a single stored block.
  const std::string fixed("\xcb\x48\xcd\xc9\xc9\x57\xc8\x40\x27\x01", 10);
  const std::string stored_block = std::string("\x01\x05\x00\xfa\xff", 5) + "plain";
  const std::vector<SeedEntry> entries = {
      {"dir/", "", "", 0, 0},
      {"dir/stored.txt", "stored", "stored", 0, 0},
      {"hello.txt", hello4, fixed, 8, 0},
      {"block.txt", "plain", stored_block, 8, 0x0008},
  };
  writeFile(corpus / "seed-plain.zip", seedArchive(entries, false));
  writeFile(corpus / "seed-zip64.zip", seedArchive(entries, true));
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
