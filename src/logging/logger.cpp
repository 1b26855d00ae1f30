// The process-wide structured logger.
#include "logging/logger.hpp"

#include <atomic>
#include <chrono>

namespace mm::logging {
namespace {

// The logger held by the global slot until SetGlobal replaces it. Enabled is false for every
// level, so Log returns before it builds an entry.
class NullLogger final : public Logger {
 public:
  bool Enabled(Level) const override { return false; }
  void Write(const Entry&) override {}
};

// A function-local static, so the slot is built on first use, whatever the order of static
// initialisation.
std::shared_ptr<Logger>& globalSlot() {
  static std::shared_ptr<Logger> slot = std::make_shared<NullLogger>();
  return slot;
}

}  // namespace

void Logger::Log(Level level, std::string_view message, std::initializer_list<Field> fields,
                 SourceLocation caller) {
  if (!Enabled(level)) return;
  // Entry holds only a pointer to the fields, so they are copied into a vector that lives until
  // Write returns. A Write that keeps the pointer would outlive it.
  const std::vector<Field> owned(fields);
  Entry entry;
  entry.level = level;
  entry.message = message;
  entry.fields = &owned;
  entry.caller = caller;
  entry.unix_millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  Write(entry);
}

// The shared_ptr copy from atomic_load ends with this statement. The returned reference stays
// valid only while the slot or another owner still holds that logger.
Logger& Global() { return *std::atomic_load(&globalSlot()); }

void SetGlobal(std::shared_ptr<Logger> logger) { std::atomic_store(&globalSlot(), std::move(logger)); }

}  // namespace mm::logging
