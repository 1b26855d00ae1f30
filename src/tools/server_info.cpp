// Host resource snapshots, their JSON text, and the resource pusher's cycles.
#include "tools/server_info.hpp"

#include <charconv>
#include <cmath>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace mm::tools {
namespace {

// As a function-local static, the lock is created on first use, whatever order static objects are
// initialized in.
std::mutex& metricsMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<platform::HostMetrics>& metricsSlot() {
  static std::shared_ptr<platform::HostMetrics> slot;
  return slot;
}

// Creates the default facility on first use, or again after SetHostMetrics(nullptr); the copy
// returned keeps a facility alive for its caller even if the slot is replaced meanwhile.
std::shared_ptr<platform::HostMetrics> metrics() {
  std::lock_guard lock(metricsMutex());
  auto& slot = metricsSlot();
  if (!slot) slot = platform::MakeHostMetrics();
  return slot;
}

MemBaseInfo fromFigures(const platform::MemoryFigures& figures) {
  MemBaseInfo info;
  info.total = figures.total;
  info.used = figures.used;
  info.used_percent = figures.used_percent;
  info.free = figures.free;
  return info;
}

// JSON text writer for the snapshot: unsigned integers in decimal, floats in their shortest
// round-trip form (exponent form below 1e-6 and from 1e21 on, exponent without leading zeros),
// strings with ", \, control characters, <, >, &, U+2028 and U+2029 escaped and invalid UTF-8
// replaced by U+FFFD.
class JsonWriter {
 public:
  void Raw(std::string_view text) { out_ += text; }

  void Unsigned(std::uint64_t value) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out_.append(buffer, result.ptr);
  }

  // False for NaN and infinities, which JSON cannot carry.
  bool Float(double value) {
    if (!std::isfinite(value)) {
      // The name recorded here ends up in the encoding error, for example "json: unsupported
      // value: NaN".
      unsupported_ = std::isnan(value) ? "NaN" : (value > 0 ? "+Inf" : "-Inf");
      return false;
    }
    const double magnitude = std::fabs(value);
    // Zero stays in fixed form ("0"); only nonzero magnitudes below 1e-6 or from 1e21 upward use
    // scientific form.
    const bool exponent = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value,
                                      exponent ? std::chars_format::scientific : std::chars_format::fixed);
    std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
    // Scientific output pads a negative exponent to two digits, so 1e-7 comes out as "1e-07" and
    // this branch drops the '0' to write "1e-7"; positive exponents here start at 21, and
    // three-digit exponents do not match, so both pass unchanged.
    if (exponent && text.size() >= 4 && text[text.size() - 4] == 'e' && text[text.size() - 3] == '-' &&
        text[text.size() - 2] == '0') {
      out_.append(text.substr(0, text.size() - 2));
      out_.push_back(text.back());
      return true;
    }
    out_ += text;
    return true;
  }

  void String(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out_.push_back('"');
    std::size_t i = 0;
    while (i < text.size()) {
      const auto byte = static_cast<unsigned char>(text[i]);
      if (byte < 0x80) {
        switch (byte) {
          case '"': out_ += "\\\""; break;
          case '\\': out_ += "\\\\"; break;
          case '\n': out_ += "\\n"; break;
          case '\r': out_ += "\\r"; break;
          case '\t': out_ += "\\t"; break;
          case '\b': out_ += "\\b"; break;
          case '\f': out_ += "\\f"; break;
          case '<': case '>': case '&':
            out_ += "\\u00";
            out_.push_back(kHex[byte >> 4]);
            out_.push_back(kHex[byte & 0xF]);
            break;
          default:
            if (byte < 0x20) {
              out_ += "\\u00";
              out_.push_back(kHex[byte >> 4]);
              out_.push_back(kHex[byte & 0xF]);
            } else {
              out_.push_back(static_cast<char>(byte));
            }
        }
        ++i;
        continue;
      }
      const std::size_t length = validSequenceLength(text.substr(i));
      // Each byte that starts no valid sequence becomes a U+FFFD of its own: the overlong
      // "\xE0\x80\x80" gives three replacements, since each continuation byte is then tried as a
      // lead byte too.
      if (length == 0) {
        out_ += "\\ufffd";
        ++i;
        continue;
      }
      const std::string_view sequence = text.substr(i, length);
      // U+2028 and U+2029 are valid UTF-8 and would otherwise pass through, so they are matched by
      // their encoded bytes and escaped.
      if (sequence == "\xE2\x80\xA8") {
        out_ += "\\u2028";
      } else if (sequence == "\xE2\x80\xA9") {
        out_ += "\\u2029";
      } else {
        out_ += sequence;
      }
      i += length;
    }
    out_.push_back('"');
  }

  std::string& Text() { return out_; }
  const std::string& Unsupported() const { return unsupported_; }

 private:
  // Length of the well-formed UTF-8 sequence (2 to 4 bytes) at the start of `text`, or 0.
  static std::size_t validSequenceLength(std::string_view text) {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = at(0);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // Leads 0xC0 and 0xC1 are left out, since they only start overlong two-byte forms.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // no overlong forms
      if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;   // no overlong forms
      if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
      return 0;
    }
    // A sequence cut off by the end of the text counts as invalid.
    if (text.size() < length) return 0;
    if (at(1) < low || at(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
      if (at(i) < 0x80 || at(i) > 0xBF) return 0;
    }
    return length;
  }

  std::string out_;
  std::string unsupported_;
};

bool writeMemory(JsonWriter& json, const MemBaseInfo& info) {
  json.Raw("{\"total\":");
  json.Unsigned(info.total);
  json.Raw(",\"available\":");
  json.Unsigned(info.available);
  json.Raw(",\"used\":");
  json.Unsigned(info.used);
  json.Raw(",\"usedPercent\":");
  // Each writer stops at the first non-finite float, and EncodeServerBaseInfo then discards the
  // partial text.
  if (!json.Float(info.used_percent)) return false;
  json.Raw(",\"free\":");
  json.Unsigned(info.free);
  json.Raw("}");
  return true;
}

bool writeDisk(JsonWriter& json, const DiskBaseInfo& info) {
  json.Raw("{\"total\":");
  json.Unsigned(info.total);
  json.Raw(",\"free\":");
  json.Unsigned(info.free);
  json.Raw(",\"used\":");
  json.Unsigned(info.used);
  json.Raw(",\"usedPercent\":");
  if (!json.Float(info.used_percent)) return false;
  json.Raw("}");
  return true;
}

bool writeSnapshot(JsonWriter& json, const ServerBaseInfo& info) {
  json.Raw("{\"cpuPercent\":");
  if (!json.Float(info.cpu_percent)) return false;
  json.Raw(",\"memBaseInfo\":");
  if (!writeMemory(json, info.mem_base_info)) return false;
  json.Raw(",\"swapBaseInfo\":");
  if (!writeMemory(json, info.swap_base_info)) return false;
  json.Raw(",\"diskBaseInfoMap\":");
  // An absent disk map, as left when GetServerBaseInfo stops early, is written as null rather than
  // {}.
  if (!info.disk_base_info_map) {
    json.Raw("null}");
    return true;
  }
  json.Raw("{");
  bool first = true;
  for (const auto& [mount_point, disk] : *info.disk_base_info_map) {  // std::map: byte order
    if (!first) json.Raw(",");
    first = false;
    json.String(mount_point);
    json.Raw(":");
    if (!writeDisk(json, disk)) return false;
  }
  json.Raw("}}");
  return true;
}

}  // namespace

// Creates the facility now rather than on the first reading.
void StartHostMetrics() { metrics(); }

// Passing nullptr makes the next reading create the default facility again.
void SetHostMetrics(std::shared_ptr<platform::HostMetrics> replacement) {
  std::lock_guard lock(metricsMutex());
  metricsSlot() = std::move(replacement);
}

double GetCpuPercent() {
  auto percent = metrics()->CpuBusyPercent();
  // A failed reading is reported as 0.0, which cannot be told apart from an idle CPU.
  return percent.ok() ? percent.value() : 0.0;
}

Result<MemBaseInfo> GetMemBaseInfo() {
  auto figures = metrics()->Memory();
  if (!figures.ok()) return figures.error();
  return fromFigures(figures.value());
}

Result<MemBaseInfo> GetSwapBaseInfo() {
  auto figures = metrics()->Swap();
  if (!figures.ok()) return figures.error();
  return fromFigures(figures.value());
}

std::map<std::string, DiskBaseInfo> GetDiskBaseInfo() {
  // One copy is held for the whole walk, so the partition list and the usage queries go to the
  // same facility even if it is replaced meanwhile.
  const auto facility = metrics();
  std::map<std::string, DiskBaseInfo> disks;
  auto partitions = facility->Partitions();
  // A failed partition listing gives an empty map, not an error.
  if (!partitions.ok()) return disks;
  for (const auto& partition : partitions.value()) {
    auto usage = facility->Usage(partition.mount_point);
    // Partitions whose usage fails or that report a zero total are skipped; a mount point listed
    // twice keeps the last figures.
    if (!usage.ok() || usage.value().total == 0) continue;
    const auto& figures = usage.value();
    disks[partition.mount_point] = DiskBaseInfo{figures.total, figures.free, figures.used, figures.used_percent};
  }
  return disks;
}

ServerBaseInfo GetServerBaseInfo() {
  ServerBaseInfo info;
  info.cpu_percent = GetCpuPercent();
  auto memory = GetMemBaseInfo();
  // A failed memory or swap reading returns what was gathered so far and leaves the disk map
  // absent, so the JSON shows "diskBaseInfoMap":null.
  if (!memory.ok()) return info;
  info.mem_base_info = memory.value();
  auto swap = GetSwapBaseInfo();
  if (!swap.ok()) return info;
  info.swap_base_info = swap.value();
  info.disk_base_info_map = GetDiskBaseInfo();
  return info;
}

Result<std::string> EncodeServerBaseInfo(const ServerBaseInfo& info) {
  JsonWriter json;
  if (!writeSnapshot(json, info)) return Error("json: unsupported value: " + json.Unsupported());
  return std::move(json.Text());
}

ResourcePusher::ResourcePusher(Hooks hooks) : hooks_(std::move(hooks)) {
  // Empty hooks fall back to the real snapshot, clock, sleep and a detached thread; has_clients is
  // called in every cycle and broadcast on each good snapshot, and neither gets a default.
  if (!hooks_.snapshot) hooks_.snapshot = [] { return EncodeServerBaseInfo(GetServerBaseInfo()); };
  if (!hooks_.now) hooks_.now = [] { return Clock::now(); };
  if (!hooks_.sleep) {
    hooks_.sleep = [](Clock::duration pause) {
      std::this_thread::sleep_for(pause);
      return true;
    };
  }
  if (!hooks_.start_task) {
    hooks_.start_task = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
  }
}

bool ResourcePusher::StartOnce() {
  // exchange lets only the first caller start the task, and later calls return false.
  if (started_.exchange(true)) return false;
  try {
    // The task captures `this`, so the pusher must outlive the loop it starts.
    hooks_.start_task([this] { Run(); });
  } catch (const std::system_error&) {
    started_ = false;  // no thread to be had now: the next session tries again
    return false;
  }
  return true;
}

ResourcePusher::Clock::duration ResourcePusher::Cycle() {
  // With no clients nothing is encoded, and the loop sleeps a full interval.
  if (!hooks_.has_clients()) return kInterval;
  const Clock::time_point begun = hooks_.now();
  auto text = hooks_.snapshot();
  if (!text.ok()) {
    if (hooks_.log_error) hooks_.log_error(kPushFailedMessage + text.error().message());
  } else {
    hooks_.broadcast(text.value());
  }
  // Time spent on the snapshot and broadcast is subtracted, so cycles start an interval apart:
  // with an interval of 2 s and 300 ms of work, the pause is 1.7 s.
  const Clock::duration pause = kInterval - (hooks_.now() - begun);
  // Work longer than the interval still hands the sleep hook a positive 1 ns, so the next cycle
  // starts almost at once.
  return pause > Clock::duration::zero() ? pause : std::chrono::nanoseconds(1);
}

void ResourcePusher::Run() {
  // The loop ends only when the sleep hook returns false, and the default sleep always returns
  // true.
  while (hooks_.sleep(Cycle())) {
  }
}

}  // namespace mm::tools
