// EtcdSettings against one real member: what goes on the wire under the key
// prefix, the empty key, serializable reads, and the choice of endpoints
// (a refused one, a hanging one, none, a malformed one), each bounded by
// the request timeout.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "EtcdCluster.h"
#include "etcd/EtcdSettings.h"

namespace ZUV {
namespace Settings {
namespace Testing {
namespace {

using std::chrono::milliseconds;

// A loopback port that accepts connections into its backlog and never
// answers: a request sent there hangs until the client gives up.
class SilentListener {
 public:
  SilentListener() { fd_ = ListenOnLoopback(port_); }
  ~SilentListener() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  std::string Url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
  }
  bool Ready() const { return port_ != 0; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port that nothing listens on: connections are refused.
std::string RefusedUrl() {
  int port = 1;
  const int fd = ListenOnLoopback(port);
  if (fd >= 0) {
    ::close(fd);  // the port is free again, and nothing listens on it
  }
  return "http://127.0.0.1:" + std::to_string(port);
}

class EtcdSettingsTest : public SharedMemberTest<EtcdSettingsTest> {};

TEST_F(EtcdSettingsTest, KeyPrefixGoesInFrontOfEveryKeyOnTheWire) {
  EtcdSettings billing(Options("/apps/billing/"));
  EtcdSettings shipping(Options("/apps/shipping/"));
  const std::string key("rate\0\xff", 6);
  ASSERT_TRUE(billing.Set(key, "7"));

  std::string raw;
  ASSERT_TRUE(cluster_->GetRaw(0, "/apps/billing/" + key, raw));
  EXPECT_EQ(raw, "7");
  EXPECT_FALSE(cluster_->GetRaw(0, key, raw));

  // Another application's namespace does not see it.
  std::string value = "untouched";
  EXPECT_FALSE(shipping.Get(key, value));
  EXPECT_EQ(value, "untouched");
  EXPECT_FALSE(shipping.Unset(key));

  // What others write under the prefix is read, and removed, as the
  // caller's key.
  ASSERT_GT(cluster_->PutRaw(0, "/apps/shipping/zone", "eu"), 0);
  ASSERT_TRUE(shipping.Get("zone", value));
  EXPECT_EQ(value, "eu");
  EXPECT_TRUE(shipping.Unset("zone"));
  EXPECT_FALSE(cluster_->GetRaw(0, "/apps/shipping/zone", raw));
}

TEST_F(EtcdSettingsTest, TwoObjectsShareTheStore) {
  EtcdSettings writer(Options("shared/"));
  EtcdSettings reader(Options("shared/"));
  ASSERT_TRUE(writer.Set("mode", "fast"));
  std::string value;
  ASSERT_TRUE(reader.Get("mode", value));
  EXPECT_EQ(value, "fast");
  ASSERT_TRUE(reader.Unset("mode"));
  EXPECT_FALSE(writer.Get("mode", value));
  EXPECT_FALSE(writer.Unset("mode"));
}

TEST_F(EtcdSettingsTest, EmptyKeyIsRefusedOnlyWithoutAKeyPrefix) {
  EtcdSettings bare(Options(""));
  std::string value = "untouched";
  EXPECT_FALSE(bare.Set("", "x"));
  EXPECT_FALSE(bare.Get("", value));
  EXPECT_FALSE(bare.Unset(""));
  EXPECT_EQ(value, "untouched");
  // The object stays usable after the refusal.
  ASSERT_TRUE(bare.Set("after", "ok"));
  ASSERT_TRUE(bare.Get("after", value));
  EXPECT_EQ(value, "ok");

  // Under a prefix the empty key is the prefix itself.
  EtcdSettings prefixed(Options("/only-prefix"));
  ASSERT_TRUE(prefixed.Set("", "x"));
  std::string raw;
  ASSERT_TRUE(cluster_->GetRaw(0, "/only-prefix", raw));
  EXPECT_EQ(raw, "x");
}

TEST_F(EtcdSettingsTest, SerializableReadsSeeWhatWasWritten) {
  EtcdOptions options = Options("serializable/");
  options.serializableReads = true;
  EtcdSettings settings(options);
  ASSERT_TRUE(settings.Set("k", std::string("v\0w", 3)));
  std::string value;
  ASSERT_TRUE(settings.Get("k", value));
  EXPECT_EQ(value, std::string("v\0w", 3));
  EXPECT_TRUE(settings.Unset("k"));
  value = "untouched";
  EXPECT_FALSE(settings.Get("k", value));
  EXPECT_EQ(value, "untouched");
}

TEST_F(EtcdSettingsTest, TrailingSlashOfAnEndpointIsIgnored) {
  EtcdOptions options = Options("slash/");
  options.endpoints = {cluster_->ClientUrl(0) + "/"};
  EtcdSettings settings(options);
  ASSERT_TRUE(settings.Set("k", "v"));
  std::string value;
  ASSERT_TRUE(settings.Get("k", value));
  EXPECT_EQ(value, "v");
}

// Every operation through a list of endpoints, with its result and how long
// it took.
struct EndpointCase {
  const char* name;
  // "refused", "silent", "live", "malformed", one entry per endpoint.
  std::vector<std::string> endpoints;
  bool succeeds;
  // A silent endpoint comes before the live one: the first write, sent to
  // it and never answered, is false with its outcome unknown (it is not
  // sent again), and the next call starts with the next member.
  bool firstWriteUnknown = false;
};

class EtcdEndpointTest : public EtcdSettingsTest,
                         public ::testing::WithParamInterface<EndpointCase> {};

TEST_P(EtcdEndpointTest, OperationsEndWithinTheRequestTimeout) {
  const EndpointCase& param = GetParam();
  SilentListener silent;
  ASSERT_TRUE(silent.Ready());
  EtcdOptions options = Options("endpoints/");
  options.endpoints.clear();
  for (const std::string& kind : param.endpoints) {
    if (kind == "refused") {
      options.endpoints.push_back(RefusedUrl());
    } else if (kind == "silent") {
      options.endpoints.push_back(silent.Url());
    } else if (kind == "live") {
      options.endpoints.push_back(cluster_->ClientUrl(0));
    } else {
      options.endpoints.push_back("not a url");
    }
  }
  options.connectTimeout = milliseconds(300);
  // Long enough that a put through a live member, after a silent one has
  // used up its half, still fits on a loaded machine under sanitizers.
  options.requestTimeout = milliseconds(2000);
  // Within the bound, with room for a slow machine: a call that ignored
  // the bound would take the 30 s of the silent listener or more.
  const milliseconds limit = options.requestTimeout + milliseconds(1000);
  EtcdSettings settings(options);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto start = std::chrono::steady_clock::now();
    if (round == 0 && param.firstWriteUnknown) {
      EXPECT_FALSE(settings.Set("k", "v"));
      EXPECT_EQ(settings.LastFailure(), EtcdFailure::OutcomeUnknown);
      EXPECT_LT(MillisecondsSince(start), static_cast<double>(limit.count()));
      start = std::chrono::steady_clock::now();
    }
    EXPECT_EQ(settings.Set("k", "v"), param.succeeds);
    EXPECT_LT(MillisecondsSince(start), static_cast<double>(limit.count()));

    start = std::chrono::steady_clock::now();
    std::string value = "untouched";
    EXPECT_EQ(settings.Get("k", value), param.succeeds);
    EXPECT_EQ(value, param.succeeds ? "v" : "untouched");
    EXPECT_LT(MillisecondsSince(start), static_cast<double>(limit.count()));

    start = std::chrono::steady_clock::now();
    EXPECT_EQ(settings.Unset("k"), param.succeeds);
    EXPECT_LT(MillisecondsSince(start), static_cast<double>(limit.count()));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Endpoints, EtcdEndpointTest,
    ::testing::Values(
        EndpointCase{"NoEndpoint", {}, false},
        EndpointCase{"Malformed", {"malformed"}, false},
        EndpointCase{"Refused", {"refused"}, false},
        EndpointCase{"Silent", {"silent"}, false},
        EndpointCase{"RefusedThenLive", {"refused", "live"}, true},
        EndpointCase{"SilentThenLive", {"silent", "live"}, true, true},
        EndpointCase{"MalformedSilentRefusedLive",
                     {"malformed", "silent", "refused", "live"},
                     true,
                     true}),
    [](const ::testing::TestParamInfo<EndpointCase>& caseInfo) {
      return std::string(caseInfo.param.name);
    });

// A write that timed out after it was sent: its connection is reset, not
// closed, so that what the kernel still holds of the request is dropped
// rather than delivered late. The member's side sees the request, then a
// reset instead of an orderly end.
TEST(EtcdAbortTest, ConnectionOfAWriteThatTimedOutIsReset) {
  int port = 0;
  const int listener = ListenOnLoopback(port);
  ASSERT_GE(listener, 0);
  EtcdOptions options;
  options.endpoints = {"http://127.0.0.1:" + std::to_string(port)};
  options.requestTimeout = milliseconds(400);
  {
    EtcdSettings store(options);
    EXPECT_FALSE(store.Set("k", "v"));
    EXPECT_EQ(static_cast<int>(store.LastFailure()),
              static_cast<int>(EtcdFailure::OutcomeUnknown));
  }
  const int connection = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(connection, 0);
  std::string received;
  int error = 0;
  for (;;) {
    pollfd readable{connection, POLLIN, 0};
    ASSERT_EQ(::poll(&readable, 1, 5000), 1);
    char buffer[1024];
    const ssize_t size = ::recv(connection, buffer, sizeof buffer, 0);
    if (size <= 0) {
      error = size < 0 ? errno : 0;
      break;
    }
    received.append(buffer, static_cast<std::size_t>(size));
  }
  ::close(connection);
  ::close(listener);
  EXPECT_EQ(received.rfind("POST /v3/kv/put", 0), 0U) << received;
  EXPECT_EQ(error, ECONNRESET) << "closed in order instead of reset";
}

// The proxy variables of the environment, which libcurl reads for every
// new connection: all_proxy sends the requests to the proxy, no_proxy
// exempts the member. The proxy here is a listener that takes the first
// request and never answers.
struct ProxyCase {
  const char* name;
  const char* variable;
  std::optional<std::string> noProxy;
  bool throughProxy;
};

class EtcdEnvironmentProxyTest
    : public EtcdSettingsTest,
      public ::testing::WithParamInterface<ProxyCase> {};

// Sets environment variables for its lifetime and removes them after.
class ScopedEnvironment {
 public:
  void Set(const char* name, const std::string& value) {
    ::setenv(name, value.c_str(), 1);
    names_.push_back(name);
  }
  ~ScopedEnvironment() {
    for (const char* name : names_) ::unsetenv(name);
  }

 private:
  std::vector<const char*> names_;
};

TEST_P(EtcdEnvironmentProxyTest, ProxyVariablesAreHonoured) {
  const ProxyCase& param = GetParam();
  // Before the variables are set: the fixture's requests go through
  // libcurl too.
  ASSERT_GT(cluster_->PutRaw(0, "proxied/k", "direct"), 0);
  int port = 0;
  const int proxy = ListenOnLoopback(port);
  ASSERT_GE(proxy, 0);
  ScopedEnvironment environment;
  environment.Set(param.variable, "http://127.0.0.1:" + std::to_string(port));
  if (param.noProxy) environment.Set("no_proxy", *param.noProxy);
  EtcdOptions options = Options("proxied/");
  options.requestTimeout = milliseconds(600);
  EtcdSettings store(options);
  std::string value;
  EXPECT_EQ(store.Get("k", value), !param.throughProxy);

  // What reached the proxy: the request line names the member's URL.
  std::string request;
  pollfd waiting{proxy, POLLIN, 0};
  if (::poll(&waiting, 1, 0) == 1) {
    const int connection = ::accept(proxy, nullptr, nullptr);
    ASSERT_GE(connection, 0);
    char buffer[512];
    pollfd readable{connection, POLLIN, 0};
    if (::poll(&readable, 1, 2000) == 1) {
      const ssize_t size = ::recv(connection, buffer, sizeof buffer, 0);
      if (size > 0) request.assign(buffer, static_cast<std::size_t>(size));
    }
    ::close(connection);
  }
  ::close(proxy);
  if (param.throughProxy) {
    EXPECT_EQ(
        request.rfind("POST " + cluster_->ClientUrl(0) + "/v3/kv/range", 0), 0U)
        << request;
  } else {
    EXPECT_TRUE(request.empty()) << request;
  }
}

// With a user set, a plain loopback member is reached directly: a proxy
// from the environment would carry the password in the clear off the
// machine. Nothing reaches the proxy, whatever the member answers.
TEST_F(EtcdSettingsTest, CredentialsOverPlainTextNeverGoThroughAProxy) {
  int port = 0;
  const int proxy = ListenOnLoopback(port);
  ASSERT_GE(proxy, 0);
  {
    ScopedEnvironment environment;
    for (const char* variable : {"http_proxy", "all_proxy", "ALL_PROXY"}) {
      environment.Set(variable, "http://127.0.0.1:" + std::to_string(port));
    }
    EtcdOptions options = Options("direct/");
    options.user = "root";
    options.password = "not-for-a-proxy";
    options.requestTimeout = milliseconds(600);
    EtcdSettings store(options);
    std::string value;
    store.Get("k", value);
    store.Set("k", "v");
  }
  pollfd waiting{proxy, POLLIN, 0};
  EXPECT_EQ(::poll(&waiting, 1, 0), 0) << "a request went to the proxy";
  ::close(proxy);
}

INSTANTIATE_TEST_SUITE_P(
    Variables, EtcdEnvironmentProxyTest,
    ::testing::Values(ProxyCase{"AllProxy", "all_proxy", std::nullopt, true},
                      ProxyCase{"AllProxyUpperCase", "ALL_PROXY", std::nullopt,
                                true},
                      ProxyCase{"AllProxyWithTheMemberExempt", "all_proxy",
                                std::string("127.0.0.1"), false},
                      // Read from the environment in lower case only, so that a
                      // web server's HTTP_PROXY header cannot set it.
                      ProxyCase{"HttpProxyUpperCaseIsIgnored", "HTTP_PROXY",
                                std::nullopt, false}),
    [](const ::testing::TestParamInfo<ProxyCase>& caseInfo) {
      return std::string(caseInfo.param.name);
    });

}  // namespace
}  // namespace Testing
}  // namespace Settings
}  // namespace ZUV
