// A ZIP archive reader on top of zlib: the central directory (ZIP64 included) and the content of
// stored and deflated entries, streamed in pieces and checked against the recorded size and CRC-32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace mm::tools {

class ZipEntryReader;
class ZipArchiveFile;  // the open archive, shared by a reader and its entry readers

class ZipReader final {
 public:
  // One central-directory record, as the archive states it.
  struct Entry {
    std::string name;  // raw bytes, unchecked: may be absolute, climb with "..", hold NUL bytes
    std::uint16_t method = 0;  // 0 stored, 8 deflated; others are listed but cannot be read
    std::uint16_t flags = 0;   // general-purpose bits: 0x0001 encrypted, 0x0008 data descriptor
    std::uint32_t crc32 = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint64_t local_header_offset = 0;
    std::uint8_t creator_system = 0;  // high byte of "version made by": 0 MS-DOS, 3 unix
    std::uint32_t external_attributes = 0;  // unix mode in the high 16 bits when made on unix
  };

  // Reads the central directory of the archive at `path`. Gives "open PATH: REASON" when the file
  // cannot be opened, and a "zip: ..." error when it is not a readable archive (no end record,
  // several disks, a directory that does not fit the file or its own count and size).
  static Result<ZipReader> Open(const std::string& path);

  // The entries in central-directory order.
  const std::vector<Entry>& Entries() const { return entries_; }

  // Starts reading the content of entry `index`: checks that its method can be read, that it is
  // not encrypted, and that its local header and data lie inside the file. Readers share the
  // archive's file and stay usable after this ZipReader is gone.
  Result<ZipEntryReader> OpenEntry(std::size_t index) const;

 private:
  ZipReader(std::shared_ptr<ZipArchiveFile> file, std::vector<Entry> entries);

  std::shared_ptr<ZipArchiveFile> file_;
  std::vector<Entry> entries_;
};

// The content of one entry, read forward. Deflated data is inflated in pieces of kCopyChunkBytes,
// so an entry is never held whole in memory.
class ZipEntryReader final {
 public:
  ZipEntryReader(ZipEntryReader&&) noexcept;
  ZipEntryReader& operator=(ZipEntryReader&&) noexcept;
  ~ZipEntryReader();

  // Fills up to `capacity` bytes of `buffer` and gives their count; 0 once the content is complete
  // and matches the recorded size and CRC-32. Never gives more than the recorded size in total:
  // data that goes on past it is an error as soon as it appears. After an error the reader gives
  // the same error again.
  Result<std::size_t> Read(char* buffer, std::size_t capacity);

 private:
  friend class ZipReader;
  struct State;
  explicit ZipEntryReader(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

}  // namespace mm::tools
