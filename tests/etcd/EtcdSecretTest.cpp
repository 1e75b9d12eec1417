// The password does not outlive the objects: a separate program signs in
// with a store and a watcher, destroys both, and searches its own memory
// for the password (see SecretScanProgram.cpp), over plain http on
// loopback and over TLS.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "EtcdCluster.h"

// Under a sanitizer the program's memory holds the sanitizer's shadow (vast,
// partly unreadable) and freed blocks are held back in quarantine: its own
// memory cannot be searched the same way.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZUV_SECRET_SCAN_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define ZUV_SECRET_SCAN_UNDER_SANITIZER 1
#endif
#endif

namespace ZUV {
namespace Settings {
namespace Testing {
namespace {

struct SecretCase {
  const char* name;
  bool tls;
};

class EtcdSecretTest : public ::testing::TestWithParam<SecretCase> {};

TEST_P(EtcdSecretTest, PasswordIsNotLeftInMemoryOnceBothObjectsAreGone) {
  ZUV_REQUIRE_ETCD();
#ifdef ZUV_SECRET_SCAN_UNDER_SANITIZER
  GTEST_SKIP() << "a sanitizer's shadow memory cannot be searched";
#endif
  EtcdClusterOptions clusterOptions;
  clusterOptions.auth = true;
  clusterOptions.tls = GetParam().tls;
  EtcdCluster cluster(clusterOptions);
  ASSERT_TRUE(cluster.Start()) << cluster.Error();
  const std::string none = "-";
  const std::string command =
      std::string("'") + ZUV_SECRET_SCAN_PROGRAM + "' '" +
      cluster.ClientUrl(0) + "' '" +
      (GetParam().tls ? cluster.CaFile() : none) + "' '" +
      (GetParam().tls ? cluster.ClientCertFile() : none) + "' '" +
      (GetParam().tls ? cluster.ClientKeyFile() : none) + "'";
  // The password goes in through a pipe; the answer comes back through a
  // file.
  const std::string output = cluster.Directory() + "/scan.out";
  FILE* pipe = popen((command + " > '" + output + "'").c_str(), "w");
  ASSERT_NE(pipe, nullptr);
  const std::string& password = cluster.RootPassword();
  ASSERT_EQ(std::fwrite(password.data(), 1, password.size(), pipe),
            password.size());
  const int status = pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  FILE* result = std::fopen(output.c_str(), "r");
  ASSERT_NE(result, nullptr);
  int ok = 0;
  unsigned long copies = 0;
  const int read = std::fscanf(result, "ok=%d copies=%lu", &ok, &copies);
  std::fclose(result);
  ASSERT_EQ(read, 2);
  EXPECT_EQ(ok, 1) << "the program could not use the cluster";
  EXPECT_EQ(copies, 0UL) << "copies of the password left in memory";
  ReportCount(std::string("password copies left, ") + GetParam().name,
              static_cast<long long>(copies));
}

INSTANTIATE_TEST_SUITE_P(
    Transports, EtcdSecretTest,
    ::testing::Values(SecretCase{"PlainLoopback", false},
                      SecretCase{"Tls", true}),
    [](const ::testing::TestParamInfo<SecretCase>& caseInfo) {
      return std::string(caseInfo.param.name);
    });

}  // namespace
}  // namespace Testing
}  // namespace Settings
}  // namespace ZUV
