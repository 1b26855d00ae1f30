// Parsers of /proc/stat, /proc/meminfo and mountinfo texts, and the figures derived from them.
#include "platform/linux/proc_parse.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <string>

namespace mm::platform {
namespace {

// The lines of `text`, without their line feeds.
template <class Visit>
void forEachLine(std::string_view text, Visit visit) {
  // A last line without a line feed is still visited, and a trailing feed adds no empty line:
  // "a\nb" visits a and b, and "a\n" visits only a.
  while (!text.empty()) {
    const auto feed = text.find('\n');
    visit(text.substr(0, feed));
    if (feed == std::string_view::npos) return;
    text.remove_prefix(feed + 1);
  }
}

// Fields separated by runs of spaces or tabs.
std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  while (pos < line.size()) {
    // Leading, trailing and repeated separators yield no empty fields, so "  a\t b " gives a and
    // b.
    pos = line.find_first_not_of(" \t", pos);
    if (pos == std::string_view::npos) break;
    // find_first_of returns npos for the last field; min turns that into the line's end.
    const auto end = std::min(line.find_first_of(" \t", pos), line.size());
    fields.push_back(line.substr(pos, end - pos));
    pos = end;
  }
  return fields;
}

std::optional<std::uint64_t> parseNumber(std::string_view text) {
  std::uint64_t value = 0;
  // Only a whole unsigned decimal is accepted; a sign, trailing text, an empty field or a value
  // above 2^64-1 gives nullopt.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "Key:   value kB" lines, in bytes; lines that do not parse are left out.
std::map<std::string, std::uint64_t, std::less<>> meminfoValues(std::string_view text) {
  std::map<std::string, std::uint64_t, std::less<>> values;
  forEachLine(text, [&](std::string_view line) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const auto fields = splitFields(line.substr(colon + 1));
    if (fields.empty()) return;
    const auto number = parseNumber(fields[0]);
    if (!number) return;
    // A value followed by kB is scaled by 1024, so "MemTotal: 16 kB" becomes 16384; a value
    // without a unit is kept as it is. emplace keeps the first of duplicate keys.
    const bool kilobytes = fields.size() > 1 && fields[1] == "kB";
    values.emplace(std::string(line.substr(0, colon)), kilobytes ? *number * 1024 : *number);
  });
  return values;
}

double percentOf(std::uint64_t part, std::uint64_t whole) {
  // Returns 0 when whole is 0, so a system without swap gives 0% rather than NaN.
  return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole) * 100.0;
}

// Clamps at 0 instead of wrapping around when b exceeds a.
std::uint64_t saturatingSubtract(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// Undoes the kernel's octal escapes (\ooo) of mountinfo paths.
std::string unescapeOctal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The escape needs three characters after the backslash. "\040" becomes a space (0*64 + 4*8 +
    // 0 = 32); a backslash not followed by three octal digits is copied as it is.
    if (text[i] == '\\' && i + 3 < text.size()) {
      const auto digits = text.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out.push_back(static_cast<char>(((digits[0] - '0') << 6) | ((digits[1] - '0') << 3) | (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

Result<CpuTimes> ParseProcStat(std::string_view text) {
  std::optional<CpuTimes> found;
  forEachLine(text, [&](std::string_view line) {
    // Only the first line whose first field is exactly "cpu" is used: the aggregate line, not
    // "cpu0" and so on.
    if (found) return;
    const auto fields = splitFields(line);
    if (fields.empty() || fields[0] != "cpu") return;
    std::vector<std::uint64_t> numbers;
    for (std::size_t i = 1; i < fields.size(); ++i) {
      const auto number = parseNumber(fields[i]);
      // Collection stops at the first field that does not parse.
      if (!number) break;
      numbers.push_back(*number);
    }
    // At least user, nice, system and idle are required. Missing later columns are padded with 0,
    // and columns past the tenth are dropped.
    if (numbers.size() < 4) return;
    numbers.resize(10, 0);
    found = CpuTimes{numbers[0], numbers[1], numbers[2], numbers[3], numbers[4],
                     numbers[5], numbers[6], numbers[7], numbers[8], numbers[9]};
  });
  if (!found) return Error("/proc/stat: no cpu line");
  return *found;
}

// The total sums the first eight counters (not the last two), and busy is that total less idle and
// iowait. Before all 1000 and busy 200, after all 1100 and busy 250: 50 / 100 * 100 = 50%.
double BusyPercentBetween(const CpuTimes& before, const CpuTimes& after) {
  const auto allAndBusy = [](const CpuTimes& t) {
    const double all = static_cast<double>(t.user) + static_cast<double>(t.nice) +
                       static_cast<double>(t.system) + static_cast<double>(t.idle) +
                       static_cast<double>(t.iowait) + static_cast<double>(t.irq) +
                       static_cast<double>(t.softirq) + static_cast<double>(t.steal);
    return std::pair{all, all - static_cast<double>(t.idle) - static_cast<double>(t.iowait)};
  };
  const auto [all1, busy1] = allAndBusy(before);
  const auto [all2, busy2] = allAndBusy(after);
  // Returns 0 when busy time did not grow (counters that went back included), and 100 when busy
  // time grew but the total did not.
  if (busy2 <= busy1) return 0;
  if (all2 <= all1) return 100;
  return std::clamp((busy2 - busy1) / (all2 - all1) * 100.0, 0.0, 100.0);
}

Result<MemoryFigures> ParseMeminfoMemory(std::string_view text) {
  const auto values = meminfoValues(text);
  const auto get = [&](std::string_view key) -> std::optional<std::uint64_t> {
    const auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
  const auto total = get("MemTotal");
  const auto free = get("MemFree");
  if (!total || !free) return Error("/proc/meminfo: no MemTotal or MemFree");
  // Page cache and reclaimable slab count as not used: with total 16000, free 4000, buffers 500,
  // Cached 3000 and SReclaimable 500, used is 8000. `free` stays MemFree alone, so used + free can
  // be less than total.
  const std::uint64_t cached = get("Cached").value_or(0) + get("SReclaimable").value_or(0);
  MemoryFigures figures;
  figures.total = *total;
  figures.free = *free;
  figures.used = saturatingSubtract(*total, *free + get("Buffers").value_or(0) + cached);
  figures.used_percent = percentOf(figures.used, figures.total);
  return figures;
}

Result<MemoryFigures> ParseMeminfoSwap(std::string_view text) {
  const auto values = meminfoValues(text);
  const auto total = values.find("SwapTotal");
  const auto free = values.find("SwapFree");
  // SwapTotal 0 with SwapFree 0 yields all zeros through saturatingSubtract and percentOf.
  if (total == values.end() || free == values.end()) return Error("/proc/meminfo: no SwapTotal or SwapFree");
  MemoryFigures figures;
  figures.total = total->second;
  figures.free = free->second;
  figures.used = saturatingSubtract(figures.total, figures.free);
  figures.used_percent = percentOf(figures.used, figures.total);
  return figures;
}

std::vector<Partition> ParseMountinfo(std::string_view text) {
  // "36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3 /dev/root rw,errors=continue":
  // id, parent, major:minor, root, mount point, options, optional fields, "-", type, source, ...
  std::vector<Partition> partitions;
  forEachLine(text, [&](std::string_view line) {
    const auto fields = splitFields(line);
    const auto dash = std::find(fields.begin(), fields.end(), std::string_view("-"));
    // The number of optional fields varies, so the line is located by its "-". At least six fields
    // must come before it and two after it, or the line is skipped. In the example, the type is
    // ext3, the source /dev/root and the mount point /mnt/parent.
    if (dash == fields.end() || dash - fields.begin() < 6 || fields.end() - dash < 3) return;
    partitions.push_back(Partition{unescapeOctal(dash[2]), unescapeOctal(fields[4]), std::string(dash[1])});
  });
  return partitions;
}

DiskUsage DiskUsageFromBlocks(std::uint64_t blocks, std::uint64_t blocks_free,
                              std::uint64_t blocks_available, std::uint64_t fragment_size) {
  DiskUsage usage;
  // Used includes root-reserved blocks (blocks - bfree), while free is what an unprivileged user
  // may write (bavail). With 1000 blocks, bfree 300, bavail 250 and size 4096, used is 700*4096,
  // free is 250*4096, and the percentage is 700/950, about 73.7%.
  usage.total = blocks * fragment_size;
  usage.free = blocks_available * fragment_size;
  usage.used = saturatingSubtract(blocks, blocks_free) * fragment_size;
  usage.used_percent = percentOf(usage.used, usage.used + usage.free);
  return usage;
}

}  // namespace mm::platform
