// ZIP reading with zlib's raw inflate. Every offset and length read from the archive is checked
// against the file size before it is used, and nothing is allocated beyond the file size.
#include "tools/zip_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string_view>
#include <system_error>
#include <utility>

#include <zlib.h>

#include "tools/file.hpp"

namespace mm::tools {

// The archive file and its size when it was opened; reads are positioned, so entry readers can
// take turns on it.
class ZipArchiveFile {
 public:
  ZipArchiveFile(std::ifstream in, std::uint64_t size) : in_(std::move(in)), size_(size) {}

  std::uint64_t size() const { return size_; }

  // Reads exactly `n` bytes at `offset`; the caller has checked that they lie inside the file.
  Error ReadAt(std::uint64_t offset, char* out, std::size_t n) {
    if (n == 0) return {};
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(offset));
    in_.read(out, static_cast<std::streamsize>(n));
    if (!in_ || static_cast<std::size_t>(in_.gcount()) != n) return Error("zip: read error");
    return {};
  }

 private:
  std::ifstream in_;
  std::uint64_t size_;
};

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;

// Fixed parts of the records, in bytes.
constexpr std::size_t kLocalHeaderBytes = 30;
constexpr std::size_t kCentralHeaderBytes = 46;
constexpr std::size_t kEndBytes = 22;
constexpr std::size_t kZip64EndBytes = 56;
constexpr std::size_t kZip64LocatorBytes = 20;
// The end record sits in the last 22 bytes plus a comment of at most 65535 bytes.
constexpr std::uint64_t kEndSearchBytes = kEndBytes + 0xFFFF;

constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint16_t kFlagEncrypted = 0x0001;
constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflated = 8;

// Field values that defer to the ZIP64 record or extra field.
constexpr std::uint16_t kMax16 = 0xFFFF;
constexpr std::uint32_t kMax32 = 0xFFFFFFFF;

// zlib takes lengths as uInt; pieces stay far below that.
constexpr std::size_t kMaxPieceBytes = std::size_t{1} << 30;

const char kNotZip[] = "zip: not a valid zip file";
const char kInconsistent[] = "zip: inconsistent central directory";
const char kPastEnd[] = "zip: entry data past the end of the file";
const char kSizeMismatch[] = "zip: entry size mismatch";

// Little-endian fields of a record held in memory; the caller checks the bounds.
std::uint16_t get16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    static_cast<unsigned char>(bytes[at + 1]) << 8);
}
std::uint32_t get32(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint32_t>(get16(bytes, at)) | static_cast<std::uint32_t>(get16(bytes, at + 2)) << 16;
}
std::uint64_t get64(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint64_t>(get32(bytes, at)) | static_cast<std::uint64_t>(get32(bytes, at + 4)) << 32;
}

// Whether [offset, offset + length) lies inside [0, limit).
bool fits(std::uint64_t offset, std::uint64_t length, std::uint64_t limit) {
  return offset <= limit && length <= limit - offset;
}

// Where the central directory is, from the end record and, when it has a locator, the ZIP64
// end record.
struct DirectoryPlace {
  std::uint64_t count = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t limit = 0;  // the directory ends at or before this offset
};

Result<DirectoryPlace> findDirectory(ZipArchiveFile& file) {
  const std::uint64_t size = file.size();
  if (size < kEndBytes) return Error(kNotZip);
  const std::uint64_t tail_start = size - std::min(size, kEndSearchBytes);
  std::string tail(static_cast<std::size_t>(size - tail_start), '\0');
  if (auto err = file.ReadAt(tail_start, tail.data(), tail.size())) return err;

  // The last signature whose record and comment fit in the file.
  std::size_t at = tail.size() - kEndBytes;
  for (;; --at) {
    if (get32(tail, at) == kEndSignature && get16(tail, at + 20) <= tail.size() - at - kEndBytes) break;
    if (at == 0) return Error(kNotZip);
  }
  const std::string_view end(tail.data() + at, kEndBytes);
  const std::uint64_t end_offset = tail_start + at;
  std::uint64_t disk = get16(end, 4);
  std::uint64_t directory_disk = get16(end, 6);
  std::uint64_t disk_count = get16(end, 8);
  DirectoryPlace place;
  place.count = get16(end, 10);
  place.size = get32(end, 12);
  place.offset = get32(end, 16);
  place.limit = end_offset;
  bool other_disks = false;

  if (end_offset >= kZip64LocatorBytes) {
    std::string locator(kZip64LocatorBytes, '\0');
    if (auto err = file.ReadAt(end_offset - kZip64LocatorBytes, locator.data(), locator.size())) return err;
    if (get32(locator, 0) == kZip64LocatorSignature) {
      const std::uint64_t record_offset = get64(locator, 8);
      if (!fits(record_offset, kZip64EndBytes, end_offset - kZip64LocatorBytes)) return Error(kNotZip);
      std::string record(kZip64EndBytes, '\0');
      if (auto err = file.ReadAt(record_offset, record.data(), record.size())) return err;
      if (get32(record, 0) != kZip64EndSignature) return Error(kNotZip);
      // A field of the end record either defers to the ZIP64 record (all bits set) or agrees
      // with it.
      struct Wide {
        std::uint64_t* field;
        std::uint64_t deferring;
        std::uint64_t value;
      };
      const Wide wide[] = {{&disk, kMax16, get32(record, 16)},          {&directory_disk, kMax16, get32(record, 20)},
                           {&disk_count, kMax16, get64(record, 24)},    {&place.count, kMax16, get64(record, 32)},
                           {&place.size, kMax32, get64(record, 40)},    {&place.offset, kMax32, get64(record, 48)}};
      for (const Wide& w : wide) {
        if (*w.field != w.deferring && *w.field != w.value) return Error(kInconsistent);
        *w.field = w.value;
      }
      other_disks = get32(locator, 4) != 0 || get32(locator, 16) > 1;
      place.limit = record_offset;
    }
  }
  if (other_disks || disk != 0 || directory_disk != 0) return Error("zip: multi-disk archives are not supported");
  if (disk_count != place.count) return Error(kInconsistent);
  if (!fits(place.offset, place.size, place.limit)) return Error(kInconsistent);
  if (place.count > place.size / kCentralHeaderBytes) return Error(kInconsistent);
  return place;
}

// Replaces the fields that hold kMax32 by the values of the ZIP64 extra field, in its order:
// uncompressed size, compressed size, local header offset. Without such a field they stay.
Error applyZip64Extra(std::string_view extra, ZipReader::Entry& entry) {
  std::size_t at = 0;
  while (extra.size() - at >= 4) {
    const std::uint16_t id = get16(extra, at);
    const std::uint16_t length = get16(extra, at + 2);
    at += 4;
    if (length > extra.size() - at) break;  // a malformed tail is ignored like any unknown field
    if (id == kZip64ExtraId) {
      const std::string_view data = extra.substr(at, length);
      std::size_t used = 0;
      for (std::uint64_t* field : {&entry.uncompressed_size, &entry.compressed_size, &entry.local_header_offset}) {
        if (*field != kMax32) continue;
        if (data.size() - used < 8) return Error("zip: invalid zip64 extra field");
        *field = get64(data, used);
        used += 8;
      }
      return {};
    }
    at += length;
  }
  return {};
}

Result<std::vector<ZipReader::Entry>> readDirectory(ZipArchiveFile& file, const DirectoryPlace& place) {
  std::string directory(static_cast<std::size_t>(place.size), '\0');
  if (auto err = file.ReadAt(place.offset, directory.data(), directory.size())) return err;
  const std::string_view bytes(directory);
  std::vector<ZipReader::Entry> entries;
  entries.reserve(static_cast<std::size_t>(place.count));
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < place.count; ++i) {
    if (bytes.size() - at < kCentralHeaderBytes || get32(bytes, at) != kCentralHeaderSignature) {
      return Error(kInconsistent);
    }
    const std::string_view header = bytes.substr(at, kCentralHeaderBytes);
    const std::size_t name_length = get16(header, 28);
    const std::size_t extra_length = get16(header, 30);
    const std::size_t comment_length = get16(header, 32);
    at += kCentralHeaderBytes;
    if (bytes.size() - at < name_length + extra_length + comment_length) return Error(kInconsistent);

    ZipReader::Entry entry;
    entry.creator_system = static_cast<std::uint8_t>(get16(header, 4) >> 8);
    entry.flags = get16(header, 8);
    entry.method = get16(header, 10);
    entry.crc32 = get32(header, 16);
    entry.compressed_size = get32(header, 20);
    entry.uncompressed_size = get32(header, 24);
    entry.external_attributes = get32(header, 38);
    entry.local_header_offset = get32(header, 42);
    entry.name.assign(bytes.substr(at, name_length));
    if (auto err = applyZip64Extra(bytes.substr(at + name_length, extra_length), entry)) return err;
    at += name_length + extra_length + comment_length;
    entries.push_back(std::move(entry));
  }
  if (at != bytes.size()) return Error(kInconsistent);
  return entries;
}

}  // namespace

struct ZipEntryReader::State {
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (inflating) inflateEnd(&stream);
  }

  Result<std::size_t> readStored(char* out, std::size_t capacity);
  Result<std::size_t> readInflated(char* out, std::size_t capacity);

  std::shared_ptr<ZipArchiveFile> file;
  std::uint64_t next_input = 0;   // file offset of the first unread byte of the entry's data
  std::uint64_t input_left = 0;   // bytes of the entry's data not yet read from the file
  std::uint64_t output_left = 0;  // bytes still owed by the recorded uncompressed size
  std::uint32_t expected_crc = 0;
  std::uint32_t crc = 0;
  bool deflated = false;
  bool inflating = false;  // `stream` is initialised (and must be ended)
  bool stream_ended = false;
  bool done = false;
  Error failed;
  z_stream stream{};
  std::string input;  // the current piece of deflated data
};

Result<std::size_t> ZipEntryReader::State::readStored(char* out, std::size_t capacity) {
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, input_left));
  if (auto err = file->ReadAt(next_input, out, n)) return err;
  next_input += n;
  input_left -= n;
  output_left -= n;
  return n;
}

Result<std::size_t> ZipEntryReader::State::readInflated(char* out, std::size_t capacity) {
  // One byte of room past the recorded size shows a stream that goes on longer, before it has
  // produced more than that one byte.
  const auto room = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, output_left + 1));
  while (!stream_ended) {
    if (stream.avail_in == 0 && input_left > 0) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kCopyChunkBytes, input_left));
      input.resize(n);
      if (auto err = file->ReadAt(next_input, input.data(), n)) return err;
      next_input += n;
      input_left -= n;
      stream.next_in = reinterpret_cast<Bytef*>(input.data());
      stream.avail_in = static_cast<uInt>(n);
    }
    stream.next_out = reinterpret_cast<Bytef*>(out);
    stream.avail_out = static_cast<uInt>(room);
    const int code = inflate(&stream, Z_NO_FLUSH);
    if (code == Z_STREAM_END) {
      stream_ended = true;
    } else if (code != Z_OK && !(code == Z_BUF_ERROR && stream.avail_in == 0)) {
      return Error("zip: invalid compressed data");
    }
    const std::size_t produced = room - stream.avail_out;
    if (produced > output_left) return Error(kSizeMismatch);
    output_left -= produced;
    if (produced > 0) return produced;
    if (!stream_ended && stream.avail_in == 0 && input_left == 0) return Error("zip: truncated compressed data");
  }
  return std::size_t{0};
}

ZipEntryReader::ZipEntryReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipEntryReader::ZipEntryReader(ZipEntryReader&&) noexcept = default;
ZipEntryReader& ZipEntryReader::operator=(ZipEntryReader&&) noexcept = default;
ZipEntryReader::~ZipEntryReader() = default;

Result<std::size_t> ZipEntryReader::Read(char* buffer, std::size_t capacity) {
  State& s = *state_;
  if (s.failed) return s.failed;
  if (s.done) return std::size_t{0};
  if (capacity == 0) return Error("zip: read into an empty buffer");
  capacity = std::min(capacity, kMaxPieceBytes);
  auto piece = s.deflated ? s.readInflated(buffer, capacity) : s.readStored(buffer, capacity);
  if (!piece.ok()) {
    s.failed = piece.error();
    return s.failed;
  }
  if (piece.value() > 0) {
    s.crc = static_cast<std::uint32_t>(crc32(s.crc, reinterpret_cast<const Bytef*>(buffer), static_cast<uInt>(piece.value())));
    return piece;
  }
  if (s.output_left != 0) s.failed = Error(kSizeMismatch);
  else if (s.crc != s.expected_crc) s.failed = Error("zip: checksum error");
  if (s.failed) return s.failed;
  s.done = true;
  return std::size_t{0};
}

ZipReader::ZipReader(std::shared_ptr<ZipArchiveFile> file, std::vector<Entry> entries)
    : file_(std::move(file)), entries_(std::move(entries)) {}

Result<ZipReader> ZipReader::Open(const std::string& path) {
  std::error_code ec;
  const std::uint64_t size = fs::file_size(path, ec);
  if (ec) return Error("open " + path + ": " + ec.message());
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) {
    const int error = errno;
    return Error("open " + path + ": " + (error != 0 ? std::generic_category().message(error) : "cannot open"));
  }
  auto file = std::make_shared<ZipArchiveFile>(std::move(in), size);
  auto place = findDirectory(*file);
  if (!place.ok()) return place.error();
  auto entries = readDirectory(*file, place.value());
  if (!entries.ok()) return entries.error();
  return ZipReader(std::move(file), std::move(entries).value());
}

Result<ZipEntryReader> ZipReader::OpenEntry(std::size_t index) const {
  if (index >= entries_.size()) return Error("zip: no entry " + std::to_string(index));
  const Entry& entry = entries_[index];
  if ((entry.flags & kFlagEncrypted) != 0) return Error("zip: encrypted entry");
  if (entry.method != kMethodStored && entry.method != kMethodDeflated) {
    return Error("zip: unsupported compression method " + std::to_string(entry.method));
  }
  if (!fits(entry.local_header_offset, kLocalHeaderBytes, file_->size())) return Error(kPastEnd);
  std::string local(kLocalHeaderBytes, '\0');
  if (auto err = file_->ReadAt(entry.local_header_offset, local.data(), local.size())) return err;
  if (get32(local, 0) != kLocalHeaderSignature) return Error("zip: invalid local header");
  // Sizes and CRC come from the central directory: the local copies are zero when the entry was
  // written with a data descriptor.
  const std::uint64_t data_start =
      entry.local_header_offset + kLocalHeaderBytes + get16(local, 26) + get16(local, 28);
  if (!fits(data_start, entry.compressed_size, file_->size())) return Error(kPastEnd);

  auto state = std::make_unique<ZipEntryReader::State>();
  state->file = file_;
  state->next_input = data_start;
  state->input_left = entry.compressed_size;
  state->output_left = entry.uncompressed_size;
  state->expected_crc = entry.crc32;
  // Some writers record an empty deflated entry with no data at all; it reads as stored.
  state->deflated = entry.method == kMethodDeflated && entry.compressed_size > 0;
  if (!state->deflated && entry.compressed_size != entry.uncompressed_size) return Error(kSizeMismatch);
  if (state->deflated) {
    if (inflateInit2(&state->stream, -MAX_WBITS) != Z_OK) return Error("zip: cannot start inflating");
    state->inflating = true;
  }
  return ZipEntryReader(std::move(state));
}

}  // namespace mm::tools
