// Linux: files opened with O_CLOEXEC so that no child process inherits them.
#include "platform/files.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mm::platform {
namespace {

// Opens the descriptor itself so that O_CLOEXEC and the creation mode can be passed, then wraps it
// in a stdio stream whose `fmode` must agree with `flags`. When fdopen fails, no stream owns the
// descriptor yet, so it is closed here; errno is saved first because close may change it.
Result<std::FILE*> openStream(const std::string& path, int flags, unsigned mode, const char* fmode) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return Error("open " + path + ": " + std::strerror(errno));
  std::FILE* stream = ::fdopen(fd, fmode);
  if (stream == nullptr) {
    const int saved = errno;
    ::close(fd);
    return Error("open " + path + ": " + std::strerror(saved));
  }
  return stream;
}

}  // namespace

Result<std::FILE*> OpenTruncatedForAppend(const std::string& path, unsigned mode) {
  // "a+" matches O_RDWR with O_APPEND: reads may start anywhere, but every write goes to the end.
  return openStream(path, O_RDWR | O_CREAT | O_TRUNC | O_APPEND, mode, "a+");
}

Result<std::FILE*> OpenForAppend(const std::string& path, unsigned mode) {
  return openStream(path, O_WRONLY | O_CREAT | O_APPEND, mode, "a");
}

Error WriteNewFile(const std::string& path, std::string_view content, unsigned mode) {
  // O_EXCL makes the open fail with EEXIST when the path already exists.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return Error("open " + path + ": " + std::strerror(errno));
  ::fchmod(fd, static_cast<mode_t>(mode));
  std::size_t written = 0;
  // A single write may store fewer bytes than asked, so the loop continues from `written` and
  // retries on EINTR.
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      ::close(fd);
      return Error("write " + path + ": " + std::strerror(saved));
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return Error("close " + path + ": " + std::strerror(errno));
  return {};
}

Error WriteFileAtomically(const std::string& path, std::string_view content, unsigned mode) {
  const auto slash = path.find_last_of('/');
  // The temporary file goes in the target's directory so the rename stays within one file system;
  // "/etc/app.conf" gives the directory "/etc/" and the template "/etc/.tmp-XXXXXX".
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  std::string temp = dir + ".tmp-XXXXXX";
  // mkostemp fills in the XXXXXX in place and creates the file exclusively with mode 0600;
  // O_CLOEXEC keeps child processes from inheriting it.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return Error("create temporary file in " + dir + ": " + std::strerror(errno));
  // Saves errno before close and unlink can overwrite it, and removes the temporary file so that
  // no stray file is left behind.
  auto fail = [&](const std::string& what) {
    const int saved = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return Error(what + ": " + std::strerror(saved));
  };
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail("chmod " + temp);
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write " + temp);
    }
    written += static_cast<std::size_t>(n);
  }
  // The data is flushed before the rename, so the name never points at content that has not
  // reached the disk.
  if (::fsync(fd) != 0) return fail("sync " + temp);
  if (::close(fd) != 0) {
    const int saved = errno;
    ::unlink(temp.c_str());
    return Error("close " + temp + ": " + std::strerror(saved));
  }
  // The rename replaces `path` in one step; if it fails, the temporary file is removed and `path`
  // keeps its old content.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int saved = errno;
    ::unlink(temp.c_str());
    return Error("rename " + temp + " to " + path + ": " + std::strerror(saved));
  }
  return {};
}

}  // namespace mm::platform
