// The process-wide version text.
#include "common/version.hpp"

#include <cstring>

namespace mm {

// Defined in version_text.cpp: read from memory here, never folded into code, so that the one
// copy in the executable is the version the program reports.
extern const char kVersionText[];

const std::string& ManagerVersion() {
  static const std::string text(kVersionText, std::strlen(kVersionText));
  return text;
}

}  // namespace mm
