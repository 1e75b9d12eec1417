// How EtcdSettings and EtcdWatcher reach an etcd cluster.
#ifndef ZUV_SETTINGS_ETCD_ETCDOPTIONS_H
#define ZUV_SETTINGS_ETCD_ETCDOPTIONS_H

#include <chrono>
#include <string>
#include <vector>

namespace ZUV {
namespace Settings {

// How to reach the cluster. A plain struct: fill in what you need.
struct EtcdOptions {
  // Member URLs, tried in order, such as "http://127.0.0.1:2379" or
  // "https://etcd1.example.org:2379".
  std::vector<std::string> endpoints;
  // Put in front of every key on the wire: a namespace of this application
  // inside a shared cluster (for example "/apps/billing/").
  std::string keyPrefix;
  // Bound on establishing one connection to one member.
  std::chrono::milliseconds connectTimeout{1000};
  // Bound on a whole operation, every endpoint tried included.
  std::chrono::milliseconds requestTimeout{2000};
  // TLS: the CA bundle that server certificates must chain to (empty: the
  // system's default bundle), and the client certificate and its key (PEM)
  // for members that require client-certificate authentication. Server
  // certificates and host names are always verified.
  std::string caFile;
  std::string certFile;
  std::string keyFile;
  // etcd's own authentication: when `user` is not empty, a token is obtained
  // with these credentials and renewed when it expires (once per call, when
  // a member refuses the token). The password is never printed or logged;
  // each object keeps its own copy only to renew the token (none when
  // `user` is empty) and wipes it when destroyed.
  std::string user;
  std::string password;
  // Serializable reads are answered by whichever member is asked, without a
  // round of consensus: faster, and available through a leader change, but
  // possibly stale. Off: every Get is linearizable.
  bool serializableReads = false;
};

}  // namespace Settings
}  // namespace ZUV

#endif  // ZUV_SETTINGS_ETCD_ETCDOPTIONS_H
