// Network faults for the etcd tests without a dead process: packets to one
// member's client port dropped on loopback (not refused), so that a client
// waits as it would for a member cut off by the network. Needs root and the
// nft command; the rules live in a table of the test's own, removed by name.
#ifndef ZUV_SETTINGS_TESTS_ETCD_NETWORKFAULT_H
#define ZUV_SETTINGS_TESTS_ETCD_NETWORKFAULT_H

#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace ZUV {
namespace Settings {
namespace Testing {

// The client port of a member URL such as "http://127.0.0.1:2379".
inline int PortOf(const std::string& url) {
  return std::atoi(url.substr(url.rfind(':') + 1).c_str());
}

// An nftables table of the test's own that drops loopback packets to one
// TCP port; removed by name when it goes.
class DroppedPort {
 public:
  explicit DroppedPort(int port)
      : table_("zuv_etcd_test_" + std::to_string(::getpid()) + "_" +
               std::to_string(port)) {
    ok_ =
        Nft("add table inet " + table_) &&
        Nft("add chain inet " + table_ +
            " out '{ type filter hook output priority 0; policy accept; }'") &&
        Nft("add rule inet " + table_ + " out oifname lo tcp dport " +
            std::to_string(port) + " drop");
  }
  ~DroppedPort() { Nft("delete table inet " + table_); }
  DroppedPort(const DroppedPort&) = delete;
  DroppedPort& operator=(const DroppedPort&) = delete;
  bool Ok() const { return ok_; }

  // Whether this process may change the rule set: root, and nft present.
  static bool Available() {
    return ::geteuid() == 0 &&
           std::system("nft --version >/dev/null 2>&1") == 0;
  }

 private:
  static bool Nft(const std::string& arguments) {
    return std::system(("nft " + arguments + " >/dev/null 2>&1").c_str()) == 0;
  }
  std::string table_;
  bool ok_ = false;
};

}  // namespace Testing
}  // namespace Settings
}  // namespace ZUV

// Skips the current test, saying what it needs, when this process cannot
// drop packets (see DroppedPort::Available). Use at the start of a test.
#define ZUV_REQUIRE_DROPPED_PORTS()                                      \
  do {                                                                   \
    if (!::ZUV::Settings::Testing::DroppedPort::Available()) {           \
      GTEST_SKIP() << "needs root and the nft command (apt-get install " \
                      "nftables) to drop packets on loopback";           \
    }                                                                    \
  } while (false)

#endif  // ZUV_SETTINGS_TESTS_ETCD_NETWORKFAULT_H
