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
  // "https://etcd1.example.org:2379". Anything but https:// is plain text
  // and is refused (never asked; a call with no endpoint left is false at
  // once, EtcdFailure::Refused) when any TLS option below is set, and when
  // `user` is set unless it names the loopback interface (127.0.0.0/8,
  // [::1], localhost) or allowPlaintextCredentials is on.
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
  // a member refuses the token). The password is never printed or logged.
  // Each object keeps one copy of it, only to renew the token (none when
  // `user` is empty), and wipes it when destroyed, with every buffer of its
  // own that held it or the token. The sign-in request is handed to libcurl
  // from the object's buffer, one byte per call, so that libcurl copies
  // none of it. What can remain in the process once the objects are
  // destroyed: the `password` of the options you passed (yours to wipe),
  // and the token, never the password, in memory that libcurl, OpenSSL
  // and the JSON parser freed without wiping it (the request headers that
  // carried it, the sign-in reply as received and as parsed).
  std::string user;
  std::string password;
  // Lets `user` and `password` travel over a plain http:// endpoint that is
  // not loopback. Off by default: over plain text anyone on the path reads
  // them.
  bool allowPlaintextCredentials = false;
  // Serializable reads are answered by whichever member is asked, without a
  // round of consensus: faster, and available through a leader change, but
  // possibly stale. Off: every Get is linearizable.
  bool serializableReads = false;
  // How long an EtcdWatcher's stream may stay quiet before the watcher asks
  // the member a small linearizable read to learn whether it still serves
  // (a member cut off from its peers keeps a stream open but delivers
  // nothing). Each check is one request to the cluster, so the default
  // keeps a quiet watcher at one request per 10 seconds. A member that no
  // longer serves is left within watchCheckInterval + requestTimeout (plus
  // a quarter of a second) of the last thing it sent. A stream the member
  // has not yet set up is checked after requestTimeout already. At least
  // 100 ms.
  std::chrono::milliseconds watchCheckInterval{10000};
};

}  // namespace Settings
}  // namespace ZUV

#endif  // ZUV_SETTINGS_ETCD_ETCDOPTIONS_H
