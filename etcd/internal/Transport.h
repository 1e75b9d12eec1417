// Internal to the etcd component (not installed): the HTTP transport that
// EtcdSettings and EtcdWatcher share to reach etcd's gateway through
// libcurl, and the judgement of what one exchange with one member came to.
#ifndef ZUV_SETTINGS_ETCD_INTERNAL_TRANSPORT_H
#define ZUV_SETTINGS_ETCD_INTERNAL_TRANSPORT_H

#include <curl/curl.h>
#include <csignal>

#include <chrono>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "etcd/EtcdFailure.h"
#include "etcd/EtcdOptions.h"

namespace ZUV {
namespace Settings {
namespace EtcdWire {

using Clock = std::chrono::steady_clock;

// libcurl's global state, set up once for the whole process and never torn
// down (other parts of the program may use libcurl as well).
void InitialiseCurl();

// The options' endpoint `index` followed by `path` ("/v3/kv/range"), with
// a trailing slash of the endpoint dropped.
std::string EndpointUrl(const EtcdOptions& options, std::size_t index,
                        const char* path);

// The signal set holding SIGPIPE alone.
sigset_t SigpipeSet();

// Keeps SIGPIPE away from the calling thread while it lives. libcurl is
// told not to touch signals (it must not, in a threaded program), and then
// OpenSSL's writes to a connection the member closed would raise SIGPIPE,
// whose default action ends the process. A SIGPIPE raised meanwhile is
// discarded; one that was already pending or blocked stays as it was.
class SigpipeGuard {
 public:
  SigpipeGuard();
  ~SigpipeGuard();
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t previous_{};
  bool unblocked_ = false;
};

// A libcurl easy handle set up for the options: no signals, TLS material,
// verification of peer and host name, HTTP and HTTPS only, no redirects,
// and libcurl's error text going to `errorBuffer` (CURL_ERROR_SIZE bytes
// that outlive the handle; may be null). Null when libcurl cannot create
// one.
CURL* NewHandle(const EtcdOptions& options, char* errorBuffer);

// The request headers of one call: JSON content, no "Expect: 100-continue"
// round trip, and the token when there is one. Owns the libcurl list.
class Headers {
 public:
  explicit Headers(const std::string& token);
  ~Headers();
  Headers(const Headers&) = delete;
  Headers& operator=(const Headers&) = delete;
  curl_slist* List() const { return list_; }
  bool Valid() const { return valid_; }

 private:
  curl_slist* list_ = nullptr;
  bool valid_ = true;
};

// The body of one request, handed to libcurl through a read function from
// the caller's buffer, which must outlive the transfer: libcurl makes no
// copy of it in its request buffer. A secret body (the sign-in) is handed
// over one byte per call, so that libcurl's upload buffer, which outlives
// the transfer unwiped, never holds more than the last byte, a '}'.
class RequestBody {
 public:
  // A body that must be sent once (a write's) is never rewound once any
  // byte of it has been handed out; see Seek.
  explicit RequestBody(const std::string& text, bool secret = false,
                       bool sendOnce = false)
      : text_(text), secret_(secret), sendOnce_(sendOnce) {}
  RequestBody(const RequestBody&) = delete;
  RequestBody& operator=(const RequestBody&) = delete;
  std::size_t Size() const { return text_.size(); }
  // Back to the first byte, for the next transfer of the same body.
  void Rewind() {
    offset_ = 0;
    handedOut_ = false;
  }
  // CURLOPT_READFUNCTION and CURLOPT_SEEKFUNCTION, with this object as
  // their user pointer.
  // For a body sent once, Seek refuses to go back once any byte has been
  // handed out: libcurl would otherwise send the request again on its own
  // over a fresh connection when a reused one died after taking it, and a
  // write the member already took would be applied twice. The transfer then
  // fails, and the caller judges what was sent. Other bodies (reads, the
  // sign-in) may be sent again, as any read may.
  static size_t Read(char* buffer, size_t size, size_t count, void* self);
  static int Seek(void* self, curl_off_t offset, int origin);

 private:
  const std::string& text_;
  std::size_t offset_ = 0;
  bool handedOut_ = false;
  bool secret_;
  bool sendOnce_;
};

// Sets the parts of one POST to `path` of member `endpoint` on a handle:
// URL, body (from its first byte), headers, time limits in milliseconds (a
// total limit of 0 means none), and the proxy. With a user set, a plain
// http:// member (one on loopback, or any with allowPlaintextCredentials)
// is reached directly, never through a proxy from the environment, which
// would carry the password in the clear off the machine.
void SetRequest(CURL* handle, const EtcdOptions& options, std::size_t endpoint,
                const char* path, RequestBody& body, const Headers& headers,
                long totalTimeoutMs, long connectTimeoutMs);

// What one exchange with one member came to. Whether a request may be sent
// again depends on it: a read may go to any member after anything but a
// definite answer; a write only when it certainly was not taken.
enum class Verdict {
  Ok,            // the member answered the request; `reply` holds it
  NotTaken,      // certainly not taken: no byte of it was sent (refused or
                 // failed connection, failed TLS handshake), or the member
                 // refused it before proposing it (no leader, too many
                 // requests)
  MaybeTaken,    // sent, and no definite answer: a timeout or a cut
                 // connection after sending, "request timed out", "leader
                 // changed", an error page of a proxy
  Unusable,      // this endpoint cannot serve as configured (its certificate
                 // does not verify, it requires a client certificate we do
                 // not have, a malformed URL): other members may, but this one
                 // not again within the call
  TokenExpired,  // the token was refused: sign in again
  Unauthenticated,  // the sign-in (or the missing one) was refused
  Refused           // refused for good (bad request, too large, no access)
};

// What libcurl reported for one finished transfer.
struct TransferResult {
  CURLcode code = CURLE_OK;
  long status = 0;
  // Whether any byte of the request was handed to the connection.
  bool sent = false;
  // libcurl's error text (CURLOPT_ERRORBUFFER), empty when none.
  std::string error;
};

// Reads the result of the transfer that just finished on `handle`, whose
// error buffer is `errorBuffer` (may be null).
TransferResult ResultOf(CURL* handle, CURLcode code, const char* errorBuffer);

// Whether an error answer refuses the token: gRPC code 16
// (unauthenticated) or a message of "invalid auth token", in either form
// the gateway writes an error: {"error": "...", "code": 16} for a plain
// call, {"error": {"grpc_code": 16, "message": "..."}} on a watch stream.
bool RefusesToken(const nlohmann::json& message);

// Judges a finished transfer and the body it received. On Ok, `reply`
// holds the parsed JSON object.
Verdict Judge(const TransferResult& result, const std::string& body,
              nlohmann::json& reply);

// Whether the request may go on to another member (or the same one again)
// after `verdict`: a read after NotTaken or MaybeTaken, a write only after
// NotTaken.
bool MaySendAgain(Verdict verdict, bool write);

// The reason a call reports for the verdict it ended with: the one mapping
// from what the transport saw to EtcdFailure, for every call.
EtcdFailure FailureOf(Verdict verdict, bool write);

// Which endpoints are refused as plain text for these options (see
// EtcdOptions::endpoints): one flag per endpoint.
std::vector<bool> PlaintextRefused(const EtcdOptions& options);

// Sets the sockets of `handle` to be reset rather than closed (SO_LINGER
// of 0): what the kernel has not yet delivered of a request is dropped
// with the connection, instead of reaching a member long after the call
// gave up on it.
void ResetOnClose(CURL* handle);

// Milliseconds left until `deadline`, at least `floor`.
long MillisecondsUntil(Clock::time_point deadline, long floor);

// A libcurl write function that appends what arrives to the std::string
// passed as its user pointer (CURLOPT_WRITEDATA). Out of memory it returns
// 0, which makes libcurl end the transfer: no exception crosses its frames.
size_t AppendToString(char* data, size_t size, size_t count, void* target);

}  // namespace EtcdWire
}  // namespace Settings
}  // namespace ZUV

#endif  // ZUV_SETTINGS_ETCD_INTERNAL_TRANSPORT_H
