// The service host on Linux, run in the fixture program: how the run ends, what Start's failure
// gives, and how a service start is recognised and hidden from further children.
#include "platform/service_host.hpp"

#include <gtest/gtest.h>

#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace mm::platform {
namespace {

struct HostRow {
  const char* name;
  const char* mode;
  const char* service_variable;  // set in the child's environment when not null
  std::string output;
  std::string error;
};

void PrintTo(const HostRow& row, std::ostream* os) { *os << row.name; }

class ServiceHostTest : public ::testing::TestWithParam<HostRow> {};

TEST_P(ServiceHostTest, RunsTheProgram) {
  const HostRow& row = GetParam();
  if (row.service_variable != nullptr) SetEnv(row.service_variable, "x");
  const ProcessResult result = MakeProcessRunner()->Run(MM_TEST_CHILD, {row.mode}, {});
  if (row.service_variable != nullptr) UnsetEnv(row.service_variable);
  EXPECT_EQ(result.output, row.output);
  EXPECT_EQ(result.error.message(), row.error);
}

// "host-interrupt" interrupts itself with SIGINT after Start; the run calls Stop and returns.
// The marker variables are gone from the environment by the time Start runs.
INSTANTIATE_TEST_SUITE_P(
    Rows, ServiceHostTest,
    ::testing::Values(
        HostRow{"ForegroundRunEndsOnInterrupt", "host-interrupt", nullptr, "start service=no env=; stop", ""},
        HostRow{"LocalServiceStart", "host-interrupt", "MOVRIK_SERVICE_NAME", "start service=yes env=; stop", ""},
        HostRow{"SystemdStart", "host-interrupt", "INVOCATION_ID", "start service=yes env=; stop", ""},
        HostRow{"StartFailureEndsTheRunWithoutStop", "host-fail", nullptr, "cannot start", "exit status 3"}),
    [](const ::testing::TestParamInfo<HostRow>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace mm::platform
