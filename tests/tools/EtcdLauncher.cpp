// Runs one test script of zuv-settings against a real etcd member: starts
// the member with the tests' EtcdCluster fixture (loopback, free ports, a
// fresh data directory), runs the script with the member's address in its
// environment, and stops the member by process id when the script has
// ended, whatever its outcome.
//
//   zuv_settings_tool_etcd_launcher [--tls] [--auth] SCRIPT [ARGS...]
//
// The script sees:
//   ZUV_TEST_ETCD           the member's client URL
//   ZUV_TEST_ETCD_REFUSING  a loopback URL on which connections are refused
//   with --tls:  ZUV_TEST_ETCD_CACERT, ZUV_TEST_ETCD_CERT, ZUV_TEST_ETCD_KEY
//   with --auth: ZUV_TEST_ETCD_USER and ZUV_TEST_ETCD_PASSWORD_FILE (a file
//                holding the password made for this run, mode 0600)
// The exit status is the script's; 77 (CTest's skip) when etcd is not
// installed, unless CI=true, which makes that a failure.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "EtcdCluster.h"

namespace {

using ZUV::Settings::Testing::BindOnLoopback;
using ZUV::Settings::Testing::EtcdAvailable;
using ZUV::Settings::Testing::EtcdCluster;
using ZUV::Settings::Testing::EtcdClusterOptions;
using ZUV::Settings::Testing::kEtcdInstallHint;
using ZUV::Settings::Testing::RunningInCi;

constexpr int kSkipped = 77;

bool WriteSecretFile(const std::string& path, const std::string& text) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return false;
  }
  const bool written = ::write(fd, text.data(), text.size()) ==
                       static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && written;
}

// Runs the script and returns its exit status (1 when it could not be run
// or was ended by a signal).
int RunScript(char** script) {
  const pid_t child = ::fork();
  if (child < 0) {
    std::perror("fork");
    return 1;
  }
  if (child == 0) {
    ::execvp(script[0], script);
    std::perror(script[0]);
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  EtcdClusterOptions options;
  int first = 1;
  for (; first < argc; ++first) {
    if (std::strcmp(argv[first], "--tls") == 0) {
      options.tls = true;
    } else if (std::strcmp(argv[first], "--auth") == 0) {
      options.auth = true;
    } else {
      break;
    }
  }
  if (first >= argc) {
    std::fprintf(stderr, "usage: %s [--tls] [--auth] SCRIPT [ARGS...]\n",
                 argv[0]);
    return 2;
  }
  if (!EtcdAvailable()) {
    std::fprintf(stderr, "%s\n", kEtcdInstallHint);
    return RunningInCi() ? 1 : kSkipped;
  }
  // Bound but not listening, held for the launcher's lifetime: connections
  // to it are refused, and no other program can take it meanwhile.
  int refusingPort = 0;
  const int refusingFd = BindOnLoopback(refusingPort);
  if (refusingFd < 0) {
    std::perror("a refusing loopback port");
    return 1;
  }
  EtcdCluster cluster(options);
  if (!cluster.Start()) {
    std::fprintf(stderr, "the etcd member did not start: %s\n",
                 cluster.Error().c_str());
    return 1;
  }
  ::setenv("ZUV_TEST_ETCD", cluster.ClientUrl(0).c_str(), 1);
  const std::string refusing = std::string(options.tls ? "https" : "http") +
                               "://127.0.0.1:" + std::to_string(refusingPort);
  ::setenv("ZUV_TEST_ETCD_REFUSING", refusing.c_str(), 1);
  if (options.tls) {
    ::setenv("ZUV_TEST_ETCD_CACERT", cluster.CaFile().c_str(), 1);
    ::setenv("ZUV_TEST_ETCD_CERT", cluster.ClientCertFile().c_str(), 1);
    ::setenv("ZUV_TEST_ETCD_KEY", cluster.ClientKeyFile().c_str(), 1);
  }
  if (options.auth) {
    const std::string passwordFile = cluster.Directory() + "/root-password";
    if (!WriteSecretFile(passwordFile, cluster.RootPassword() + "\n")) {
      std::perror("the password file");
      return 1;
    }
    ::setenv("ZUV_TEST_ETCD_USER", "root", 1);
    ::setenv("ZUV_TEST_ETCD_PASSWORD_FILE", passwordFile.c_str(), 1);
  }
  const int status = RunScript(argv + first);
  ::close(refusingFd);
  return status;  // the cluster's destructor stops the member by its pid
}
