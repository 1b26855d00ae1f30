// The structured logger that every handler logs through: a fixed message and, for failures, the
// field "error". Built once at start by Zap() (zap.hpp); before that Global() drops everything.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mm::logging {

// Lowest first; an entry is written when its level is at or above the logger's.
enum class Level { kDebug, kInfo, kWarn, kError, kDPanic, kPanic, kFatal };

// Where a log call was made. SourceLocation would do, but clang 14 (the fuzz build) cannot
// compile libstdc++ 12's; these builtins work in both compilers.
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          int line = __builtin_LINE()) {
    return SourceLocation(file, line);
  }
  constexpr SourceLocation() = default;
  constexpr const char* file_name() const { return file_; }
  constexpr int line() const { return line_; }

 private:
  constexpr SourceLocation(const char* file, int line) : file_(file), line_(line) {}
  const char* file_ = "";
  int line_ = 0;
};

struct Field {
  std::string key;
  std::string value;  // written as a JSON string
};

struct Entry {
  Level level = Level::kInfo;
  std::string_view message;
  const std::vector<Field>* fields = nullptr;
  SourceLocation caller;
  long long unix_millis = 0;  // time of the entry
};

class Logger {
 public:
  virtual ~Logger() = default;

  void Info(std::string_view message, std::initializer_list<Field> fields = {},
            SourceLocation caller = SourceLocation::current()) {
    Log(Level::kInfo, message, fields, caller);
  }
  void Error(std::string_view message, std::initializer_list<Field> fields = {},
             SourceLocation caller = SourceLocation::current()) {
    Log(Level::kError, message, fields, caller);
  }
  void Log(Level level, std::string_view message, std::initializer_list<Field> fields,
           SourceLocation caller);

  virtual bool Enabled(Level level) const = 0;
  // Writes the entry; failures are reported on standard error, never to the caller.
  virtual void Write(const Entry& entry) = 0;
  virtual void Flush() {}
};

// The process-wide logger (a logger that writes nothing until SetGlobal).
Logger& Global();
void SetGlobal(std::shared_ptr<Logger> logger);

}  // namespace mm::logging
