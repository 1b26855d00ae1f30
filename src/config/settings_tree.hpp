// A parsed configuration file: the YAML tree of keyed settings, and its lenient decoding into the
// configuration records. The YAML library stays inside settings_tree.cpp.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "config/server_config.hpp"

namespace mm::config {

// An immutable settings tree; copies share it. Not for use by several threads at once.
class SettingsTree {
 public:
  // The empty tree (an empty file): decoding it changes nothing.
  SettingsTree();

  // Parses YAML text. The top level must be a mapping, or empty (blank, comments only, null);
  // only the first document counts. Fails with one line of text; never throws.
  static Result<SettingsTree> Parse(std::string_view text);

  // Decodes the tree into `into`, leniently:
  // - keys compare without regard to ASCII case; of two keys that differ only in case, the later
  //   one counts; unknown keys are ignored; a key that is absent or null leaves its field as is;
  // - text fields take any scalar as written, except that an unquoted decimal integer takes its
  //   canonical decimal form ("+12" gives "12", "08819" stays as written);
  // - integer fields take an optionally signed decimal integer, a decimal float truncated toward
  //   zero, or the empty text as 0;
  // - boolean fields take 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False, or the empty
  //   text as false;
  // - "user" and "zap" must be mappings.
  // A key that cannot be converted keeps its field unchanged and the other keys are still set;
  // the failures of all such keys come back joined into one line.
  Error Decode(Server& into) const;

 private:
  struct Root;
  explicit SettingsTree(std::shared_ptr<const Root> root);

  std::shared_ptr<const Root> root_;
};

// Parse, then Decode: the parse failure, or the failure of the keys that could not be converted.
Error DecodeYaml(std::string_view text, Server& into);

}  // namespace mm::config
