// Rewrites of config.yaml in the root directory by the console's settings handlers: read the
// whole file, set some dotted keys, write it back. Rewrites run one at a time under one
// process-wide lock; the live reload brings the change into the running configuration.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace mm::config {

struct RewriteOutcome {
  Error read_error;   // config.yaml missing, unreadable or not YAML: nothing was written
  Error write_error;  // the new content could not be written: the old file is unchanged
  bool ok() const { return read_error.ok() && write_error.ok(); }
};

// Sets each pair ("user.name" names `name` inside `user`) on the tree read from config.yaml in
// the root directory and writes the whole tree back: keys lower-cased and sorted, nested
// mappings indented by four blanks, no comments, scalars keeping the type they were read with.
// The file is replaced atomically and left readable by its owner only (it holds the API key and
// the password hash).
RewriteOutcome RewriteConfig(const std::vector<std::pair<std::string, std::string>>& pairs);

// The same in two steps for callers that must check something between the read and the write,
// under the same lock: `decide` gets the read outcome and returns the pairs to set, or nullopt
// to write nothing.
class ConfigRewrite {
 public:
  ConfigRewrite();   // takes the lock and reads the file
  ~ConfigRewrite();  // releases the lock
  ConfigRewrite(const ConfigRewrite&) = delete;
  ConfigRewrite& operator=(const ConfigRewrite&) = delete;

  const Error& read_error() const;
  void Set(const std::string& dotted_key, const std::string& value);
  Error Write();

 private:
  struct State;
  State* state_;
};

// The text that a rewrite writes for `yaml_text` with `pairs` set (exposed for tests).
Result<std::string> RenderRewrite(const std::string& yaml_text,
                                  const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace mm::config
