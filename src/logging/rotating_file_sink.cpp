// The rotating log writer as an spdlog sink: size-limited current file, time-stamped rotated
// names, and a background pruning task (count, age, gzip) that never runs on the logging path.
#include "logging/rotating_file_sink.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <zlib.h>

#include "common/error.hpp"
#include "logging/encoder.hpp"
#include "platform/files.hpp"
#include "platform/time.hpp"

namespace mm::logging {
namespace {

namespace fs = std::filesystem;

// The unit of the max-size setting, and the limit used when max_bytes is 0.
constexpr std::uint64_t kMiB = 1024 * 1024;
// Turns max_age_days into the millisecond cutoff that prune compares rotated-name times against.
constexpr long long kMillisPerDay = 24LL * 60 * 60 * 1000;
// Permission bits handed to OpenForAppend when the current file is created.
constexpr unsigned kLogFileMode = 0644;
// Added after the whole rotated name: NAME.log becomes NAME.log.gz.
constexpr std::string_view kGzipSuffix = ".gz";
// "YYYY-MM-DDTHH-MM-SS.mmm"
constexpr std::size_t kStampLength = 23;
// Rotations within one millisecond take the next free millisecond; this bounds the search.
constexpr int kMaxNameAttempts = 1000;

// Wall-clock Unix milliseconds. Used for the stamp in error lines, for rotated names and for the
// age cutoff.
long long nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Prefixes the message with CustomTimeEncoder's time and flushes at once, since no failure is ever
// returned to a caller.
void reportError(const std::string& message) {
  const std::string line =
      CustomTimeEncoder("", nowMillis()) + " log file error: " + message + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

// Base name and extension of the current file: "movrik-manage" and ".log".
struct NameParts {
  std::string stem;
  std::string ext;
};

// The directory of `path`; "." for a bare file name.
fs::path directoryOf(const std::string& path) {
  const fs::path dir = fs::path(path).parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

// Splits only the file name, at its last dot. "movrik-manage.log" gives "movrik-manage" and
// ".log"; "a.tar.gz" gives "a.tar" and ".gz"; a name without a dot gets an empty extension.
NameParts splitName(const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long long daysFromCivil(long long y, unsigned m, unsigned d) {
  // Counts years from March, so a leap day ends the year. Traced for 1970-01-01: y=1969, era=4,
  // yoe=369, doy=306, doe=135080; 4*146097+135080-719468 = 0.
  y -= m <= 2;
  // Floor division for negative years, so an era always starts at a year divisible by 400.
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Days from 1 March to the start of month m, plus d-1. March gives 0 and January gives 306.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

// The time written in a rotated name, in Unix milliseconds; nullopt when `stamp` is not one.
std::optional<long long> parseStamp(std::string_view stamp, bool local_time) {
  // Only the exact shape written by RotatedFileName is taken. Anything else, such as the current
  // file's own name, makes the caller skip the file.
  if (stamp.size() != kStampLength) return std::nullopt;
  constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  for (std::size_t i = 0; i < kStampLength; ++i) {
    const bool digit = stamp[i] >= '0' && stamp[i] <= '9';
    // Positions marked 'd' in kShape must be digits; every other position must match its literal
    // character.
    if (kShape[i] == 'd' ? !digit : stamp[i] != kShape[i]) return std::nullopt;
  }
  const auto num = [&](std::size_t pos, std::size_t len) {
    int value = 0;
    for (std::size_t i = pos; i < pos + len; ++i) value = value * 10 + (stamp[i] - '0');
    return value;
  };
  const int year = num(0, 4), month = num(5, 2), day = num(8, 2);
  const int hour = num(11, 2), minute = num(14, 2), second = num(17, 2), millis = num(20, 3);
  // Three digits cap the milliseconds at 999, so they need no check.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  long long seconds =
      daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second;
  if (local_time) {
    // The wall-clock reading minus the offset in force at that moment (two steps near a change).
    const long long guess = seconds - platform::UtcOffsetSeconds(static_cast<std::time_t>(seconds));
    seconds -= platform::UtcOffsetSeconds(static_cast<std::time_t>(guess));
  }
  // Milliseconds are added after any offset correction, since offsets are whole seconds.
  return seconds * 1000 + millis;
}

// One rotated file found by prune. `name` is the bare file name within dir_, `millis` is the time
// parsed from its stamp, and `gzipped` is set when it ends in .gz.
struct RotatedFile {
  std::string name;
  long long millis = 0;
  bool gzipped = false;
};

// Gzips `source` into `target` (replaced when present). On failure `target` is removed.
Error gzipFile(const fs::path& source, const fs::path& target) {
  std::ifstream in(source, std::ios::binary);
  if (!in) return Error("open " + source.string() + ": " + std::strerror(errno));
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  if (!out) return Error("create " + target.string() + ": " + std::strerror(errno));

  // Zeroed, so zlib uses its default allocators.
  z_stream stream{};
  // 15 + 16: the largest window with a gzip header and trailer.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return Error("gzip " + source.string() + ": deflateInit2 failed");
  }
  std::vector<char> input(64 * 1024);
  std::vector<char> output(64 * 1024);
  Error failure;
  int flush = Z_NO_FLUSH;
  // Reads 64 KiB chunks. The chunk that reaches end of file is sent with Z_FINISH, which writes
  // the gzip trailer and ends the loop. An empty source finishes on the first pass and yields an
  // empty gzip stream.
  while (flush != Z_FINISH && !failure) {
    in.read(input.data(), static_cast<std::streamsize>(input.size()));
    if (in.bad()) {
      failure = Error("read " + source.string() + ": " + std::strerror(errno));
      break;
    }
    flush = in.eof() ? Z_FINISH : Z_NO_FLUSH;
    stream.next_in = reinterpret_cast<Bytef*>(input.data());
    stream.avail_in = static_cast<uInt>(in.gcount());
    // Each deflate call fills at most one output buffer. The inner loop repeats while a call
    // filled the buffer completely, since more output may then be pending.
    do {
      stream.next_out = reinterpret_cast<Bytef*>(output.data());
      stream.avail_out = static_cast<uInt>(output.size());
      if (deflate(&stream, flush) == Z_STREAM_ERROR) {
        failure = Error("gzip " + source.string() + ": deflate failed");
        break;
      }
      out.write(output.data(), static_cast<std::streamsize>(output.size() - stream.avail_out));
    } while (stream.avail_out == 0);
  }
  // Runs on success and on failure, releasing zlib's state either way.
  deflateEnd(&stream);
  out.close();
  // The stream's failure state persists, so one check after close covers every earlier write,
  // including the final flush.
  if (!failure && !out) failure = Error("write " + target.string() + ": " + std::strerror(errno));
  if (failure) {
    std::error_code ignored;
    fs::remove(target, ignored);
  }
  return failure;
}

}  // namespace

// Example: max_size 100 gives 104 857 600 bytes. A max_size above UINT64_MAX/kMiB would overflow
// the product, so it becomes UINT64_MAX instead.
RotationSettings GetRotationSettings(const config::Zap& zap, const std::string& path) {
  RotationSettings settings;
  settings.path = path;
  const std::int64_t mib = zap.max_size > 0 ? zap.max_size : 1;
  const auto limit = std::numeric_limits<std::uint64_t>::max() / kMiB;
  settings.max_bytes = static_cast<std::uint64_t>(mib) > limit
                           ? std::numeric_limits<std::uint64_t>::max()
                           : static_cast<std::uint64_t>(mib) * kMiB;
  settings.max_age_days = zap.max_age > 0 ? zap.max_age : 1;
  settings.max_backups = zap.max_backups > 0 ? zap.max_backups : 1;
  settings.local_time = zap.local_time;
  settings.compress = zap.compress;
  return settings;
}

std::string RotatedFileName(const std::string& path, long long unix_millis, bool local_time) {
  long long seconds = unix_millis / 1000;
  long long millis = unix_millis % 1000;
  // Division truncates toward zero, so times before 1970 are floored by hand. -1 gives seconds -1
  // and millis 999, which is 23:59:59.999 on 1969-12-31.
  if (millis < 0) {
    millis += 1000;
    --seconds;
  }
  const auto t = static_cast<std::time_t>(seconds);
  const std::tm tm = local_time ? platform::LocalTime(t) : platform::UtcTime(t);
  // Larger than the 24 bytes of a four-digit year's stamp, so years of more digits still fit.
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(millis));
  const NameParts parts = splitName(path);
  // For a bare file name, parent_path is empty and the result is the bare rotated name.
  return (fs::path(path).parent_path() / (parts.stem + "-" + stamp + parts.ext)).string();
}

// base_sink's mutex serialises sink_it_ and flush_, and so every access to file_ and size_.
// Pruning has its own mutex and thread and never touches the current file.
class RotatingFileSink::Impl final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // "%v" writes each message payload alone, so encoded entries pass through unchanged.
  explicit Impl(RotationSettings settings)
      : base_sink(std::make_unique<spdlog::pattern_formatter>(
            "%v", spdlog::pattern_time_type::local, std::string())),
        settings_(std::move(settings)),
        dir_(directoryOf(settings_.path)),
        parts_(splitName(settings_.path)) {
    // Clamped again here because settings can reach the constructor without passing through
    // GetRotationSettings.
    if (settings_.max_bytes == 0) settings_.max_bytes = kMiB;
    settings_.max_age_days = std::max<std::int64_t>(settings_.max_age_days, 1);
    settings_.max_backups = std::max<std::int64_t>(settings_.max_backups, 1);
  }

  // stopping_ is set under prune_mutex_ so pruneLoop cannot miss it between its check and its
  // wait. A pass that is still pending runs before the join returns, and the file is closed last.
  ~Impl() override {
    {
      std::lock_guard lock(prune_mutex_);
      stopping_ = true;
    }
    prune_cv_.notify_all();
    if (pruner_.joinable()) pruner_.join();
    if (file_ != nullptr) std::fclose(file_);
  }

  // Returns at once when nothing was ever requested, since both flags start false.
  void WaitForPruning() {
    std::unique_lock lock(prune_mutex_);
    prune_cv_.wait(lock, [this] { return !prune_requested_ && !pruning_; });
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    write(std::string_view(formatted.data(), formatted.size()));
  }

  void flush_() override {
    if (file_ != nullptr) std::fflush(file_);
  }

 private:
  // Called with the sink's mutex held.
  void write(std::string_view bytes) {
    // Even an empty file could not hold an entry this large, so it is dropped rather than starting
    // a file already past the limit.
    if (bytes.size() > settings_.max_bytes) {
      reportError("entry of " + std::to_string(bytes.size()) + " bytes exceeds the limit of " +
                  std::to_string(settings_.max_bytes) + " bytes of " + settings_.path +
                  "; not written");
      return;
    }
    // A failed open drops only this entry; the next entry tries to open again.
    if (file_ == nullptr && !open()) return;
    // With max_bytes 1 048 576, size_ 1 048 000 and a 600-byte entry: 1 048 600 exceeds the limit,
    // so the file rotates first. An empty file never rotates, because the check above bounds the
    // entry.
    if (size_ + bytes.size() > settings_.max_bytes) rotate();
    // rotate leaves file_ null when reopening failed.
    if (file_ == nullptr) return;
    const std::size_t written = std::fwrite(bytes.data(), 1, bytes.size(), file_);
    // Counts the bytes actually written, even on a partial write, so the limit tracks the real
    // file size.
    size_ += written;
    // Flushed after each entry, so the entry is handed to the operating system before the call
    // returns.
    if (written != bytes.size() || std::fflush(file_) != 0) {
      reportError("write " + settings_.path + ": " + std::strerror(errno));
    }
  }

  // Opens the current file for appending, creating it and its missing directories.
  bool open() {
    std::error_code ec;
    fs::create_directories(dir_, ec);  // a failure shows in the open below
    // Appending to an existing file continues its byte count. When its size cannot be read, the
    // count starts at 0.
    const auto existing = fs::file_size(settings_.path, ec);
    size_ = ec ? 0 : existing;
    auto opened = platform::OpenForAppend(settings_.path, kLogFileMode);
    if (!opened.ok()) {
      reportError(opened.error().message());
      return false;
    }
    file_ = opened.value();
    // The first open also asks for a pass, so rotated files already in the directory are pruned
    // without waiting for a rotation.
    if (!opened_before_) {
      opened_before_ = true;
      requestPruning();
    }
    return true;
  }

  // Moves the current file to its rotated name and starts a new one. When the move fails the
  // old file stays current (the entry is kept, past the limit) and the next entry tries again.
  void rotate() {
    // Closed before the rename, so the renamed file holds everything written and the new file
    // starts empty.
    std::fclose(file_);
    file_ = nullptr;
    const std::string target = freeRotatedName();
    std::error_code ec;
    fs::rename(settings_.path, target, ec);
    if (ec) {
      reportError("rotate " + settings_.path + " to " + target + ": " + ec.message());
      // size_ keeps its value here, so the next entry again passes the limit and retries the
      // rotation.
      open();
      return;
    }
    size_ = 0;
    open();
    requestPruning();
  }

  // Tries now, now+1 ms and so on, up to 999 ms later. A name is taken when it or its .gz exists.
  // When all 1000 are taken, the last name tried is returned anyway.
  std::string freeRotatedName() const {
    const long long now = nowMillis();
    std::string name;
    for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
      name = RotatedFileName(settings_.path, now + attempt, settings_.local_time);
      std::error_code ec;
      if (!fs::exists(name, ec) && !fs::exists(name + std::string(kGzipSuffix), ec)) break;
    }
    return name;
  }

  // The thread is started lazily, under the lock, so two requests cannot both start it. Notifying
  // after unlocking lets the woken thread take the lock at once.
  void requestPruning() {
    {
      std::lock_guard lock(prune_mutex_);
      prune_requested_ = true;
      if (!pruner_.joinable()) pruner_ = std::thread([this] { pruneLoop(); });
    }
    prune_cv_.notify_all();
  }

  // Requests arriving during a pass are merged into one more pass; a pending pass still runs
  // when the writer ends.
  void pruneLoop() {
    std::unique_lock lock(prune_mutex_);
    while (true) {
      // On stop with a request pending, that pass still runs; the loop ends only when stopping
      // with nothing requested.
      prune_cv_.wait(lock, [this] { return prune_requested_ || stopping_; });
      if (!prune_requested_) return;
      prune_requested_ = false;
      pruning_ = true;
      // The lock is released during the pass, so requests and WaitForPruning do not block on disk
      // work. A request made meanwhile sets the flag again and causes exactly one more pass.
      lock.unlock();
      prune();
      lock.lock();
      pruning_ = false;
      // Wakes WaitForPruning, which checks both flags again.
      prune_cv_.notify_all();
    }
  }

  // Example: "movrik-manage-2025-03-10T01-39-08.123.log.gz" matches the prefix, drops ".log.gz" as
  // gzipped and parses the stamp. The current "movrik-manage.log" lacks the "-" after the stem and
  // is skipped.
  std::optional<RotatedFile> parseRotatedName(const std::string& name) const {
    const std::string prefix = parts_.stem + "-";
    if (name.size() < prefix.size() || name.compare(0, prefix.size(), prefix) != 0) {
      return std::nullopt;
    }
    std::string_view rest = std::string_view(name).substr(prefix.size());
    RotatedFile file{name, 0, false};
    const std::string gz_ext = parts_.ext + std::string(kGzipSuffix);
    // ".log.gz" is tested before ".log", so a gzipped file is never taken for a plain one.
    if (rest.size() >= gz_ext.size() && rest.substr(rest.size() - gz_ext.size()) == gz_ext) {
      file.gzipped = true;
      rest.remove_suffix(gz_ext.size());
    } else if (rest.size() >= parts_.ext.size() &&
               rest.substr(rest.size() - parts_.ext.size()) == parts_.ext) {
      rest.remove_suffix(parts_.ext.size());
    } else {
      return std::nullopt;
    }
    const auto millis = parseStamp(rest, settings_.local_time);
    if (!millis) return std::nullopt;
    file.millis = *millis;
    return file;
  }

  // One pass over the rotated files: beyond the newest max_backups deleted, then those older
  // than max_age_days, then (with compress) the remaining uncompressed ones gzipped.
  void prune() {
    std::vector<RotatedFile> files;
    std::error_code ec;
    for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      // Directories and other non-regular entries are skipped, as are entries whose type cannot be
      // read.
      if (!it->is_regular_file(type_ec)) continue;
      if (auto file = parseRotatedName(it->path().filename().string())) files.push_back(*file);
    }
    // A listing error ends the pass before anything is deleted, so a partial listing never decides
    // what is removed.
    if (ec) {
      reportError("list " + dir_.string() + ": " + ec.message());
      return;
    }
    // Newest first; files with equal times are ordered by name, so the ones kept do not depend on
    // directory order.
    std::sort(files.begin(), files.end(), [](const RotatedFile& a, const RotatedFile& b) {
      return a.millis != b.millis ? a.millis > b.millis : a.name > b.name;
    });

    std::vector<RotatedFile> remove;
    std::vector<RotatedFile> remaining;
    // Counts distinct names with ".gz" removed, so NAME and NAME.gz count as one backup. With
    // max_backups 2 and A.gz, A, B, C newest first, the set grows to {A}, {A}, {A,B}, {A,B,C};
    // only C is removed.
    std::set<std::string> kept;  // names without ".gz"
    for (const RotatedFile& file : files) {
      kept.insert(file.gzipped ? file.name.substr(0, file.name.size() - kGzipSuffix.size())
                               : file.name);
      if (static_cast<std::int64_t>(kept.size()) > settings_.max_backups) {
        remove.push_back(file);
      } else {
        remaining.push_back(file);
      }
    }

    const long long now = nowMillis();
    // When max_age_days exceeds the days since 1970 plus one, the product could overflow.
    // LLONG_MIN then keeps every file. For max_age_days 7 the cutoff is now minus 604 800 000.
    const long long cutoff = settings_.max_age_days > now / kMillisPerDay + 1
                                 ? LLONG_MIN
                                 : now - settings_.max_age_days * kMillisPerDay;
    std::vector<RotatedFile> young;
    for (const RotatedFile& file : remaining) {
      (file.millis < cutoff ? remove : young).push_back(file);
    }

    // A failed removal is reported and the rest still run; the file is seen again in the next
    // pass.
    for (const RotatedFile& file : remove) {
      std::error_code remove_ec;
      fs::remove(dir_ / file.name, remove_ec);
      if (remove_ec)
        reportError("remove " + (dir_ / file.name).string() + ": " + remove_ec.message());
    }
    if (!settings_.compress) return;
    // Only files kept by both rules are compressed. After a failed gzip, the source stays and the
    // partial target is already gone.
    for (const RotatedFile& file : young) {
      if (file.gzipped) continue;
      const fs::path source = dir_ / file.name;
      fs::path target = source;
      target += std::string(kGzipSuffix);
      if (const Error err = gzipFile(source, target); err) {
        reportError(err.message());
        continue;
      }
      std::error_code remove_ec;
      fs::remove(source, remove_ec);
      if (remove_ec) reportError("remove " + source.string() + ": " + remove_ec.message());
    }
  }

  // A copy, clamped in the constructor to max_bytes ≥ 1 and age and backups ≥ 1.
  RotationSettings settings_;
  // The directory listed by prune and created by open; "." for a bare file name.
  const fs::path dir_;
  const NameParts parts_;
  // Guarded by base_sink's mutex; null before the first open and after a failed reopen.
  std::FILE* file_ = nullptr;  // the current file, once opened
  std::uint64_t size_ = 0;     // bytes in the current file
  // Makes sure only the first successful open requests pruning.
  bool opened_before_ = false;

  // Guards prune_requested_, pruning_, stopping_ and the start of pruner_.
  std::mutex prune_mutex_;
  std::condition_variable prune_cv_;
  bool prune_requested_ = false;
  bool pruning_ = false;
  bool stopping_ = false;
  std::thread pruner_;  // started by the first request
};

// Held by shared_ptr so that Sink() can hand out the same object.
RotatingFileSink::RotatingFileSink(RotationSettings settings)
    : impl_(std::make_shared<Impl>(std::move(settings))) {}

// Impl, and with it the pruning thread's join, ends only when its last owner goes, which may be an
// spdlog logger holding Sink().
RotatingFileSink::~RotatingFileSink() = default;

// An empty logger name and level info. base_sink::log takes the same mutex as spdlog's own calls,
// then formats with "%v" and reaches write.
void RotatingFileSink::Write(std::string_view entry) {
  const spdlog::details::log_msg msg(spdlog::string_view_t(), spdlog::level::info,
                                     spdlog::string_view_t(entry.data(), entry.size()));
  impl_->log(msg);
}

void RotatingFileSink::Flush() { impl_->flush(); }

void RotatingFileSink::WaitForPruning() { impl_->WaitForPruning(); }

// The Impl itself, upcast to spdlog's sink type.
std::shared_ptr<spdlog::sinks::sink> RotatingFileSink::Sink() const { return impl_; }

}  // namespace mm::logging
