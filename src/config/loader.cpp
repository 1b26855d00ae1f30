// Reading the configuration file and the reload that follows its changes.
#include "config/loader.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

#include "platform/paths.hpp"

namespace mm::config {
namespace {

Result<std::string> readWholeFile(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return Error("read " + path + ": is a directory");
  errno = 0;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    const int error = errno;
    return Error("open " + path + ": " +
                 (error != 0 ? std::string(std::strerror(error)) : std::string("cannot open")));
  }
  std::string content;
  char buffer[64 * 1024];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) content.append(buffer, n);
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) return Error("read " + path + ": read error");
  return content;
}

Result<SettingsTree> readTree(const std::string& path) {
  auto content = readWholeFile(path);
  if (!content.ok()) return content.error();
  auto tree = SettingsTree::Parse(content.value());
  if (!tree.ok()) return Error(path + ": " + tree.error().message());
  return tree;
}

std::string fileNameOf(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

std::string directoryOf(const std::string& path) {
  const std::string parent = std::filesystem::path(path).parent_path().string();
  return parent.empty() ? std::string(".") : parent;
}

// The path with its links resolved; empty when it cannot be resolved (the file is gone).
std::string linkTargetOf(const std::string& path) {
  auto resolved = platform::ResolveLinks(path);
  return resolved.ok() ? resolved.value() : std::string();
}

}  // namespace

Result<std::shared_ptr<Loader>> Loader::Load(const std::string& path) {
  auto tree = readTree(path);
  if (!tree.ok()) return tree.error();
  return std::shared_ptr<Loader>(new Loader(path, std::move(tree.value())));
}

Loader::Loader(std::string path, SettingsTree tree)
    : path_(std::move(path)), file_name_(fileNameOf(path_)), tree_(std::move(tree)) {}

Loader::~Loader() {
  watch_.reset();  // no more events after this
  {
    std::lock_guard lock(reload_mutex_);
    stopping_ = true;
  }
  reload_cv_.notify_all();
  if (reloader_.joinable()) {
    if (reloader_.get_id() == std::this_thread::get_id()) {
      reloader_.detach();  // the change handler dropped the last reference
    } else {
      reloader_.join();
    }
  }
}

Error Loader::Decode(Server& into) const {
  std::lock_guard lock(tree_mutex_);
  return tree_.Decode(into);
}

Error Loader::Reload() {
  auto tree = readTree(path_);
  if (!tree.ok()) return tree.error();
  std::lock_guard lock(tree_mutex_);
  tree_ = std::move(tree.value());
  return {};
}

Error Loader::Watch(std::function<void(const Loader&)> on_change,
                    std::chrono::milliseconds settle) {
  if (watch_) return {};
  on_change_ = std::move(on_change);
  settle_ = settle;
  link_target_ = linkTargetOf(path_);
  watching_ = true;
  auto watch = platform::WatchDirectory(
      directoryOf(path_), [this](const platform::WatchEvent& event) { return onEvent(event); });
  if (!watch.ok()) {
    watching_ = false;
    return Error("watch " + path_ + ": " + watch.error().message());
  }
  watch_ = std::move(watch.value());
  reloader_ = std::thread([this] { runReloads(); });
  return {};
}

bool Loader::onEvent(const platform::WatchEvent& event) {
  using Kind = platform::WatchEventKind;
  const bool names_file = event.name == file_name_;
  // A link (or a link in the path) now leading elsewhere, as when a mounted configuration
  // swaps its data directory.
  const std::string target = linkTargetOf(path_);
  const bool target_changed = !target.empty() && target != link_target_;
  if ((names_file && (event.kind == Kind::kWrite || event.kind == Kind::kCreate)) ||
      target_changed) {
    link_target_ = target;
    scheduleReload();
    return true;
  }
  if (names_file && event.kind == Kind::kRemove) {
    watching_ = false;
    return false;
  }
  return true;
}

void Loader::scheduleReload() {
  {
    std::lock_guard lock(reload_mutex_);
    reload_pending_ = true;
    last_event_ = std::chrono::steady_clock::now();
  }
  reload_cv_.notify_all();
}

void Loader::runReloads() {
  std::unique_lock lock(reload_mutex_);
  for (;;) {
    reload_cv_.wait(lock, [this] { return reload_pending_ || stopping_; });
    // Let the burst end: wait until no event has come for the settle time.
    while (!stopping_) {
      const auto quiet_at = last_event_ + settle_;
      if (std::chrono::steady_clock::now() >= quiet_at) break;
      reload_cv_.wait_until(lock, quiet_at, [this] { return stopping_; });
    }
    if (stopping_) return;
    reload_pending_ = false;
    lock.unlock();
    // A file that cannot be read or parsed keeps the tree read before, without a report.
    (void)Reload();
    if (on_change_) on_change_(*this);
    lock.lock();
  }
}

}  // namespace mm::config
