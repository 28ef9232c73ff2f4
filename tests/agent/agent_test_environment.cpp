// Set up once for the whole agent_test program.
#include <gtest/gtest.h>

#include "agent_test_support.h"

namespace {

class Environment : public testing::Environment {
public:
    void SetUp() override { orvane::test::quiet_logs_and_trust_test_ca(); }
};
[[maybe_unused]] testing::Environment* const environment =
    testing::AddGlobalTestEnvironment(new Environment);

}  // namespace
