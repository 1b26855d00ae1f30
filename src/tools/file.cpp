// File and ZIP helpers. ZIP archives are read with ZipReader.
#include "tools/file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "platform/files.hpp"
#include "tools/zip_reader.hpp"

namespace mm::tools {
namespace {

namespace fs = std::filesystem;

// File type bits of a unix mode as ZIP archives record them in the external attributes.
constexpr unsigned kTypeMask = 0170000;
constexpr unsigned kTypeDirectory = 0040000;
constexpr unsigned kTypeSymlink = 0120000;
// The creating system recorded in "version made by" whose attributes carry a unix mode.
constexpr std::uint8_t kCreatorUnix = 3;
// MS-DOS attribute bits.
constexpr unsigned kDosReadOnly = 0x01;
constexpr unsigned kDosDirectory = 0x10;

// Gives the text of an errno value in the generic category; it is read right after the failing
// call, while errno still holds its cause.
std::string errnoText(int error) { return std::generic_category().message(error); }

// Builds "OP PATH: REASON", the form the header gives for each helper.
Error pathError(const char* op, const std::string& path, const std::string& reason) {
  return Error(std::string(op) + " " + path + ": " + reason);
}

// The unique_ptr closes the stream on any early return and ignores fclose's result, so the paths
// that wrote close through closeWritten to see that result.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

// Closes a stream that was written and reports what the final flush lost.
Error closeWritten(FileHandle file, const std::string& path) {
  // release() hands the stream over so FileCloser does not close it a second time; buffered bytes
  // are flushed here, so a full disk can first show up at this point.
  if (std::fclose(file.release()) != 0) return pathError("close", path, errnoText(errno));
  return {};
}

Error writeAll(std::FILE* file, const std::string& path, const char* data, std::size_t size) {
  if (size == 0) return {};
  // A short count is an error, and the stream keeps the bytes it took.
  if (std::fwrite(data, 1, size, file) != size) return pathError("write", path, errnoText(errno));
  return {};
}

// Creates `dir` and its missing parents with `mode` (before the umask). A directory is created
// with the umask applied to 0777 by the system and then narrowed to `mode`, which gives exactly
// `mode` minus the umask.
Error makeDirectories(const fs::path& dir, unsigned mode) {
  // Missing ancestors are collected walking upward from `dir` to the first one that exists: for
  // "a/b/c" with only "a" present, this holds "a/b/c" and then "a/b".
  std::vector<fs::path> missing;
  for (fs::path current = dir; !current.empty(); current = current.parent_path()) {
    std::error_code ec;
    const auto status = fs::status(current, ec);
    // Tested before `ec`, since a missing path is the expected case here and not a failure.
    if (status.type() == fs::file_type::not_found) {
      missing.push_back(current);
      // At a root the parent is the path itself, so the walk stops there.
      if (current == current.parent_path()) break;
      continue;
    }
    if (ec) return pathError("mkdir", current.string(), ec.message());
    // An existing non-directory in the way gives the ENOTDIR message.
    if (!fs::is_directory(status)) return pathError("mkdir", current.string(), errnoText(ENOTDIR));
    break;
  }
  // Directories are created from the outermost down, so each parent exists before its child.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    std::error_code ec;
    // An existing directory keeps its mode; only the directories made here are narrowed.
    if (!fs::create_directory(*it, ec)) {
      // Created meanwhile by someone else is as good.
      if (ec && !fs::is_directory(*it)) return pathError("mkdir", it->string(), ec.message());
      continue;
    }
    const auto created = fs::status(*it, ec).permissions();
    // The mode the system gave (0777 minus the umask) is masked with `mode`: a umask of 022 gives
    // 0755, and a `mode` of 0700 then leaves 0700.
    if (!ec) fs::permissions(*it, created & static_cast<fs::perms>(mode), fs::perm_options::replace, ec);
    if (ec) return pathError("chmod", it->string(), ec.message());
  }
  return {};
}

Result<FileHandle> createTruncated(const std::string& path, unsigned mode) {
  auto opened = platform::OpenTruncatedForAppend(path, mode);
  if (!opened.ok()) return opened.error();
  return FileHandle(opened.value());
}

// The entry's name as a path below the target ("a/b"), empty for the target itself; an error
// when the name is absolute or climbs out of the target.
Result<std::string> relativeDestination(const std::string& name) {
  // Backslashes are turned into slashes so both count as separators.
  std::string normalized = name;
  for (char& c : normalized) {
    if (c == '\\') c = '/';
  }
  // A drive prefix such as "C:" makes the name absolute, with or without a separator after it.
  const bool drive = normalized.size() >= 2 && normalized[1] == ':' &&
                     ((normalized[0] >= 'A' && normalized[0] <= 'Z') || (normalized[0] >= 'a' && normalized[0] <= 'z'));
  if (!normalized.empty() && normalized[0] == '/') return Error("absolute name");
  if (drive) return Error("absolute name");
  std::vector<std::string> parts;
  std::size_t begin = 0;
  // Using <= lets the part after the final '/' be read; an empty name takes one pass and yields
  // "", the target itself.
  while (begin <= normalized.size()) {
    std::size_t end = normalized.find('/', begin);
    if (end == std::string::npos) end = normalized.size();
    const std::string part = normalized.substr(begin, end - begin);
    begin = end + 1;
    // Empty parts, from "a//b" or a trailing '/', and "." parts add nothing.
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." removes the previous part, and a ".." with nothing left to remove climbs out:
      // "a/./b/../c" gives "a/c", while "a/../../x" is refused.
      if (parts.empty()) return Error("climbs out of the target directory");
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string joined;
  for (const auto& part : parts) {
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return joined;
}

struct EntryKind {
  bool directory = false;
  bool symlink = false;
  unsigned permissions = 0;
};

EntryKind entryKind(const ZipReader::Entry& entry, const std::string& name) {
  EntryKind kind;
  const std::uint32_t attributes = entry.external_attributes;
  // When the creator recorded a unix mode, it sits in the upper 16 bits.
  const unsigned unix_mode = attributes >> 16;
  // A unix creator with a zero mode falls back to the MS-DOS bits.
  if (entry.creator_system == kCreatorUnix && unix_mode != 0) {
    // For example, attributes 0x41ED0000 give mode 040755, which is a directory with permissions
    // 0755.
    kind.directory = (unix_mode & kTypeMask) == kTypeDirectory;
    kind.symlink = (unix_mode & kTypeMask) == kTypeSymlink;
    kind.permissions = unix_mode & 0777;
  } else {
    kind.directory = (attributes & kDosDirectory) != 0;
    // Under MS-DOS bits, directories get 0777, read-only files 0444 and other files 0666, all
    // before the umask.
    kind.permissions = kind.directory ? 0777 : (attributes & kDosReadOnly) != 0 ? 0444 : 0666;
  }
  if (!name.empty() && (name.back() == '/' || name.back() == '\\')) {
    // Recorded with a file's mode: searchable wherever readable, or nothing could go inside.
    if (!kind.directory) kind.permissions |= 0111 & (kind.permissions >> 2);
    kind.directory = true;
  }
  return kind;
}

Error extractFile(ZipEntryReader& entry, const std::string& name, const std::string& path, unsigned mode) {
  // Parents are made even when the archive holds no directory entry for them.
  if (auto err = MakeParentDirectories(path, 0755)) return err;
  auto file = createTruncated(path, mode);
  if (!file.ok()) return file.error();
  std::vector<char> buffer(kCopyChunkBytes);
  for (;;) {
    const auto n = entry.Read(buffer.data(), buffer.size());
    if (!n.ok()) return Error("read " + name + ": " + n.error().message());
    if (n.value() == 0) break;
    if (auto err = writeAll(file.value().get(), path, buffer.data(), n.value())) return err;
  }
  // Closing through closeWritten reports a failed final flush.
  return closeWritten(std::move(file).value(), path);
}

}  // namespace

ReadResult ReadFile(const std::string& path, std::size_t n) {
  ReadResult result;
  FileHandle file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    result.error = pathError("open", path, errnoText(errno));
    return result;
  }
  // The buffer is zero-filled to n before the read, so bytes past `count` are zero.
  result.buffer.assign(n, '\0');
  // An n of 0 opens and closes the file, reads nothing and reports no error.
  if (n == 0) return result;
  // This is a single fread: fewer than n bytes is no error, and `count` tells how many arrived.
  result.count = std::fread(result.buffer.data(), 1, n, file.get());
  if (result.count == 0) {
    // ferror separates a read failure from an empty file, which gets "EOF".
    result.error = std::ferror(file.get()) ? pathError("read", path, errnoText(errno)) : Error("EOF");
  }
  return result;
}

Result<bool> IsZipFile(const std::string& path) {
  ReadResult head = ReadFile(path, kZipSignature.size());
  if (head.error) return head.error;
  // A file of 1 to 3 bytes is not a ZIP, and it is not an error either.
  if (head.count < kZipSignature.size()) return false;
  return head.buffer == kZipSignature;
}

Error Uzip(const std::string& archive_path, const std::string& target_dir) {
  if (archive_path.empty()) return Error("zip文件路径为空");
  auto archive = ZipReader::Open(archive_path);
  if (!archive.ok()) return archive.error();
  const auto& entries = archive.value().Entries();
  // Entries are handled in the reader's order; the first error returns and leaves earlier output
  // on disk.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // NUL bytes cannot be part of a file name; they read as spaces.
    std::string name = entries[i].name;
    // For example, "a\0b" is written as "a b".
    std::replace(name.begin(), name.end(), '\0', ' ');
    // Each entry is opened before its name is checked, so an open failure is reported even for an
    // entry that would be refused.
    auto entry = archive.value().OpenEntry(i);
    if (!entry.ok()) return Error("open " + name + ": " + entry.error().message());

    auto relative = relativeDestination(name);
    if (!relative.ok()) return Error("zip entry \"" + name + "\" refused: " + relative.error().message());
    const EntryKind kind = entryKind(entries[i], name);
    if (kind.symlink) return Error("zip entry \"" + name + "\" refused: symbolic link");
    fs::path destination(target_dir);
    // make_preferred turns '/' into the native separator.
    if (!relative.value().empty()) destination /= fs::path(relative.value()).make_preferred();

    if (kind.directory) {
      // A failure here shows up as the failure of a file inside it.
      [[maybe_unused]] const Error ignored = makeDirectories(destination, kind.permissions);
      continue;
    }
    // A non-directory entry such as "." or "a/.." resolves to the target itself and is refused.
    if (relative.value().empty()) return Error("zip entry \"" + name + "\" refused: names the target directory");
    if (auto err = extractFile(entry.value(), name, destination.string(), kind.permissions)) return err;
  }
  return {};
}

Error MakeParentDirectories(const std::string& path, unsigned mode) {
  const fs::path parent = fs::path(path).parent_path();
  // A bare file name has no parent, so nothing is created.
  if (parent.empty()) return {};
  return makeDirectories(parent, mode);
}

Error WriteWholeFile(const std::string& path, std::string_view data) {
  auto file = createTruncated(path, 0666);
  if (!file.ok()) return file.error();
  // Data is written in kCopyChunkBytes pieces, so 150 KiB goes out as 64, 64 and 22 KiB; empty
  // data writes nothing and leaves an empty file.
  for (std::size_t offset = 0; offset < data.size(); offset += kCopyChunkBytes) {
    const std::size_t size = std::min(kCopyChunkBytes, data.size() - offset);
    if (auto err = writeAll(file.value().get(), path, data.data() + offset, size)) return err;
  }
  return closeWritten(std::move(file).value(), path);
}

Error CopyIntoFile(const std::string& source, const std::string& path) {
  FileHandle in(std::fopen(source.c_str(), "rb"));
  if (!in) return pathError("open", source, errnoText(errno));
  auto file = createTruncated(path, 0666);
  if (!file.ok()) return file.error();
  std::vector<char> buffer(kCopyChunkBytes);
  for (;;) {
    // Each chunk read is written before errors are checked, so nothing that was read is lost.
    const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), in.get());
    if (n > 0) {
      if (auto err = writeAll(file.value().get(), path, buffer.data(), n)) return err;
    }
    // A short read ends the loop, and ferror tells an error apart from end of file; a source of
    // exactly 128 KiB takes a third read that returns 0.
    if (n < buffer.size()) {
      if (std::ferror(in.get())) return pathError("read", source, errnoText(errno));
      break;
    }
  }
  return closeWritten(std::move(file).value(), path);
}

Result<bool> PathExists(const std::string& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  // A dangling link reads as not found, so it gives false.
  if (status.type() == fs::file_type::not_found) return false;
  if (ec) return pathError("stat", path, ec.message());
  return true;
}

Error RemovePath(const std::string& path) {
  std::error_code ec;
  // fs::remove does not treat a missing path as an error, so there being nothing to remove still
  // succeeds.
  fs::remove(path, ec);
  if (ec) return pathError("remove", path, ec.message());
  return {};
}

Error RemoveTree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return pathError("remove", path, ec.message());
  return {};
}

Error RenamePath(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return Error("rename " + from + " " + to + ": " + ec.message());
  return {};
}

Error SetMode(const std::string& path, unsigned mode) {
  std::error_code ec;
  // replace sets exactly `mode`, and the umask plays no part here.
  fs::permissions(path, static_cast<fs::perms>(mode), fs::perm_options::replace, ec);
  if (ec) return pathError("chmod", path, ec.message());
  return {};
}

}  // namespace mm::tools
