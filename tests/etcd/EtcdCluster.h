// Real etcd members for the tests: one member or a three-member cluster on
// free loopback ports, each with a fresh data directory under a temporary
// directory that is removed at the end. Members are started from
// /usr/bin/etcd, waited for until healthy, and stopped by process id: the
// destructor ends every member this object started (and only those), also
// when a test fails. As a last guard a member is killed by the kernel when
// the thread that started it ends, so a crashed test leaves nothing behind.
//
// A member can be killed (SIGKILL), stopped (SIGSTOP, so that connections to
// it hang rather than being refused), continued and restarted on its own
// data directory and ports.
//
// TLS: certificates are generated with the openssl command in the temporary
// directory: a CA, a server certificate for 127.0.0.1 and localhost, one for
// another name only, a client certificate, and an unrelated second CA.
// etcd's authentication: a root user with a password generated for this run
// (never printed).
#ifndef ZUV_SETTINGS_TESTS_ETCD_ETCDCLUSTER_H
#define ZUV_SETTINGS_TESTS_ETCD_ETCDCLUSTER_H

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "etcd/EtcdSettings.h"

namespace ZUV {
namespace Settings {
namespace Testing {

// What to install when etcd is missing.
inline constexpr const char kEtcdInstallHint[] =
    "etcd is not installed: apt-get install etcd-server etcd-client openssl";

// True when /usr/bin/etcd (and the openssl command) can be run.
bool EtcdAvailable();

// True when the environment variable CI is "true": then a missing etcd is
// a failure, not a reason to skip.
bool RunningInCi();

// Skips the current test when etcd is missing, or fails it under CI. Use at
// the start of a test body or of a fixture's SetUp.
#define ZUV_REQUIRE_ETCD()                                        \
  do {                                                            \
    if (!::ZUV::Settings::Testing::EtcdAvailable()) {             \
      if (::ZUV::Settings::Testing::RunningInCi()) {              \
        FAIL() << ::ZUV::Settings::Testing::kEtcdInstallHint;     \
      }                                                           \
      GTEST_SKIP() << ::ZUV::Settings::Testing::kEtcdInstallHint; \
    }                                                             \
  } while (false)

// Prints a measured figure as "[  FIGURE  ] name: 12.3 ms", and records it
// as a property of the current test, for the notes on a run.
void ReportFigure(const std::string& name, double milliseconds);
// The same for a count: "[  FIGURE  ] name: 12".
void ReportCount(const std::string& name, long long count);
double MillisecondsSince(std::chrono::steady_clock::time_point start);

// Base64 with the standard alphabet and padding, as etcd's gateway reads
// keys and values.
std::string Base64Encode(const std::string& data);

// A TCP socket listening on a free loopback port, its port in `port`; -1
// (and `port` untouched) when one cannot be made. The caller closes it.
int ListenOnLoopback(int& port);
// A TCP socket bound to a free loopback port but not listening, its port in
// `port`: connections to it are refused, and no other program can take the
// port while it is open. -1 (and `port` untouched) when one cannot be made.
// The caller closes it.
int BindOnLoopback(int& port);

// A stand-in member on a free loopback port for the tests that script what
// a member says: it accepts connections one after the other on a thread of
// its own and hands each to `serve` with its number (from 0), then closes
// it. Destruction stops accepting and waits for the thread.
class LoopbackServer {
 public:
  using Serve = std::function<void(int client, std::size_t number)>;

  explicit LoopbackServer(Serve serve);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // "http://127.0.0.1:PORT".
  std::string Url() const;
  // False when no port could be had.
  bool Ready() const { return fd_ >= 0; }

 private:
  Serve serve_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Collects what a watcher delivers, safe to read from the test's thread.
class EventLog {
 public:
  void Add(const EtcdEvent& event) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(event);
    }
    arrived_.notify_all();
  }
  // A callback for an EtcdWatcher that adds to this log, which must
  // outlive the watcher.
  EtcdWatcher::Callback Callback() {
    return [this](const EtcdEvent& event) { Add(event); };
  }
  // Waits until `count` events have arrived; false on timeout.
  bool WaitForCount(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, timeout,
                             [&] { return events_.size() >= count; });
  }
  // Waits until `count` events have arrived (or the timeout passed) and
  // returns all that did.
  std::vector<EtcdEvent> WaitFor(
      std::size_t count,
      std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    std::unique_lock<std::mutex> lock(mutex_);
    arrived_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
    return events_;
  }
  std::vector<EtcdEvent> Events() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<EtcdEvent> events_;
};

// Which server certificate the members present when TLS is on.
enum class ServerCertificate {
  Localhost,  // subjectAltName IP:127.0.0.1, DNS:localhost
  OtherName   // subjectAltName DNS:other.example only
};

struct HttpRequest;

struct EtcdClusterOptions {
  // 1 for the contract tests, 3 for the fault tests.
  std::size_t members = 1;
  // https client URLs with certificates made for this run.
  bool tls = false;
  // With tls: members require a client certificate signed by the CA.
  bool clientCertAuth = true;
  ServerCertificate serverCertificate = ServerCertificate::Localhost;
  // etcd's authentication with a root user and a password made for this
  // run.
  bool auth = false;
  // Lifetime of etcd's simple tokens, in seconds (0: etcd's default).
  int authTokenTtlSeconds = 0;
  // The server's request size limit (0: etcd's default of about 1.5 MiB).
  std::size_t maxRequestBytes = 0;
  // Raft timing, kept small so that elections in the fault tests are fast.
  int heartbeatIntervalMs = 50;
  int electionTimeoutMs = 500;
  // Bound on waiting for the members to become healthy.
  std::chrono::milliseconds startTimeout{20000};
};

// Options for a three-member cluster, as the fault tests use.
inline EtcdClusterOptions ThreeMembers() {
  EtcdClusterOptions options;
  options.members = 3;
  return options;
}

class EtcdCluster {
 public:
  // Only describes the cluster; Start() starts it.
  explicit EtcdCluster(const EtcdClusterOptions& options = {});
  // Ends every member still running (SIGTERM, then SIGKILL when it does not
  // exit in time) and removes the temporary directory.
  ~EtcdCluster();
  EtcdCluster(const EtcdCluster&) = delete;
  EtcdCluster& operator=(const EtcdCluster&) = delete;

  // Generates what is needed, starts every member and waits until each
  // reports itself healthy (and, with auth, enables authentication). Tries
  // again on new ports when a port was taken meanwhile. On false, Error()
  // says why, with the tail of the member's log.
  bool Start();
  const std::string& Error() const { return error_; }

  std::size_t Size() const { return members_.size(); }
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  std::string ClientUrl(std::size_t member) const;
  std::vector<std::string> ClientUrls() const;

  // Options that reach this cluster through every member (with the
  // certificates and the root credentials when TLS or auth is on).
  EtcdOptions Options() const;
  // The same with only one member as endpoint.
  EtcdOptions MemberOptions(std::size_t member) const;
  // Options() with the endpoints turned so that `first` comes first (the
  // others after it in their order, wrapping round): a client tries that
  // member before any other.
  EtcdOptions OptionsWithFirst(std::size_t first) const;
  // The lowest-numbered member other than `member`; `member` itself in a
  // cluster of one.
  std::size_t OtherMember(std::size_t member) const;

  // Signals one member. Kill and Terminate also wait for it to exit.
  bool Kill(std::size_t member);
  bool Terminate(std::size_t member);
  // SIGSTOP, and waits until the member has stopped; false if it died
  // instead (it is then reaped and no longer Running).
  bool Pause(std::size_t member);
  // SIGCONT, and waits until a paused member runs again.
  bool Continue(std::size_t member);
  // Starts a member that was killed or terminated again, on the same data
  // directory and ports; does not wait for it (see WaitHealthy).
  bool Restart(std::size_t member);
  bool Running(std::size_t member) const;
  pid_t Pid(std::size_t member) const;

  // Waits until the member answers that it is healthy (it has a leader).
  bool WaitHealthy(std::size_t member, std::chrono::milliseconds timeout);
  bool WaitAllHealthy(std::chrono::milliseconds timeout);

  // The index of the member that is leader, as the running members see it.
  std::optional<std::size_t> Leader() const;
  // Waits until some running member reports a leader among the members.
  std::optional<std::size_t> WaitForLeader(std::chrono::milliseconds timeout);

  // A POST of a JSON body to one member's gateway (with the certificates
  // and, when auth is on, a root token). True on HTTP 200.
  bool Post(std::size_t member, const std::string& path,
            const std::string& jsonBody, std::string& response) const;
  // Direct writes and reads by raw key (no prefix), for checking what
  // EtcdSettings sent. PutRaw returns the revision of the write (0 on
  // failure); GetRaw is true when the key exists.
  std::int64_t PutRaw(std::size_t member, const std::string& key,
                      const std::string& value) const;
  bool GetRaw(std::size_t member, const std::string& key,
              std::string& value) const;
  // The sum of the values of a member's metrics (GET /metrics) on the
  // lines that begin with `linePrefix`, such as
  // R"(grpc_server_started_total{grpc_method="Range")"; false when the
  // member does not answer or no line matches.
  bool Metric(std::size_t member, const std::string& linePrefix,
              double& value) const;
  // The cluster's current revision (0 on failure), and a compaction up to
  // `revision`.
  std::int64_t Revision(std::size_t member) const;
  bool Compact(std::size_t member, std::int64_t revision) const;

  // Files made when TLS is on.
  std::string CaFile() const;
  std::string OtherCaFile() const;  // a CA that signed none of them
  std::string ClientCertFile() const;
  std::string ClientKeyFile() const;
  // The root user's password made for this run (auth only).
  const std::string& RootPassword() const { return rootPassword_; }

  // The temporary directory holding data, logs and certificates.
  const std::string& Directory() const { return tempDir_; }

  // The last lines of a member's log.
  std::string LogTail(std::size_t member, std::size_t lines = 30) const;

 private:
  struct Member {
    std::string name;
    std::string dataDir;
    std::string logFile;
    int clientPort = 0;
    int peerPort = 0;
    pid_t pid = -1;
  };

  bool StartOnce();
  bool MakeCertificates();
  bool EnableAuth();
  bool Spawn(std::size_t member);
  bool Signal(std::size_t member, int signal) const;
  bool WaitExit(std::size_t member, std::chrono::milliseconds timeout);
  // Waits (waitpid with these options) until `reached` holds for the
  // member's status; false, with the member reaped, if it died instead.
  bool WaitStateChange(std::size_t member, int options,
                       bool (*reached)(int status));
  void StopAll();
  bool Healthy(std::size_t member) const;
  // The CA, client certificate and host check a request needs when the
  // members speak TLS.
  void SetTls(HttpRequest& request) const;
  std::string PeerUrl(std::size_t member) const;

  EtcdClusterOptions options_;
  std::string tempDir_;
  std::string token_;
  std::string rootPassword_;
  std::string error_;
  std::vector<Member> members_;
  int attempt_ = 0;
  bool authEnabled_ = false;
  std::set<std::size_t> paused_;
};

// The base of a test suite whose tests share one member, started once for
// the suite and stopped after its last test. Each suite names itself as
// `Suite`, so that each has a member of its own:
//   class StoreTest : public SharedMemberTest<StoreTest> {};
template <class Suite>
class SharedMemberTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!EtcdAvailable()) {
      return;
    }
    cluster_ = std::make_unique<EtcdCluster>();
    if (!cluster_->Start()) {
      startError_ = cluster_->Error();
      cluster_.reset();
    }
  }
  static void TearDownTestSuite() { cluster_.reset(); }

  void SetUp() override {
    ZUV_REQUIRE_ETCD();
    ASSERT_TRUE(cluster_) << startError_;
  }

  // Options that reach the member, with `keyPrefix` in front of every key.
  static EtcdOptions Options(const std::string& keyPrefix) {
    EtcdOptions options = cluster_->Options();
    options.keyPrefix = keyPrefix;
    return options;
  }

  static inline std::unique_ptr<EtcdCluster> cluster_;
  static inline std::string startError_;
};

}  // namespace Testing
}  // namespace Settings
}  // namespace ZUV

#endif  // ZUV_SETTINGS_TESTS_ETCD_ETCDCLUSTER_H
