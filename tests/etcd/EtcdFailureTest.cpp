// EtcdSettings::LastFailure against real members: each reason provoked the
// way a user meets it, and None again after a call that worked.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "EtcdCluster.h"
#include "etcd/EtcdSettings.h"

namespace ZUV {
namespace Settings {
namespace Testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string Name(EtcdFailure failure) {
  switch (failure) {
    case EtcdFailure::None:
      return "None";
    case EtcdFailure::Absent:
      return "Absent";
    case EtcdFailure::Unreachable:
      return "Unreachable";
    case EtcdFailure::OutcomeUnknown:
      return "OutcomeUnknown";
    case EtcdFailure::Refused:
      return "Refused";
    case EtcdFailure::Unauthenticated:
      return "Unauthenticated";
    case EtcdFailure::CompareFailed:
      return "CompareFailed";
  }
  return "?";
}

struct FailureCase {
  const char* name;
  EtcdClusterOptions cluster;
  // Turns the options that fit the cluster into the ones under test.
  std::function<void(const EtcdCluster&, EtcdOptions&)> change;
  // Brings the cluster into the state of the case, after a first Set of
  // "k" = "old" through the store (whose connection stays open).
  std::function<void(EtcdCluster&)> fault;
  // The call that fails.
  std::function<bool(EtcdSettings&)> call;
  EtcdFailure expected;
  // Whether "k" still holds "old" afterwards, as member 0 sees it once the
  // cluster runs again.
  bool unchanged = true;
};

EtcdClusterOptions Small(std::size_t maxRequestBytes = 0) {
  EtcdClusterOptions options;
  options.maxRequestBytes = maxRequestBytes;
  return options;
}

EtcdClusterOptions WithAuth() {
  EtcdClusterOptions options;
  options.auth = true;
  return options;
}

void NoChange(const EtcdCluster&, EtcdOptions&) {}
void NoFault(EtcdCluster&) {}

const FailureCase kFailureCases[] = {
    {"AbsentKeyRead", Small(), NoChange, NoFault,
     [](EtcdSettings& store) {
       std::string value;
       return store.Get("missing", value);
     },
     EtcdFailure::Absent},
    {"AbsentKeyUnset", Small(), NoChange, NoFault,
     [](EtcdSettings& store) { return store.Unset("missing"); },
     EtcdFailure::Absent},
    {"StoppedMemberRead", Small(), NoChange,
     [](EtcdCluster& cluster) { ASSERT_TRUE(cluster.Pause(0)); },
     [](EtcdSettings& store) {
       std::string value;
       return store.Get("k", value);
     },
     EtcdFailure::Unreachable},
    {"KilledMemberWrite", Small(), NoChange,
     [](EtcdCluster& cluster) { ASSERT_TRUE(cluster.Kill(0)); },
     [](EtcdSettings& store) { return store.Set("k", "new"); },
     EtcdFailure::Unreachable},
    // The write reaches the member's socket, and the member is stopped: it
    // would carry it out once it runs again.
    {"WriteSentToAStoppedMember", Small(), NoChange,
     [](EtcdCluster& cluster) { ASSERT_TRUE(cluster.Pause(0)); },
     [](EtcdSettings& store) { return store.Set("k", "new"); },
     EtcdFailure::OutcomeUnknown, /*unchanged=*/false},
    {"OversizeValue", Small(4096), NoChange, NoFault,
     [](EtcdSettings& store) { return store.Set("k", std::string(8192, 'x')); },
     EtcdFailure::Refused},
    {"EmptyKeyWithoutAPrefix", Small(),
     [](const EtcdCluster&, EtcdOptions& options) {
       options.keyPrefix.clear();
     },
     NoFault, [](EtcdSettings& store) { return store.Set("", "v"); },
     EtcdFailure::Refused},
    {"PlainHttpWithTlsOptions", Small(),
     [](const EtcdCluster&, EtcdOptions& options) {
       options.caFile = "/etc/ssl/certs/ca-certificates.crt";
     },
     NoFault, [](EtcdSettings& store) { return store.Set("k", "new"); },
     EtcdFailure::Refused},
    {"WrongPassword", WithAuth(),
     [](const EtcdCluster&, EtcdOptions& options) { options.password += "x"; },
     NoFault, [](EtcdSettings& store) { return store.Set("k", "new"); },
     EtcdFailure::Unauthenticated},
};

class EtcdFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(EtcdFailureTest, EachReasonIsReportedForWhatCausedIt) {
  ZUV_REQUIRE_ETCD();
  const FailureCase& param = GetParam();
  EtcdCluster cluster(param.cluster);
  ASSERT_TRUE(cluster.Start()) << cluster.Error();
  EtcdOptions options = cluster.Options();
  options.keyPrefix = "failure/";
  options.requestTimeout = milliseconds(2000);
  ASSERT_GT(cluster.PutRaw(0, "failure/k", "old"), 0);
  param.change(cluster, options);
  EtcdSettings store(options);
  // A call that works first, on the connection the failing call may reuse.
  std::string value;
  const bool works = param.expected != EtcdFailure::Refused &&
                     param.expected != EtcdFailure::Unauthenticated;
  if (works) {
    ASSERT_TRUE(store.Get("k", value));
    EXPECT_EQ(store.LastFailure(), EtcdFailure::None);
  }
  ASSERT_NO_FATAL_FAILURE(param.fault(cluster));

  const auto start = Clock::now();
  EXPECT_FALSE(param.call(store));
  const double took = MillisecondsSince(start);
  EXPECT_EQ(Name(store.LastFailure()), Name(param.expected));
  ReportFigure(std::string("failing call, ") + param.name, took);
  EXPECT_LT(took, static_cast<double>(
                      (options.requestTimeout + milliseconds(1000)).count()));

  // Back to a cluster that runs: what the failed call left behind.
  if (!cluster.Running(0)) {
    ASSERT_TRUE(cluster.Restart(0));
  }
  ASSERT_TRUE(cluster.Continue(0));
  ASSERT_TRUE(cluster.WaitHealthy(0, milliseconds(10000)));
  std::string raw;
  ASSERT_TRUE(cluster.GetRaw(0, "failure/k", raw));
  if (param.unchanged) {
    EXPECT_EQ(raw, "old") << "a refused or unsent write took effect";
  }
  if (works) {
    EXPECT_TRUE(store.Set("k", "after"));
    EXPECT_EQ(store.LastFailure(), EtcdFailure::None);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, EtcdFailureTest, ::testing::ValuesIn(kFailureCases),
    [](const ::testing::TestParamInfo<FailureCase>& caseInfo) {
      return std::string(caseInfo.param.name);
    });

}  // namespace
}  // namespace Testing
}  // namespace Settings
}  // namespace ZUV
