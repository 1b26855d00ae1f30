// The rotating log writer: rotated names, the size limit, oversized entries, and the pruning
// pass (count, age, .gz pairs, compression).
#include "logging/rotating_file_sink.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "platform/time.hpp"
#include "support/temp_root.hpp"

namespace mm::logging {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::TempRoot;
using test::WriteFile;

// One hour in milliseconds; the pruning rows give file ages in hours.
constexpr long long kHourMillis = 60LL * 60 * 1000;

long long nowMillis() {
  // Wall-clock time, since the rotated names and the pruning age check both use real time.
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// File names in `dir`, sorted.
std::vector<std::string> listNames(const fs::path& dir) {
  // Sorting keeps comparisons independent of directory order, and the fixed-width stamps make
  // rotated names sort by time.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string gunzip(const fs::path& path) {
  const std::string packed = ReadFile(path);
  z_stream stream{};
  // Window bits of 15 + 16 tell zlib to expect a gzip header and trailer rather than a raw zlib
  // stream.
  EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  stream.avail_in = static_cast<uInt>(packed.size());
  std::string out;
  char buffer[4096];
  int status = Z_OK;
  // Inflates in 4 KiB chunks while zlib reports progress. Z_STREAM_END means the whole stream was
  // read; any other status stops the loop and fails the check below.
  while (status == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    status = inflate(&stream, Z_NO_FLUSH);
    // Keeps only the bytes this round produced, that is the buffer size minus the space left.
    out.append(buffer, sizeof buffer - stream.avail_out);
  }
  inflateEnd(&stream);
  EXPECT_EQ(status, Z_STREAM_END) << path;
  return out;
}

// The length includes the newline: line('a', 50) is 49 'a' characters plus '\n', 50 bytes in all.
std::string line(char fill, std::size_t length) { return std::string(length - 1, fill) + "\n"; }

// The rotated form is app-YYYY-MM-DDTHH-MM-SS.mmm.log, with '-' where a time would have ':'.
const std::regex kRotatedApp(R"(app-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log)");

TEST(RotatedFileNameTest, InsertsTheUtcTimeBeforeTheExtension) {
  // 2025-03-10T01:39:08.123Z
  EXPECT_EQ(RotatedFileName("/var/log/movrik-manage.log", 1741570748123, false),
            "/var/log/movrik-manage-2025-03-10T01-39-08.123.log");
  EXPECT_EQ(RotatedFileName("logs/movrik-manage.log", 1741570748005, false),
            "logs/movrik-manage-2025-03-10T01-39-08.005.log");
  // Only the last extension moves, so "app.tar.log" gets the stamp after ".tar". A name with no
  // extension just gets the stamp appended.
  EXPECT_EQ(RotatedFileName("/l/app.tar.log", 0, false), "/l/app.tar-1970-01-01T00-00-00.000.log");
  EXPECT_EQ(RotatedFileName("/l/noext", 1741570748123, false), "/l/noext-2025-03-10T01-39-08.123");
}

TEST(RotatedFileNameTest, UsesLocalTimeWhenAsked) {
  const long long millis = 1741570748123;
  // The expected name uses the same local conversion; the millisecond part .123 does not depend on
  // the zone.
  const std::tm t = platform::LocalTime(static_cast<std::time_t>(millis / 1000));
  char expected[80];
  std::snprintf(expected, sizeof expected, "/l/movrik-manage-%04d-%02d-%02dT%02d-%02d-%02d.123.log",
                t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  EXPECT_EQ(RotatedFileName("/l/movrik-manage.log", millis, true), expected);
}

TEST(GetRotationSettingsTest, ConvertsMegabytesAndRaisesNonPositiveValuesToOne) {
  // Sizes are in megabytes, so 3 becomes 3 * 1048576 bytes. Zero or negative size, age or backups
  // become 1. INT64_MAX megabytes saturates to UINT64_MAX instead of wrapping.
  const struct {
    std::int64_t size, age, backups;
    std::uint64_t bytes;
    std::int64_t expected_age, expected_backups;
  } rows[] = {
      {0, 0, 0, 1048576, 1, 1},
      {-5, -1, -3, 1048576, 1, 1},
      {3, 7, 10, 3 * 1048576ULL, 7, 10},
      {INT64_MAX, INT64_MAX, INT64_MAX, UINT64_MAX, INT64_MAX, INT64_MAX},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "max-size " << row.size);
    config::Zap zap;
    zap.max_size = row.size;
    zap.max_age = row.age;
    zap.max_backups = row.backups;
    zap.local_time = true;
    zap.compress = true;
    const RotationSettings settings = GetRotationSettings(zap, "/l/m.log");
    EXPECT_EQ(settings.path, "/l/m.log");
    EXPECT_EQ(settings.max_bytes, row.bytes);
    EXPECT_EQ(settings.max_age_days, row.expected_age);
    EXPECT_EQ(settings.max_backups, row.expected_backups);
    EXPECT_TRUE(settings.local_time);
    EXPECT_TRUE(settings.compress);
  }
}

class RotatingFileSinkTest : public testing::Test {
 protected:
  // Generous count and age limits, so pruning removes nothing while the size behaviour is tested.
  RotationSettings settings(std::uint64_t max_bytes) const {
    RotationSettings s;
    s.path = (dir_ / "app.log").string();
    s.max_bytes = max_bytes;
    s.max_backups = 100;
    s.max_age_days = 30;
    return s;
  }
  std::vector<std::string> rotatedNames() const {
    std::vector<std::string> names;
    for (const auto& name : listNames(dir_)) {
      if (name != "app.log") names.push_back(name);
    }
    return names;
  }

  TempRoot root_;
  // Two levels below the root, to show that missing parent directories get created. It is declared
  // after root_, which must be initialised first.
  const fs::path dir_ = root_ / "logs" / "sub";  // missing until the first entry
};

TEST_F(RotatingFileSinkTest, CreatesTheFileWithItsDirectoriesAtTheFirstEntryOnly) {
  RotatingFileSink sink(settings(100));
  EXPECT_FALSE(fs::exists(dir_));
  sink.Write("one\n");
  sink.Write("two\n");
  EXPECT_EQ(ReadFile(dir_ / "app.log"), "one\ntwo\n");
}

// The size of an existing file counts toward the limit. The inner block closes the first sink
// before the second one opens the same file.
TEST_F(RotatingFileSinkTest, AppendsToAnExistingFileAndCountsItsSize) {
  WriteFile(dir_ / "app.log", line('o', 60));
  {
    RotatingFileSink sink(settings(100));
    sink.Write(line('a', 40));  // 60 + 40 = 100: fits
  }
  EXPECT_EQ(ReadFile(dir_ / "app.log"), line('o', 60) + line('a', 40));
  EXPECT_TRUE(rotatedNames().empty());

  RotatingFileSink sink(settings(100));
  sink.Write("b\n");  // 102 > 100: the existing file is rotated first
  EXPECT_EQ(ReadFile(dir_ / "app.log"), "b\n");
  const auto rotated = rotatedNames();
  ASSERT_EQ(rotated.size(), 1u);
  EXPECT_EQ(ReadFile(dir_ / rotated[0]), line('o', 60) + line('a', 40));
}

// The limit check is strictly greater-than: 50 + 50 = 100 stays, and the next 10 bytes force a
// rotation.
TEST_F(RotatingFileSinkTest, RotatesWhenAnEntryWouldPassTheLimit) {
  RotatingFileSink sink(settings(100));
  sink.Write(line('a', 50));
  sink.Write(line('b', 50));
  EXPECT_TRUE(rotatedNames().empty()) << "a file of exactly the limit is not rotated";
  sink.Write(line('c', 10));

  const auto rotated = rotatedNames();
  ASSERT_EQ(rotated.size(), 1u);
  EXPECT_TRUE(std::regex_match(rotated[0], kRotatedApp)) << rotated[0];
  EXPECT_EQ(ReadFile(dir_ / rotated[0]), line('a', 50) + line('b', 50));
  EXPECT_EQ(ReadFile(dir_ / "app.log"), line('c', 10));
}

TEST_F(RotatingFileSinkTest, RotationsWithinOneMillisecondLoseNothing) {
  // With a 10-byte limit, every write after the first rotates, so 7 rotations happen back to back,
  // likely within one millisecond. They must still produce 7 distinct names with nothing
  // overwritten.
  RotatingFileSink sink(settings(10));
  std::string all;
  for (char c = 'a'; c <= 'h'; ++c) {
    sink.Write(line(c, 10));
    all += line(c, 10);
  }
  // Pruning runs in the background, so it must finish before the directory is listed.
  sink.WaitForPruning();
  const auto rotated = rotatedNames();  // sorted by name, so by rotation time
  ASSERT_EQ(rotated.size(), 7u);
  std::string joined;
  for (const auto& name : rotated) {
    EXPECT_TRUE(std::regex_match(name, kRotatedApp)) << name;
    joined += ReadFile(dir_ / name);
  }
  EXPECT_EQ(joined + ReadFile(dir_ / "app.log"), all);
}

TEST_F(RotatingFileSinkTest, SerialisesWritersAcrossRotations) {
  // Each line "writer t entry nnnn\n" is 20 bytes, so 1200 lines give 24000 bytes against a
  // 1000-byte limit, which forces many rotations while the threads contend.
  constexpr int kThreads = 4;
  constexpr int kEntries = 300;
  {
    RotatingFileSink sink(settings(1000));
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&sink, t] {
        for (int i = 0; i < kEntries; ++i) {
          char entry[32];
          std::snprintf(entry, sizeof entry, "writer %d entry %04d\n", t, i);
          sink.Write(entry);
        }
      });
    }
    // Leaving the block destroys the sink, so all writes are finished before the files are read.
    for (auto& writer : writers) writer.join();
  }
  std::multiset<std::string> lines;
  std::size_t files = 0;
  for (const auto& name : listNames(dir_)) {
    const std::string content = ReadFile(dir_ / name);
    // Every file stays within the limit, and every line appears exactly once across all files, so
    // no entry is lost, duplicated or interleaved.
    EXPECT_LE(content.size(), 1000u) << name;
    ++files;
    for (std::size_t start = 0, end; (end = content.find('\n', start)) != std::string::npos;
         start = end + 1) {
      lines.insert(content.substr(start, end - start));
    }
  }
  EXPECT_GT(files, 1u);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEntries));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEntries; ++i) {
      char entry[32];
      std::snprintf(entry, sizeof entry, "writer %d entry %04d", t, i);
      EXPECT_EQ(lines.count(entry), 1u) << entry;
    }
  }
}

TEST_F(RotatingFileSinkTest, DropsAnEntryLargerThanTheLimitAndReportsIt) {
  // The 11-byte entry alone exceeds the 10-byte limit, so it is dropped with a stderr message and
  // triggers no rotation itself.
  RotatingFileSink sink(settings(10));
  sink.Write("first\n");
  testing::internal::CaptureStderr();
  sink.Write(line('x', 11));
  const std::string reported = testing::internal::GetCapturedStderr();
  sink.Write("next\n");
  EXPECT_NE(reported.find("not written"), std::string::npos) << reported;
  const auto rotated = rotatedNames();  // 6 + 5 bytes pass the limit of 10
  ASSERT_EQ(rotated.size(), 1u);
  EXPECT_EQ(ReadFile(dir_ / rotated[0]), "first\n");
  EXPECT_EQ(ReadFile(dir_ / "app.log"), "next\n");
}

TEST_F(RotatingFileSinkTest, ReportsOpenFailuresOnEveryEntryAndRecovers) {
  // A plain file named "logs" blocks creating the directory, so every open fails.
  WriteFile(root_ / "logs", "a file where the directory should be");
  RotatingFileSink sink(settings(100));
  for (int i = 0; i < 2; ++i) {
    testing::internal::CaptureStderr();
    sink.Write("lost\n");
    const std::string reported = testing::internal::GetCapturedStderr();
    // Each failed entry is reported again, naming the log file.
    EXPECT_NE(reported.find("app.log"), std::string::npos) << reported;
  }
  fs::remove(root_ / "logs");
  // Once the blocker is gone, the next write opens the file, so the sink retries the open on every
  // entry.
  sink.Write("kept\n");
  EXPECT_EQ(ReadFile(dir_ / "app.log"), "kept\n");
}

TEST_F(RotatingFileSinkTest, CompressesTheRotatedFileInTheBackground) {
  RotationSettings s = settings(100);
  s.compress = true;
  RotatingFileSink sink(s);
  // 60 + 60 bytes pass 100, so the first line is rotated and then gzipped in the background, while
  // the current file stays plain.
  sink.Write(line('a', 60));
  sink.Write(line('b', 60));
  sink.WaitForPruning();

  const auto rotated = rotatedNames();
  ASSERT_EQ(rotated.size(), 1u);
  ASSERT_TRUE(std::regex_match(rotated[0].substr(0, rotated[0].size() - 3), kRotatedApp))
      << rotated[0];
  EXPECT_EQ(rotated[0].substr(rotated[0].size() - 3), ".gz");
  EXPECT_EQ(gunzip(dir_ / rotated[0]), line('a', 60));
  EXPECT_EQ(ReadFile(dir_ / "app.log"), line('b', 60));
}

// One pruning case: rotated files that exist before the first entry (hours before now, and
// whether gzipped), the settings, and the files that remain afterwards.
struct PruneRow {
  // `files` and `remaining` hold pairs of (hours before now, gzipped). A plain file and a .gz file
  // at the same hour form one rotated pair.
  const char* name;
  std::int64_t max_backups;
  std::int64_t max_age_days;
  bool compress;
  bool local_time;
  std::vector<std::pair<int, bool>> files;
  std::vector<std::pair<int, bool>> remaining;
};

void PrintTo(const PruneRow& row, std::ostream* os) { *os << row.name; }

class PruneTest : public testing::TestWithParam<PruneRow> {};

TEST_P(PruneTest, KeepsTheNewestWithinCountAndAge) {
  const PruneRow& row = GetParam();
  TempRoot root;
  const fs::path current = root / "app.log";
  const long long now = nowMillis();
  // A plain file and a .gz file given the same hour share one base name, which is how a pair is
  // built.
  std::map<int, std::string> names;  // hours before now -> name without ".gz"
  for (const auto& [hours, gz] : row.files) {
    names[hours] =
        fs::path(RotatedFileName(current.string(), now - hours * kHourMillis, row.local_time))
            .filename()
            .string();
    WriteFile(root / (gz ? names[hours] + ".gz" : names[hours]),
              "rotated " + std::to_string(hours) + "\n");
  }
  // Files that are not rotated files of this log are never touched.
  const std::vector<std::string> strangers = {"other-2020-01-01T00-00-00.000.log",
                                              "app-2020-13-01T00-00-00.000.log",
                                              "app-2020-01-01T00-00-00.000.txt", "app-old.log"};
  // All four would be older than any age limit, so their survival shows they are not taken for
  // rotated files of app.log.
  for (const auto& name : strangers) WriteFile(root / name, "x");

  RotationSettings s;
  s.path = current.string();
  s.max_bytes = 1000;
  s.max_backups = row.max_backups;
  s.max_age_days = row.max_age_days;
  s.compress = row.compress;
  s.local_time = row.local_time;
  RotatingFileSink sink(s);
  // The current file app.log itself is never pruned or compressed; it appears in the expected list
  // as it is.
  sink.Write("entry\n");  // the first open starts a pass
  sink.WaitForPruning();

  std::vector<std::string> expected = strangers;
  expected.push_back("app.log");
  for (const auto& kept : row.remaining) {
    expected.push_back(kept.second ? names.at(kept.first) + ".gz" : names.at(kept.first));
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listNames(root.path()), expected);
}

// CountKeepsNewest keeps the two newest (1 h and 3 h). PairCountsAsOne keeps 2 h in both forms as
// one backup. AgeAfterCount and ZeroAgeMeansOneDay drop files older than the day limit even when
// the count allows them. CompressTheRemaining gzips the plain survivor. LocalTimeNames recognises
// names stamped in local time.
const PruneRow kPruneRows[] = {
    {"CountKeepsNewest", 2, 30, false, false,
     {{1, false}, {5, false}, {3, false}, {4, true}},
     {{1, false}, {3, false}}},
    {"ZeroBackupsMeanOne", 0, 30, false, false, {{2, false}, {1, false}}, {{1, false}}},
    {"PairCountsAsOne", 2, 30, false, false,
     {{1, false}, {2, false}, {2, true}, {3, true}},
     {{1, false}, {2, false}, {2, true}}},
    {"AgeAfterCount", 10, 2, false, false,
     {{24, false}, {72, false}, {96, true}},
     {{24, false}}},
    {"ZeroAgeMeansOneDay", 10, 0, false, false, {{1, false}, {30, false}}, {{1, false}}},
    {"CompressTheRemaining", 2, 2, true, false,
     {{1, false}, {2, true}, {3, false}, {72, false}},
     {{1, true}, {2, true}}},
    {"LocalTimeNames", 1, 30, false, true, {{1, false}, {2, false}}, {{1, false}}},
};

INSTANTIATE_TEST_SUITE_P(Pruning, PruneTest, testing::ValuesIn(kPruneRows),
                         [](const testing::TestParamInfo<PruneRow>& row) {
                           // The row names become the test names, so each must be a valid gtest
                           // identifier.
                           return std::string(row.param.name);
                         });

TEST(PruneCompressionTest, GzippedFileHoldsTheOriginalBytes) {
  TempRoot root;
  const fs::path current = root / "app.log";
  const std::string name =
      fs::path(RotatedFileName(current.string(), nowMillis() - kHourMillis, false))
          .filename()
          .string();
  std::string content;
  // The varied numbers and multi-byte characters give about 180 KB, far more than one 4 KiB gunzip
  // chunk, so the multi-chunk path is exercised.
  for (int i = 0; i < 20000; ++i) content += "行 " + std::to_string(i * 7919 % 10007) + "\n";
  WriteFile(root / name, content);

  RotationSettings s;
  s.path = current.string();
  // Only path and compress are set; the default count and age still keep a file that is one hour
  // old.
  s.compress = true;
  RotatingFileSink sink(s);
  sink.Write("entry\n");
  sink.WaitForPruning();

  // After compression, only the .gz file remains and the plain file is removed.
  EXPECT_FALSE(fs::exists(root / name));
  EXPECT_EQ(gunzip(root / (name + ".gz")), content);
}

}  // namespace
}  // namespace mm::logging
