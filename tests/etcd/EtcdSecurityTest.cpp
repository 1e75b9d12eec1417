// EtcdSettings against members that speak TLS with certificates made for
// the run, that require client certificates, and that have etcd's
// authentication enabled: the right credentials work, every wrong one is a
// false result, and a short-lived token is renewed.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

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
     false},
    {"TlsSystemCaBundle", Tls(),
     [](const EtcdCluster&, EtcdOptions& options) { options.caFile.clear(); },
     false},
    {"TlsServerCertificateForAnotherName", Tls(ServerCertificate::OtherName),
     [](const EtcdCluster&, EtcdOptions&) {}, false},
    {"TlsNoClientCertificate", Tls(),
     [](const EtcdCluster&, EtcdOptions& options) {
       options.certFile.clear();
       options.keyFile.clear();
     },
     false},
    {"TlsPlainHttpToTlsMember", Tls(),
     [](const EtcdCluster& cluster, EtcdOptions& options) {
       std::string url = cluster.ClientUrl(0);
       url.replace(0, 5, "http");
       options.endpoints = {url};
     },
     false},
    {"AuthRightPassword", Auth(), [](const EtcdCluster&, EtcdOptions&) {},
     true},
    {"AuthWrongPassword", Auth(),
     [](const EtcdCluster&, EtcdOptions& options) { options.password += "x"; },
     false},
    {"AuthEmptyPassword", Auth(),
     [](const EtcdCluster&, EtcdOptions& options) { options.password.clear(); },
     false},
    {"AuthUnknownUser", Auth(),
     [](const EtcdCluster&, EtcdOptions& options) { options.user = "nobody"; },
     false},
    {"AuthNoCredentials", Auth(),
     [](const EtcdCluster&, EtcdOptions& options) {
       options.user.clear();
       options.password.clear();
     },
     false},
    {"AuthOverTlsWithClientCertificate", Auth(true),
     [](const EtcdCluster&, EtcdOptions&) {}, true},
    {"AuthOverTlsWrongPassword", Auth(true),
     [](const EtcdCluster&, EtcdOptions& options) {
       options.password = "wrong";
     },
     false},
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

}  // namespace
}  // namespace Testing
}  // namespace Settings
}  // namespace ZUV
