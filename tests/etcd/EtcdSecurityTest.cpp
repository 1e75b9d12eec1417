// EtcdSettings against members that speak TLS with certificates made for
// the run, that require client certificates, and that have etcd's
// authentication enabled: the right credentials work, every wrong one is a
// false result, and a short-lived token is renewed; the watcher too.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "EtcdCluster.h"
#include "etcd/EtcdSettings.h"

namespace ZUV {
namespace Settings {
namespace Testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct SecurityCase {
  const char* name;
  EtcdClusterOptions cluster;
  // Turns the options that fit the cluster into the ones under test.
  std::function<void(const EtcdCluster&, EtcdOptions&)> change;
  bool works;
  // What LastFailure() tells after the first Get.
  EtcdFailure failure = EtcdFailure::None;
};

EtcdClusterOptions Tls(
    ServerCertificate certificate = ServerCertificate::Localhost) {
  EtcdClusterOptions options;
  options.tls = true;
  options.serverCertificate = certificate;
  return options;
}

EtcdClusterOptions Auth(bool tls = false) {
  EtcdClusterOptions options;
  options.tls = tls;
  options.auth = true;
  return options;
}

const SecurityCase kSecurityCases[] = {
    {"TlsWithClientCertificate", Tls(), [](const EtcdCluster&, EtcdOptions&) {},
     true},
    {"TlsLocalhostName", Tls(),
     [](const EtcdCluster& cluster, EtcdOptions& options) {
       // The certificate names localhost as well as 127.0.0.1.
       std::string url = cluster.ClientUrl(0);
       url.replace(url.find("127.0.0.1"), 9, "localhost");
       options.endpoints = {url};
     },
     true},
    {"TlsWrongCa", Tls(),
     [](const EtcdCluster& cluster, EtcdOptions& options) {
       options.caFile = cluster.OtherCaFile();
     },
     false, EtcdFailure::Refused},
    {"TlsSystemCaBundle", Tls(),
     [](const EtcdCluster&, EtcdOptions& options) { options.caFile.clear(); },
     false, EtcdFailure::Refused},
    {"TlsServerCertificateForAnotherName", Tls(ServerCertificate::OtherName),
     [](const EtcdCluster&, EtcdOptions&) {}, false, EtcdFailure::Refused},
    {"TlsNoClientCertificate", Tls(),
     [](const EtcdCluster&, EtcdOptions& options) {
       options.certFile.clear();
       options.keyFile.clear();
     },
     false, EtcdFailure::Refused},
    {"TlsPlainHttpToTlsMember", Tls(),
     [](const EtcdCluster& cluster, EtcdOptions& options) {
       std::string url = cluster.ClientUrl(0);
       url.replace(0, 5, "http");
       options.endpoints = {url};
     },
     false, EtcdFailure::Refused},
    {"AuthRightPassword", Auth(), [](const EtcdCluster&, EtcdOptions&) {},
     true},
    {"AuthWrongPassword", Auth(),
     [](const EtcdCluster&, EtcdOptions& options) { options.password += "x"; },
     false, EtcdFailure::Unauthenticated},
    {"AuthEmptyPassword", Auth(),
     [](const EtcdCluster&, EtcdOptions& options) { options.password.clear(); },
     false, EtcdFailure::Unauthenticated},
    {"AuthUnknownUser", Auth(),
     [](const EtcdCluster&, EtcdOptions& options) { options.user = "nobody"; },
     false, EtcdFailure::Unauthenticated},
    {"AuthNoCredentials", Auth(),
     [](const EtcdCluster&, EtcdOptions& options) {
       options.user.clear();
       options.password.clear();
     },
     false, EtcdFailure::Unauthenticated},
    {"AuthOverTlsWithClientCertificate", Auth(true),
     [](const EtcdCluster&, EtcdOptions&) {}, true},
    {"AuthOverTlsWrongPassword", Auth(true),
     [](const EtcdCluster&, EtcdOptions& options) {
       options.password = "wrong";
     },
     false, EtcdFailure::Unauthenticated},
};

class EtcdSecurityTest : public ::testing::TestWithParam<SecurityCase> {};

TEST_P(EtcdSecurityTest, OperationsSucceedOnlyWithTheRightCredentials) {
  ZUV_REQUIRE_ETCD();
  const SecurityCase& param = GetParam();
  EtcdCluster cluster(param.cluster);
  ASSERT_TRUE(cluster.Start()) << cluster.Error();
  ASSERT_GT(cluster.PutRaw(0, "present", "server side"), 0);
  EtcdOptions options = cluster.Options();
  param.change(cluster, options);
  EtcdSettings store(options);

  std::string value = "untouched";
  const auto start = Clock::now();
  EXPECT_EQ(store.Get("present", value), param.works);
  ReportFigure(std::string("first Get, ") + param.name,
               MillisecondsSince(start));
  EXPECT_EQ(static_cast<int>(store.LastFailure()),
            static_cast<int>(param.failure));
  EXPECT_EQ(value, param.works ? "server side" : "untouched");
  EXPECT_EQ(store.Set("written", "by the client"), param.works);
  EXPECT_EQ(store.Unset("present"), param.works);

  // Whatever the client did, the server holds only what worked.
  std::string raw;
  EXPECT_EQ(cluster.GetRaw(0, "written", raw), param.works);
  EXPECT_EQ(cluster.GetRaw(0, "present", raw), !param.works);
}

INSTANTIATE_TEST_SUITE_P(
    Credentials, EtcdSecurityTest, ::testing::ValuesIn(kSecurityCases),
    [](const ::testing::TestParamInfo<SecurityCase>& testCase) {
      return std::string(testCase.param.name);
    });

// A member whose certificate does not verify is not asked again within the
// same call: with it alone the call fails at once, not after the request
// timeout; with a good member after it the call goes on there.
TEST(EtcdCertificateTest, MemberThatDoesNotVerifyIsNotRetried) {
  ZUV_REQUIRE_ETCD();
  EtcdCluster good(Tls());
  ASSERT_TRUE(good.Start()) << good.Error();
  // Certificates of its own run: another CA, which `good`'s does not trust.
  EtcdCluster foreign(Tls());
  ASSERT_TRUE(foreign.Start()) << foreign.Error();
  EtcdOptions options = good.Options();
  options.requestTimeout = milliseconds(5000);

  options.endpoints = {foreign.ClientUrl(0)};
  {
    EtcdSettings store(options);
    std::string value = "untouched";
    const auto start = Clock::now();
    EXPECT_FALSE(store.Get("k", value));
    const double failMs = MillisecondsSince(start);
    ReportFigure(
        "Get from a member whose certificate does not verify "
        "(requestTimeout 5000 ms)",
        failMs);
    // Retrying it would take the whole 5 s.
    EXPECT_LT(failMs, 2500.0);
    EXPECT_EQ(value, "untouched");
    EXPECT_FALSE(store.Set("k", "v"));
  }

  options.endpoints = {foreign.ClientUrl(0), good.ClientUrl(0)};
  EtcdSettings store(options);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::string written = "v" + std::to_string(round);
    EXPECT_TRUE(store.Set("k", written));
    std::string value;
    EXPECT_TRUE(store.Get("k", value));
    EXPECT_EQ(value, written);
  }
}

// A member that requires a client certificate, asked without one, refuses
// the handshake; under TLS 1.3 the client learns it only when it reads the
// answer to a request it already sent. Settled by configuration: not tried
// again for the rest of the call.
TEST(EtcdCertificateTest, MemberThatRequiresAClientCertificateIsNotRetried) {
  ZUV_REQUIRE_ETCD();
  EtcdCluster cluster(Tls());
  ASSERT_TRUE(cluster.Start()) << cluster.Error();
  ASSERT_GT(cluster.PutRaw(0, "k", "server side"), 0);
  EtcdOptions options = cluster.Options();
  options.certFile.clear();
  options.keyFile.clear();
  options.requestTimeout = milliseconds(5000);
  EtcdSettings store(options);
  struct Call {
    std::function<bool()> run;
    bool write;
  };
  const Call calls[] = {{[&] {
                           std::string value;
                           return store.Get("k", value);
                         },
                         false},
                        {[&] { return store.Set("k", "client side"); }, true},
                        {[&] { return store.Unset("k"); }, true}};
  for (const Call& call : calls) {
    const auto start = Clock::now();
    EXPECT_FALSE(call.run());
    const double failMs = MillisecondsSince(start);
    // Retrying it would take the whole 5 s.
    EXPECT_LT(failMs, 2500.0);
    ReportFigure(
        "call without the client certificate a member requires "
        "(requestTimeout 5000 ms)",
        failMs);
    // Under TLS 1.3 the member refuses the certificate after the client has
    // sent its request; when its closing resets the connection before the
    // refusal is read (seen under load), a write cannot tell that from a
    // request the member took, and says so. It is never sent again, and the
    // value stays (checked below).
    const EtcdFailure failure = store.LastFailure();
    if (!(call.write && failure == EtcdFailure::OutcomeUnknown)) {
      EXPECT_EQ(static_cast<int>(failure),
                static_cast<int>(EtcdFailure::Refused));
    }
  }
  std::string raw;
  ASSERT_TRUE(cluster.GetRaw(0, "k", raw));
  EXPECT_EQ(raw, "server side");
}

// Plain http:// where secrets would travel in the clear is never asked:
// false at once, Refused, and the watcher never watches.
struct PlaintextCase {
  const char* name;
  // Turns the options of a plain member into the ones under test.
  std::function<void(const EtcdCluster&, EtcdOptions&)> change;
  bool refused;  // else it is tried, and cannot be reached
};

const PlaintextCase kPlaintextCases[] = {
    {"TlsOptionWithAPlainMember",
     [](const EtcdCluster& cluster, EtcdOptions& options) {
       options.caFile = cluster.Directory() + "/no-ca.pem";
     },
     true},
    {"ClientCertificateWithAPlainMember",
     [](const EtcdCluster& cluster, EtcdOptions& options) {
       options.certFile = cluster.Directory() + "/no-cert.pem";
     },
     true},
    // A documentation address (TEST-NET-1): nothing answers there.
    {"CredentialsOverTheNetwork",
     [](const EtcdCluster&, EtcdOptions& options) {
       options.endpoints = {"http://192.0.2.1:2379"};
       options.user = "root";
       options.password = "secret";
     },
     true},
    {"CredentialsOverTheNetworkAllowed",
     [](const EtcdCluster&, EtcdOptions& options) {
       options.endpoints = {"http://192.0.2.1:2379"};
       options.user = "root";
       options.password = "secret";
       options.allowPlaintextCredentials = true;
     },
     false},
};

class EtcdPlaintextTest : public ::testing::TestWithParam<PlaintextCase> {};

TEST_P(EtcdPlaintextTest, EndpointIsRefusedAtOnceWhereSecretsWouldTravel) {
  ZUV_REQUIRE_ETCD();
  const PlaintextCase& param = GetParam();
  EtcdCluster cluster;
  ASSERT_TRUE(cluster.Start()) << cluster.Error();
  ASSERT_GT(cluster.PutRaw(0, "k", "server side"), 0);
  EtcdOptions options = cluster.Options();
  options.connectTimeout = milliseconds(300);
  options.requestTimeout = milliseconds(600);
  param.change(cluster, options);
  {
    EtcdSettings store(options);
    const auto start = Clock::now();
    EXPECT_FALSE(store.Set("k", "client side"));
    const double failMs = MillisecondsSince(start);
    EXPECT_EQ(static_cast<int>(store.LastFailure()),
              static_cast<int>(param.refused ? EtcdFailure::Refused
                                             : EtcdFailure::Unreachable));
    if (param.refused) {
      EXPECT_LT(failMs, 300.0) << "asked before it was refused";
    } else {
      EXPECT_GE(failMs, 500.0) << "not even tried";
    }
  }
  std::string raw;
  ASSERT_TRUE(cluster.GetRaw(0, "k", raw));
  EXPECT_EQ(raw, "server side");
  if (param.refused) {
    const auto start = Clock::now();
    const EtcdWatcher watcher(options, "", [](const EtcdEvent&) {});
    EXPECT_FALSE(watcher.WaitUntilWatching(milliseconds(2000)));
    EXPECT_LT(MillisecondsSince(start), 500.0) << "not refused at once";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Endpoints, EtcdPlaintextTest, ::testing::ValuesIn(kPlaintextCases),
    [](const ::testing::TestParamInfo<PlaintextCase>& testCase) {
      return std::string(testCase.param.name);
    });

// A token that expires while the store is idle is renewed on the next call
// with the password the store was given.
TEST(EtcdTokenTest, ExpiredTokenIsRenewed) {
  ZUV_REQUIRE_ETCD();
  EtcdClusterOptions clusterOptions = Auth();
  clusterOptions.authTokenTtlSeconds = 1;
  EtcdCluster cluster(clusterOptions);
  ASSERT_TRUE(cluster.Start()) << cluster.Error();
  EtcdSettings store(cluster.Options());
  ASSERT_TRUE(store.Set("k", "1"));
  for (int round = 2; round <= 3; ++round) {
    // etcd extends a simple token on every use: only idle time lets it
    // expire.
    std::this_thread::sleep_for(milliseconds(2500));
    const auto start = Clock::now();
    std::string value;
    EXPECT_TRUE(store.Get("k", value));
    EXPECT_EQ(value, std::to_string(round - 1));
    ReportFigure("Get after the token expired", MillisecondsSince(start));
    EXPECT_TRUE(store.Set("k", std::to_string(round)));
  }
}

// --- The watcher behind TLS and authentication ----------------------------

// Simple tokens live in the member's memory: after a restart the old one is
// unknown, so the watcher must log in again to resume.
TEST(EtcdSecureWatchTest,
     WatchesOverTlsWithAuthenticationAndLogsInAgainAfterARestart) {
  ZUV_REQUIRE_ETCD();
  EtcdCluster cluster(Auth(true));
  ASSERT_TRUE(cluster.Start()) << cluster.Error();
  EventLog log;
  EtcdWatcher watcher(cluster.Options(), "w.",
                      [&](const EtcdEvent& event) { log.Add(event); });
  ASSERT_TRUE(watcher.WaitUntilWatching(milliseconds(5000)));
  const std::int64_t first = cluster.PutRaw(0, "w.first", "1");
  ASSERT_GT(first, 0);
  ASSERT_TRUE(log.WaitForCount(1, milliseconds(5000)));

  ASSERT_TRUE(cluster.Kill(0));
  ASSERT_TRUE(cluster.Restart(0));
  ASSERT_TRUE(cluster.WaitHealthy(0, milliseconds(10000)))
      << cluster.LogTail(0);
  const auto start = Clock::now();
  const std::int64_t second = cluster.PutRaw(0, "w.second", "2");
  ASSERT_GT(second, 0);
  ASSERT_TRUE(log.WaitForCount(2, milliseconds(10000)));
  ReportFigure("secure watcher: restart to delivery of the next change",
               MillisecondsSince(start));

  const std::vector<EtcdEvent> events = log.Events();
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[0].key, "w.first");
  EXPECT_EQ(events[0].revision, first);
  EXPECT_EQ(events[1].key, "w.second");
  EXPECT_EQ(events[1].value, "2");
  EXPECT_EQ(events[1].revision, second);
}

struct RefusedWatchCase {
  const char* name;
  EtcdClusterOptions cluster;
  std::function<void(const EtcdCluster&, EtcdOptions&)> change;
};

const RefusedWatchCase kRefusedWatchCases[] = {
    {"WrongCa", Tls(),
     [](const EtcdCluster& cluster, EtcdOptions& options) {
       options.caFile = cluster.OtherCaFile();
     }},
    {"ServerCertificateForAnotherName", Tls(ServerCertificate::OtherName),
     [](const EtcdCluster&, EtcdOptions&) {}},
    {"WrongPassword", Auth(),
     [](const EtcdCluster&, EtcdOptions& options) { options.password += "x"; }},
    {"NoCredentials", Auth(),
     [](const EtcdCluster&, EtcdOptions& options) {
       options.user.clear();
       options.password.clear();
     }},
};

class EtcdRefusedWatchTest : public ::testing::TestWithParam<RefusedWatchCase> {
};

TEST_P(EtcdRefusedWatchTest, NeverWatchesNorDeliversAndStopsPromptly) {
  ZUV_REQUIRE_ETCD();
  EtcdCluster cluster(GetParam().cluster);
  ASSERT_TRUE(cluster.Start()) << cluster.Error();
  EtcdOptions options = cluster.Options();
  GetParam().change(cluster, options);
  EventLog log;
  auto watcher = std::make_unique<EtcdWatcher>(
      options, "", [&](const EtcdEvent& event) { log.Add(event); });
  EXPECT_FALSE(watcher->WaitUntilWatching(milliseconds(1500)));
  ASSERT_GT(cluster.PutRaw(0, "seen.by.nobody", "x"), 0);
  EXPECT_FALSE(log.WaitForCount(1, milliseconds(500)));
  const auto start = Clock::now();
  watcher.reset();
  ReportFigure(
      std::string("refused watcher (") + GetParam().name + "): destruction",
      MillisecondsSince(start));
  EXPECT_TRUE(log.Events().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Credentials, EtcdRefusedWatchTest, ::testing::ValuesIn(kRefusedWatchCases),
    [](const ::testing::TestParamInfo<RefusedWatchCase>& testCase) {
      return std::string(testCase.param.name);
    });

}  // namespace
}  // namespace Testing
}  // namespace Settings
}  // namespace ZUV
