// The ZIP reader: archives written by libzip read back entry by entry, hand-made archives for the
// layouts libzip does not write (data descriptors, ZIP64), and one table of damaged archives,
// each refused with its own error at the step where the damage shows.
#include "tools/zip_reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "support/temp_root.hpp"
#include "tools/file.hpp"
#include "tools/test_zip.hpp"
#include "tools/zip_bytes.hpp"

namespace mm::tools {
namespace {

namespace fs = std::filesystem;
using test::ArchiveShape;
using test::BuildArchive;
using test::CrcOf;
using test::Deflated;
using test::Put16;
using test::Put32;
using test::Put64;
using test::RawDeflate;
using test::RawEntry;
using test::Stored;
using test::WithDescriptor;
using test::WithZip64;
using test::ZipDirectory;
using test::ZipFile;
using test::ZipStored;

// Gives the same bytes for the same seed on every run. The low byte of each minstd_rand draw
// becomes one byte of output, so the content is varied enough that deflate cannot shrink it much.
std::string pseudoRandom(std::size_t size, unsigned seed) {
  std::minstd_rand random(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random() & 0xFF);
  return out;
}

// Keeps the bytes delivered before an error too, so a test can check both what came through and
// why reading stopped; on a clean end error stays default-constructed.
struct ReadOutcome {
  std::string data;
  Error error;  // of opening or reading the entry
};

// Opens entry index and calls Read with a piece-sized buffer until it returns 0 (end of entry) or
// fails. An error from either OpenEntry or Read ends up in the same field.
ReadOutcome readEntry(const ZipReader& reader, std::size_t index, std::size_t piece = kCopyChunkBytes) {
  ReadOutcome outcome;
  auto entry = reader.OpenEntry(index);
  if (!entry.ok()) {
    outcome.error = entry.error();
    return outcome;
  }
  // A piece of 1 forces one Read call per byte, so every internal boundary of the entry's data
  // falls between two calls.
  std::string buffer(piece, '\0');
  for (;;) {
    auto n = entry.value().Read(buffer.data(), buffer.size());
    if (!n.ok()) {
      outcome.error = n.error();
      return outcome;
    }
    if (n.value() == 0) return outcome;
    // Read may return fewer bytes than the buffer holds, so only the first n are appended.
    outcome.data.append(buffer, 0, n.value());
  }
}

// --- Archives written by libzip ---------------------------------------------------------------

class ZipReaderTest : public ::testing::Test {
 protected:
  // ZipReader::Open takes a path, so the bytes go to a file first; each call reuses the name
  // archive.zip and replaces the previous archive.
  Result<ZipReader> OpenBytes(const std::string& bytes) {
    const fs::path path = root_ / "archive.zip";
    test::WriteFile(path, bytes);
    return ZipReader::Open(path.string());
  }

  test::TempRoot root_;
};

// Covers a directory, deflated and stored files, an empty file, and text that deflate shrinks a
// lot beside noise it hardly shrinks, each read back at five piece sizes.
TEST_F(ZipReaderTest, ReadsWhatLibzipWroteInAnyPieceSize) {
  const std::string text = [] {
    std::string s;
    for (int i = 0; i < 2000; ++i) s += "console.log(" + std::to_string(i) + ");\n";
    return s;
  }();
  // The extra 17 bytes mean reads in chunk-sized pieces return three full chunks and then a
  // 17-byte remainder before the end.
  const std::string noise = pseudoRandom(3 * kCopyChunkBytes + 17, 7);
  const std::vector<test::ZipEntry> written = {
      ZipDirectory("assets/", 040750),
      ZipFile("assets/app.js", text, 0100640),
      ZipStored("stored.txt", "kept as it is", 0100755),
      ZipFile("empty.txt", ""),
      ZipFile("noise.bin", noise),
      ZipStored("noise-stored.bin", noise),
  };
  test::WriteZip(root_ / "ui.zip", written);
  auto reader = ZipReader::Open((root_ / "ui.zip").string());
  ASSERT_TRUE(reader.ok()) << reader.error().message();
  const auto& entries = reader.value().Entries();
  // Entries come back in written order, so entries[i] is compared with written[i].
  ASSERT_EQ(entries.size(), written.size());

  for (std::size_t i = 0; i < written.size(); ++i) {
    SCOPED_TRACE(written[i].name);
    const auto& entry = entries[i];
    EXPECT_EQ(entry.name, written[i].name);
    EXPECT_EQ(entry.uncompressed_size, written[i].content.size());
    EXPECT_EQ(entry.crc32, CrcOf(written[i].content));
    if (written[i].stored) {
      EXPECT_EQ(entry.method, 0);
    }
    // Creator system 3 is what ZIP_OPSYS_UNIX records, and WriteZip puts the mode in the high 16
    // bits of the external attributes, so shifting right by 16 gives back 0100640 for app.js.
    if (written[i].mode) {
      EXPECT_EQ(entry.creator_system, 3);
      EXPECT_EQ(entry.external_attributes >> 16, *written[i].mode);
    }
    // Piece sizes range from a single byte and an odd 7 up to three of the reader's own chunks, so
    // reads split data at many different points.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, kCopyChunkBytes,
                                     3 * kCopyChunkBytes}) {
      SCOPED_TRACE(piece);
      const ReadOutcome read = readEntry(reader.value(), i, piece);
      ASSERT_TRUE(read.error.ok()) << read.error.message();
      // EXPECT_TRUE on == rather than EXPECT_EQ, so a mismatch does not print the full contents.
      EXPECT_TRUE(read.data == written[i].content);
    }
  }
  // Entries 1 and 4 (app.js and noise.bin) were written without stored, so libzip's default
  // compression must have recorded method 8.
  EXPECT_EQ(entries[1].method, 8);
  EXPECT_EQ(entries[4].method, 8);
}

// 389 and 700 share no factor, so i*389 mod 700 visits every n from 0 to 699 exactly once in
// scrambled order (i=1 gives 389, i=2 gives 78). Every name is unique, and the listing must keep
// the written order rather than sorting.
TEST_F(ZipReaderTest, ListsManyEntriesInTheirWrittenOrder) {
  std::vector<test::ZipEntry> written;
  for (int i = 0; i < 700; ++i) {
    const int n = (i * 389) % 700;  // not in name order
    written.push_back(ZipFile("dir" + std::to_string(n % 7) + "/f" + std::to_string(n), std::to_string(n * n)));
  }
  test::WriteZip(root_ / "many.zip", written);
  auto reader = ZipReader::Open((root_ / "many.zip").string());
  ASSERT_TRUE(reader.ok()) << reader.error().message();
  ASSERT_EQ(reader.value().Entries().size(), written.size());
  for (std::size_t i = 0; i < written.size(); ++i) {
    ASSERT_EQ(reader.value().Entries()[i].name, written[i].name);
  }
  // Reading the last entry shows that a high index reaches its own data, not only its listing.
  EXPECT_EQ(readEntry(reader.value(), 699).data, written[699].content);
}

// Both entry readers are taken out of the ZipReader, which is destroyed at the closing brace; they
// are then read alternately, 1000 bytes at a time. Each must keep its own position, one deflated
// and one stored, independent of the reader and of each other.
TEST_F(ZipReaderTest, EntryReadersTakeTurnsAndOutliveTheReader) {
  const std::string first = pseudoRandom(2 * kCopyChunkBytes + 5, 1);
  const std::string second(3 * kCopyChunkBytes, 'z');
  test::WriteZip(root_ / "two.zip", {ZipFile("first", first), ZipStored("second", second)});
  std::optional<ZipEntryReader> a;
  std::optional<ZipEntryReader> b;
  {
    auto reader = ZipReader::Open((root_ / "two.zip").string());
    ASSERT_TRUE(reader.ok()) << reader.error().message();
    auto opened_a = reader.value().OpenEntry(0);
    auto opened_b = reader.value().OpenEntry(1);
    ASSERT_TRUE(opened_a.ok() && opened_b.ok());
    // Moving out of the Result puts the entry reader into an optional that lives beyond the block.
    a.emplace(std::move(opened_a).value());
    b.emplace(std::move(opened_b).value());
  }
  std::string got_a;
  std::string got_b;
  std::string buffer(1000, '\0');
  bool a_done = false;
  bool b_done = false;
  while (!a_done || !b_done) {
    // The tuples hold pointers, so the copies made by the structured binding still update got_a,
    // got_b and the done flags.
    for (auto [reader, got, done] : {std::tuple{&*a, &got_a, &a_done}, std::tuple{&*b, &got_b, &b_done}}) {
      if (*done) continue;
      auto n = reader->Read(buffer.data(), buffer.size());
      ASSERT_TRUE(n.ok()) << n.error().message();
      got->append(buffer, 0, n.value());
      *done = n.value() == 0;
    }
  }
  EXPECT_TRUE(got_a == first);
  EXPECT_TRUE(got_b == second);
}

// The message is "open", the path, and the system's text for the failure.
TEST_F(ZipReaderTest, AMissingFileIsAnOpenErrorNamingIt) {
  const std::string path = (root_ / "missing.zip").string();
  auto reader = ZipReader::Open(path);
  ASSERT_FALSE(reader.ok());
  EXPECT_EQ(reader.error().message(), "open " + path + ": No such file or directory");
}

// --- Hand-made archives -------------------------------------------------------------------------

void patch16(std::string& bytes, std::size_t at, std::uint32_t value) {
  // Writes a 16-bit little-endian value over the two bytes at at; patch32 does the same for four
  // bytes.
  std::string field;
  Put16(field, value);
  bytes.replace(at, 2, field);
}
void patch32(std::string& bytes, std::size_t at, std::uint32_t value) {
  std::string field;
  Put32(field, value);
  bytes.replace(at, 4, field);
}

// Offsets in the end record (no comment) counted from the end of the archive.
constexpr std::size_t kEndDisk = 22 - 4;
// The end record without a comment is 22 bytes: signature 4, disk 2, directory disk 2, this disk's
// count 2, total count 2, directory size 4, directory offset 4, comment length 2. kEndDiskCount is
// 22 - 8 = 14 bytes from the end, so it lands on the field at byte 8 of the record. These offsets
// hold only for archives built without a comment.
constexpr std::size_t kEndDiskCount = 22 - 8;
constexpr std::size_t kEndCount = 22 - 10;
constexpr std::size_t kEndDirectorySize = 22 - 12;
constexpr std::size_t kEndDirectoryOffset = 22 - 16;
// The ZIP64 locator precedes the end record; its record offset sits 8 bytes into it.
constexpr std::size_t kLocatorRecordOffset = 22 + 20 - 8;

// Takes bytes by value and returns the changed copy, so one good archive serves many rows. wide
// selects a 32-bit field instead of a 16-bit one.
std::string patchedEnd(std::string bytes, std::size_t from_end, std::uint32_t value, bool wide = false) {
  const std::size_t at = bytes.size() - from_end;
  if (wide) {
    patch32(bytes, at, value);
  } else {
    patch16(bytes, at, value);
  }
  return bytes;
}

// Both entry counts of the end record: this disk's and the total.
std::string patchedCounts(std::string bytes, std::uint32_t count) {
  // Setting only one count would make the two disagree, which DiskCountDisagreesWithTotal tests on
  // its own; setting both tests the count against the directory.
  return patchedEnd(patchedEnd(std::move(bytes), kEndDiskCount, count), kEndCount, count);
}

// expected is the same entry list the bytes were built from, so its names, sizes and content
// describe what the reader must report.
struct AcceptedRow {
  const char* label;
  std::string bytes;
  std::vector<RawEntry> expected;
};

// Makes gtest print the label in failure output instead of the archive's bytes.
void PrintTo(const AcceptedRow& row, std::ostream* os) { *os << row.label; }

class ZipReaderAcceptsTest : public ZipReaderTest, public ::testing::WithParamInterface<AcceptedRow> {};

// BuildArchive records every central entry as made on unix with mode 0100644, so those two values
// are checked in every row. Each entry is read in 5-byte pieces.
TEST_P(ZipReaderAcceptsTest, ListsAndReadsEveryEntry) {
  const AcceptedRow& row = GetParam();
  auto reader = OpenBytes(row.bytes);
  ASSERT_TRUE(reader.ok()) << reader.error().message();
  const auto& entries = reader.value().Entries();
  ASSERT_EQ(entries.size(), row.expected.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(entries[i].name, row.expected[i].name);
    EXPECT_EQ(entries[i].uncompressed_size, row.expected[i].uncompressed);
    EXPECT_EQ(entries[i].compressed_size, row.expected[i].compressed);
    EXPECT_EQ(entries[i].creator_system, 3);
    EXPECT_EQ(entries[i].external_attributes >> 16, 0100644u);
    const ReadOutcome read = readEntry(reader.value(), i, 5);
    ASSERT_TRUE(read.error.ok()) << read.error.message();
    EXPECT_EQ(read.data, row.expected[i].content);
  }
}

std::vector<AcceptedRow> acceptedRows() {
  const std::string page(5000, 'p');
  std::vector<AcceptedRow> rows;
  // The same entry list is both the input to BuildArchive and the expectation.
  auto add = [&rows](const char* label, std::vector<RawEntry> entries, const ArchiveShape& shape = {}) {
    rows.push_back({label, BuildArchive(entries, shape), entries});
  };
  add("StoredAndDeflated", {Stored("a.txt", "hello"), Deflated("b/page.html", page)});
  add("DataDescriptors", {WithDescriptor(Deflated("d.html", page)), WithDescriptor(Stored("s.txt", "plain"))});
  // The third entry has no ZIP64 field, so fields in both forms appear in one archive with the
  // ZIP64 end record.
  add("Zip64ExtraFieldsAndEndRecord",
      {WithZip64(Deflated("big/one", page)), WithZip64(Stored("two", "2")), Stored("three", "3")},
      {.zip64_end = true});
  add("Zip64EndRecordOnly", {Stored("a", "1"), Deflated("b", page)}, {.zip64_end = true});
  // The local ZIP64 field holds zeros, and the data descriptor after the data still carries 4-byte
  // sizes.
  add("Zip64DescriptorEntry", {WithDescriptor(WithZip64(Deflated("w", page)))});
  // The comment holds a signature whose record would not fit the file.
  add("CommentAfterTheEndRecord", {Stored("a", "x")}, {.comment = "PK\x05\x06" + std::string(40, 'x')});
  // An archive with only an end record: both counts 0, directory size 0, directory offset 0.
  add("NoEntries", {});
  add("EmptyEntries", {Stored("empty", ""), Deflated("deflated-empty", "")});
  // An empty entry recorded as deflated but with no data bytes at all.
  RawEntry bare = Deflated("bare", "");
  // With the data cleared and compressed set to 0, the reader must produce empty content without
  // any deflate stream to inflate.
  bare.data.clear();
  bare.compressed = 0;
  add("EmptyDeflatedEntryWithoutData", {bare});
  // Built with an explicit length of 11, so the zero byte stays in the name. The backslash and
  // dots must come back unchanged, as raw bytes.
  add("RawNameBytes", {Stored(std::string("odd\0name\\..", 11), "n")});
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Layouts, ZipReaderAcceptsTest, ::testing::ValuesIn(acceptedRows()),
                         [](const auto& param) { return std::string(param.param.label); });

// Where a damaged archive is refused: opening it, opening the entry, or reading the entry.
enum class Step { kOpen, kOpenEntry, kRead };

// step is where the refusal must come, and message is the exact error text expected there.
struct RefusedRow {
  const char* label;
  std::string bytes;
  Step step;
  std::string message;
};

void PrintTo(const RefusedRow& row, std::ostream* os) { *os << row.label; }

class ZipReaderRefusesTest : public ZipReaderTest, public ::testing::WithParamInterface<RefusedRow> {};

// Opens the damaged archive and stops at the row's step. For kOpenEntry and kRead, the earlier
// entries must still read cleanly and only the last one fails.
TEST_P(ZipReaderRefusesTest, GivesItsErrorAtTheStepWhereTheDamageShows) {
  const RefusedRow& row = GetParam();
  auto reader = OpenBytes(row.bytes);
  if (row.step == Step::kOpen) {
    ASSERT_FALSE(reader.ok());
    EXPECT_EQ(reader.error().message(), row.message);
    return;
  }
  ASSERT_TRUE(reader.ok()) << reader.error().message();
  ASSERT_FALSE(reader.value().Entries().empty());
  // The damaged entry is the last one; those before it read well.
  const std::size_t last = reader.value().Entries().size() - 1;
  for (std::size_t i = 0; i < last; ++i) EXPECT_TRUE(readEntry(reader.value(), i).error.ok());
  auto entry = reader.value().OpenEntry(last);
  if (row.step == Step::kOpenEntry) {
    ASSERT_FALSE(entry.ok());
    EXPECT_EQ(entry.error().message(), row.message);
    return;
  }
  ASSERT_TRUE(entry.ok()) << entry.error().message();
  // Reads in chunk-sized pieces until an error or a clean end. delivered counts the bytes handed
  // out before the refusal.
  std::string buffer(kCopyChunkBytes, '\0');
  std::uint64_t delivered = 0;
  Error error;
  for (;;) {
    auto n = entry.value().Read(buffer.data(), buffer.size());
    if (!n.ok()) {
      error = n.error();
      break;
    }
    if (n.value() == 0) break;
    delivered += n.value();
  }
  EXPECT_EQ(error.message(), row.message);
  // Even when the data inflates further, no more bytes may come out than the recorded uncompressed
  // size.
  EXPECT_LE(delivered, reader.value().Entries()[last].uncompressed_size);
  // The failure stays.
  auto again = entry.value().Read(buffer.data(), buffer.size());
  ASSERT_FALSE(again.ok());
  // A second Read after the failure repeats the same error instead of resuming.
  EXPECT_EQ(again.error().message(), row.message);
}

std::vector<RefusedRow> refusedRows() {
  const std::string kNotZip = "zip: not a valid zip file";
  const std::string kInconsistent = "zip: inconsistent central directory";
  const std::string kPastEnd = "zip: entry data past the end of the file";
  const std::string kSizeMismatch = "zip: entry size mismatch";
  const std::string page(5000, 'p');
  // good's central directory is two fixed 46-byte entries plus names of 5 and 6 bytes, 103 bytes
  // in all, so DirectorySizeShortOfItsEntries records 102.
  const std::string good = BuildArchive({Stored("a.txt", "hello"), Deflated("b.html", page)});
  const std::string good64 = BuildArchive({WithZip64(Stored("a.txt", "hello"))}, {.zip64_end = true});
  // Puts the damaged entry after a sound one, so it is last, as the test requires, and the entry
  // before it shows that reading still works up to it.
  auto one = [](RawEntry e) { return BuildArchive({Stored("first", "1"), std::move(e)}); };
  auto modified = [](RawEntry e, auto change) {
    change(e);
    return e;
  };

  // Rows are grouped by step: damage to the end records, the directory and ZIP64 fields is refused
  // on opening; a bad local header, method, flag or size on opening the entry; and checksum, size
  // or deflate errors only while reading.
  std::vector<RefusedRow> rows = {
      {"EmptyFile", "", Step::kOpen, kNotZip},
      {"TruncatedBeforeTheEndRecord", good.substr(0, good.size() - 30), Step::kOpen, kNotZip},
      {"TruncatedInsideTheEndRecord", good.substr(0, good.size() - 5), Step::kOpen, kNotZip},
      {"EndRecordSignatureDamaged", patchedEnd(good, 22, 0x0605, false), Step::kOpen, kNotZip},
      {"CountBeyondWhatTheDirectoryHolds", patchedCounts(good, 3), Step::kOpen, kInconsistent},
      {"CountBelowTheEntries", patchedCounts(good, 1), Step::kOpen, kInconsistent},
      {"DiskCountDisagreesWithTotal", patchedEnd(good, kEndDiskCount, 1), Step::kOpen, kInconsistent},
      {"CountTheSizeCouldHoldButEntriesRunOut",
       patchedCounts(BuildArchive({Stored(std::string(60, 'n'), "x")}), 2), Step::kOpen, kInconsistent},
      {"DirectorySizeOverlapsTheEndRecord",
       patchedEnd(good, kEndDirectorySize, static_cast<std::uint32_t>(good.size()), true), Step::kOpen,
       kInconsistent},
      {"DirectorySizeShortOfItsEntries",
       patchedEnd(good, kEndDirectorySize, 2 * 46 + 11 - 1, true), Step::kOpen, kInconsistent},
      {"DirectoryOffsetPastTheEnd", patchedEnd(good, kEndDirectoryOffset, 0xFFFFFF00, true), Step::kOpen,
       kInconsistent},
      {"SecondDisk", patchedEnd(good, kEndDisk, 1), Step::kOpen, "zip: multi-disk archives are not supported"},
      {"Zip64LocatorPastTheEnd", patchedEnd(good64, kLocatorRecordOffset, 0x7FFFFFF0, true), Step::kOpen,
       kNotZip},
      {"Zip64RecordSignatureDamaged", patchedEnd(good64, kLocatorRecordOffset, 1, true), Step::kOpen, kNotZip},
      {"EndRecordDisagreesWithZip64Record", patchedEnd(good64, kEndCount, 2), Step::kOpen, kInconsistent},
      {"Zip64ExtraFieldTooShort",
       BuildArchive({modified(WithZip64(Stored("a", "x")), [](RawEntry& e) { e.zip64_extra_bytes = 16; })}),
       Step::kOpen, "zip: invalid zip64 extra field"},

      {"LocalHeaderOffsetPastTheEnd", one(modified(Stored("x", "abc"), [](RawEntry& e) { e.offset = 1u << 20; })),
       Step::kOpenEntry, kPastEnd},
      {"LocalHeaderOffsetOneShortOfAHeader",
       [&] {
         const std::string bytes = BuildArchive({Stored("a", "x")});
         RawEntry e = Stored("a", "x");
         // A one-entry archive of this shape is 101 bytes (local 32, central 47, end 22), and
         // recording a different offset does not change its size. An offset of 72 therefore leaves
         // 29 bytes to the end of the file, one short of the 30-byte fixed local header.
         e.offset = bytes.size() - 29;
         return BuildArchive({e});
       }(),
       Step::kOpenEntry, kPastEnd},
      {"LocalHeaderSignatureMissing", one(modified(Stored("x", "abc"), [](RawEntry& e) { e.offset = 3; })),
       Step::kOpenEntry, "zip: invalid local header"},
      {"DataPastTheEnd",
       one(modified(Stored("x", "abc"), [](RawEntry& e) { e.compressed = e.uncompressed = 1000; })),
       Step::kOpenEntry, kPastEnd},
      {"UnknownMethod", one(modified(Stored("x", "abc"), [](RawEntry& e) { e.method = 12; })), Step::kOpenEntry,
       "zip: unsupported compression method 12"},
      {"Encrypted", one(modified(Deflated("x", page), [](RawEntry& e) { e.flags |= 1; })), Step::kOpenEntry,
       "zip: encrypted entry"},
      {"StoredSizesDiffer", one(modified(Stored("x", "abc"), [](RawEntry& e) { e.uncompressed = 2; })),
       Step::kOpenEntry, kSizeMismatch},

      {"StoredChecksumWrong", one(modified(Stored("x", "abc"), [](RawEntry& e) { e.crc ^= 1; })), Step::kRead,
       "zip: checksum error"},
      {"DeflatedChecksumWrong", one(modified(Deflated("x", page), [](RawEntry& e) { e.crc ^= 0x80000000; })),
       Step::kRead, "zip: checksum error"},
      {"DescriptorEntryChecksumWrong",
       one(modified(WithDescriptor(Deflated("x", page)), [](RawEntry& e) { e.crc += 1; })), Step::kRead,
       "zip: checksum error"},
      {"DeclaredSmallerThanInflated",
       one(modified(Deflated("x", page), [](RawEntry& e) { e.uncompressed = 4999; })), Step::kRead, kSizeMismatch},
      {"DeclaredLargerThanInflated",
       one(modified(Deflated("x", page), [](RawEntry& e) { e.uncompressed = 5001; })), Step::kRead, kSizeMismatch},
      {"InvalidDeflateBlock", one(modified(Deflated("x", page), [](RawEntry& e) {
         e.data = std::string("\x07\x00", 2);  // final block of the reserved type 3
         // Recording 2 keeps the sizes in step with the replaced data, so the failure comes from
         // inflating it, not from a size check.
         e.compressed = 2;
       })),
       Step::kRead, "zip: invalid compressed data"},
      {"DeflateStreamCutShort", one(modified(Deflated("x", pseudoRandom(3000, 5)), [](RawEntry& e) {
         // Halving the deflate output of random data cuts the stream before its final block ends,
         // so inflation runs out of input: the reader must report truncated data, not invalid
         // data.
         e.data.resize(e.data.size() / 2);
         e.compressed = e.data.size();
       })),
       Step::kRead, "zip: truncated compressed data"},
  };
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Damage, ZipReaderRefusesTest, ::testing::ValuesIn(refusedRows()),
                         [](const auto& param) { return std::string(param.param.label); });

// --- An entry that inflates far past its recorded size -----------------------------------------

constexpr std::uint64_t kBombDeclaredBytes = 1000;

std::string bombArchive() {
  // Sixteen mebibytes of zeros deflate to a small stream that is recorded as 1000 bytes. The CRC
  // is taken over 1000 zeros, so the first 1000 bytes match it and only the size can fail.
  RawEntry bomb = Deflated("bomb.bin", std::string(16 << 20, '\0'));
  bomb.uncompressed = kBombDeclaredBytes;
  bomb.crc = CrcOf(std::string(kBombDeclaredBytes, '\0'));
  return BuildArchive({Stored("before.txt", "ok"), bomb});
}

TEST_F(ZipReaderTest, AnEntryInflatingPastItsSizeStopsThere) {
  auto reader = OpenBytes(bombArchive());
  ASSERT_TRUE(reader.ok()) << reader.error().message();
  // 999 leaves a single byte for the second read, so the limit at 1000 must hold wherever the read
  // boundaries fall.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{999}, kCopyChunkBytes}) {
    SCOPED_TRACE(piece);
    const ReadOutcome read = readEntry(reader.value(), 1, piece);
    EXPECT_EQ(read.error.message(), "zip: entry size mismatch");
    EXPECT_LE(read.data.size(), kBombDeclaredBytes);
  }
}

TEST_F(ZipReaderTest, ExtractionWritesNoMoreThanTheRecordedSize) {
  test::WriteFile(root_ / "ui.zip", bombArchive());
  const fs::path target = root_ / "webnew";
  // Uzip prefixes the entry's error with "read" and the entry name. The entry before the bomb is
  // written in full, and the bomb's file is cut at its recorded size or earlier.
  const Error err = Uzip((root_ / "ui.zip").string(), target.string());
  EXPECT_EQ(err.message(), "read bomb.bin: zip: entry size mismatch");
  EXPECT_EQ(test::ReadFile(target / "before.txt"), "ok");
  EXPECT_LE(fs::file_size(target / "bomb.bin"), kBombDeclaredBytes);
}

// Method 12 fails when the entry is opened, so the message starts with "open". Extraction stops
// there: the entry before it exists, the one after it is never written.
TEST_F(ZipReaderTest, ExtractionNamesTheEntryThatCannotBeOpened) {
  RawEntry odd = Stored("odd.bin", "abc");
  odd.method = 12;
  test::WriteFile(root_ / "ui.zip", BuildArchive({Stored("before.txt", "ok"), odd, Stored("after.txt", "no")}));
  const fs::path target = root_ / "webnew";
  const Error err = Uzip((root_ / "ui.zip").string(), target.string());
  EXPECT_EQ(err.message(), "open odd.bin: zip: unsupported compression method 12");
  EXPECT_TRUE(fs::exists(target / "before.txt"));
  EXPECT_FALSE(fs::exists(target / "after.txt"));
}

}  // namespace
}  // namespace mm::tools
