// ZIP archives written byte by byte, every field as given, true or not: the layouts that libzip
// does not write (data descriptors, ZIP64) and damaged ones. Shared by the reader's tests and its
// fuzz target, which takes its seed archives from here.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace mm::test {

// Little-endian fields.
inline void Put16(std::string& out, std::uint32_t value) {
  out += static_cast<char>(value & 0xFF);
  out += static_cast<char>((value >> 8) & 0xFF);
}
inline void Put32(std::string& out, std::uint32_t value) {
  Put16(out, value & 0xFFFF);
  Put16(out, value >> 16);
}
inline void Put64(std::string& out, std::uint64_t value) {
  Put32(out, static_cast<std::uint32_t>(value));
  Put32(out, static_cast<std::uint32_t>(value >> 32));
}

inline std::uint32_t CrcOf(const std::string& data) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// Raw deflate (no zlib or gzip wrapper), as ZIP entries hold it.
inline std::string RawDeflate(const std::string& data) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
  return out;
}

// One entry as the central directory records it; every field is written as given, true or not.
struct RawEntry {
  std::string name;
  std::string content;  // what the entry should read as
  std::string data;     // the bytes after the local header
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t uncompressed = 0;
  std::optional<std::uint64_t> offset;  // the recorded local header offset, else the real one
  bool zip64 = false;                   // sizes and offset in a ZIP64 extra field
  std::size_t zip64_extra_bytes = 24;   // how much of that field is written
};

inline RawEntry Stored(std::string name, std::string content) {
  RawEntry e{std::move(name), content, content};
  e.crc = CrcOf(content);
  e.compressed = e.uncompressed = content.size();
  return e;
}

inline RawEntry Deflated(std::string name, std::string content) {
  RawEntry e{std::move(name), content, RawDeflate(content)};
  e.method = 8;
  e.crc = CrcOf(content);
  e.compressed = e.data.size();
  e.uncompressed = content.size();
  return e;
}

// Flag bit 3: the local header holds zeros, a data descriptor after the data holds the values.
inline RawEntry WithDescriptor(RawEntry e) {
  e.flags |= 0x0008;
  return e;
}

inline RawEntry WithZip64(RawEntry e) {
  e.zip64 = true;
  return e;
}

struct ArchiveShape {
  bool zip64_end = false;  // a ZIP64 end record and locator, the end record deferring to them
  std::string comment;
};

inline std::string BuildArchive(const std::vector<RawEntry>& entries, const ArchiveShape& shape = {}) {
  std::string out;
  std::string directory;
  for (const RawEntry& e : entries) {
    const std::uint64_t local_offset = out.size();
    const bool descriptor = (e.flags & 0x0008) != 0;
    std::string local_extra;
    if (e.zip64) {
      Put16(local_extra, 0x0001);
      Put16(local_extra, 16);
      Put64(local_extra, descriptor ? 0 : e.uncompressed);
      Put64(local_extra, descriptor ? 0 : e.compressed);
    }
    Put32(out, 0x04034b50);
    Put16(out, e.zip64 ? 45 : 20);
    Put16(out, e.flags);
    Put16(out, e.method);
    Put32(out, 0x5A210000);  // time and date
    Put32(out, descriptor ? 0 : e.crc);
    Put32(out, e.zip64 ? 0xFFFFFFFF : descriptor ? 0 : static_cast<std::uint32_t>(e.compressed));
    Put32(out, e.zip64 ? 0xFFFFFFFF : descriptor ? 0 : static_cast<std::uint32_t>(e.uncompressed));
    Put16(out, static_cast<std::uint32_t>(e.name.size()));
    Put16(out, static_cast<std::uint32_t>(local_extra.size()));
    out += e.name + local_extra + e.data;
    if (descriptor) {
      Put32(out, 0x08074b50);
      Put32(out, e.crc);
      Put32(out, static_cast<std::uint32_t>(e.compressed));
      Put32(out, static_cast<std::uint32_t>(e.uncompressed));
    }

    const std::uint64_t offset = e.offset.value_or(local_offset);
    std::string extra;
    if (e.zip64) {
      std::string values;
      Put64(values, e.uncompressed);
      Put64(values, e.compressed);
      Put64(values, offset);
      Put16(extra, 0x0001);
      Put16(extra, static_cast<std::uint32_t>(e.zip64_extra_bytes));
      extra += values.substr(0, e.zip64_extra_bytes);
    }
    Put32(directory, 0x02014b50);
    Put16(directory, 3 << 8 | 45);  // made on unix
    Put16(directory, e.zip64 ? 45 : 20);
    Put16(directory, e.flags);
    Put16(directory, e.method);
    Put32(directory, 0x5A210000);
    Put32(directory, e.crc);
    Put32(directory, e.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(e.compressed));
    Put32(directory, e.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(e.uncompressed));
    Put16(directory, static_cast<std::uint32_t>(e.name.size()));
    Put16(directory, static_cast<std::uint32_t>(extra.size()));
    Put16(directory, 0);                // comment
    Put16(directory, 0);                // disk
    Put16(directory, 0);                // internal attributes
    Put32(directory, 0100644u << 16);  // external attributes
    Put32(directory, e.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(offset));
    directory += e.name + extra;
  }
  const std::uint64_t directory_offset = out.size();
  out += directory;
  const std::uint64_t count = entries.size();
  if (shape.zip64_end) {
    const std::uint64_t record_offset = out.size();
    Put32(out, 0x06064b50);
    Put64(out, 44);
    Put16(out, 45);
    Put16(out, 45);
    Put32(out, 0);
    Put32(out, 0);
    Put64(out, count);
    Put64(out, count);
    Put64(out, directory.size());
    Put64(out, directory_offset);
    Put32(out, 0x07064b50);
    Put32(out, 0);
    Put64(out, record_offset);
    Put32(out, 1);
  }
  Put32(out, 0x06054b50);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, shape.zip64_end ? 0xFFFF : static_cast<std::uint32_t>(count));
  Put16(out, shape.zip64_end ? 0xFFFF : static_cast<std::uint32_t>(count));
  Put32(out, shape.zip64_end ? 0xFFFFFFFF : static_cast<std::uint32_t>(directory.size()));
  Put32(out, shape.zip64_end ? 0xFFFFFFFF : static_cast<std::uint32_t>(directory_offset));
  Put16(out, static_cast<std::uint32_t>(shape.comment.size()));
  out += shape.comment;
  return out;
}

}  // namespace mm::test
