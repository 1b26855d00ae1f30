// Where the adapter looks for the collector.
#include <gtest/gtest.h>

#include "collector/movrik.hpp"
#include "config/running_config.hpp"
#include "tools/root_path.hpp"

namespace mm::collector {
namespace {

// A relative setting is joined to the root set by SetRootDir and normalised lexically: dot
// segments and doubled slashes collapse and a trailing slash is dropped. An empty setting resolves
// like "movrik". An absolute setting is returned untouched, even when it contains "..".
TEST(GetMovrikDirPathTest, ResolvesAgainstTheRootDirectory) {
  tools::SetRootDir("/srv/manage");
  struct Row {
    const char* setting;
    const char* expected;
  };
  const Row rows[] = {
      {"", "/srv/manage/movrik"},
      {"movrik", "/srv/manage/movrik"},
      {"/opt/collector", "/opt/collector"},
      {"/opt/../collector/", "/opt/../collector/"},  // absolute: used unchanged
      {"a/b/../c", "/srv/manage/a/c"},
      {"./x//y/", "/srv/manage/x/y"},
      {"../sibling", "/srv/sibling"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.setting);
    // GetMovrikDirPath reads the running configuration, so each row publishes its setting before
    // the check.
    config::Update([&](config::Server& server) { server.movrik_dir_path = row.setting; });
    EXPECT_EQ(GetMovrikDirPath(), row.expected);
  }
}

// The error text must match exactly: a trailing blank, or an empty Error, is not reported as not
// installed.
TEST(IsNotInstalledTest, ComparesTheText) {
  EXPECT_TRUE(IsNotInstalled(Error("MOVRIK_NOT_INSTALLED")));
  EXPECT_FALSE(IsNotInstalled(Error("MOVRIK_NOT_INSTALLED ")));
  EXPECT_FALSE(IsNotInstalled(Error()));
}

}  // namespace
}  // namespace mm::collector
