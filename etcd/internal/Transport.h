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
// verification of peer and host name, HTTP and HTTPS only, no redirects.
// Null when libcurl cannot create one.
CURL* NewHandle(const EtcdOptions& options);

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
  explicit RequestBody(const std::string& text, bool secret = false)
      : text_(text), secret_(secret) {}
  RequestBody(const RequestBody&) = delete;
  RequestBody& operator=(const RequestBody&) = delete;
  std::size_t Size() const { return text_.size(); }
  // Back to the first byte, for the next transfer of the same body.
  void Rewind() { offset_ = 0; }
  // CURLOPT_READFUNCTION and CURLOPT_SEEKFUNCTION, with this object as
  // their user pointer.
  static size_t Read(char* buffer, size_t size, size_t count, void* self);
  static int Seek(void* self, curl_off_t offset, int origin);

 private:
  const std::string& text_;
  std::size_t offset_ = 0;
  bool secret_;
};

// Sets the parts of one POST on a handle: URL, body (from its first byte),
// headers, and time limits in milliseconds (a total limit of 0 means none).
void SetRequest(CURL* handle, const std::string& url, RequestBody& body,
                const Headers& headers, long totalTimeoutMs,
                long connectTimeoutMs);

// What one exchange with one member came to.
enum class Verdict {
  Ok,            // the member answered the request; `reply` holds it
  TryElsewhere,  // unreachable, timed out, no leader, leader changed, ...
  Unusable,      // this endpoint cannot serve as configured (its
                 // certificate does not verify, a malformed URL): other
                 // members may, but this one not again within the call
  TokenExpired,  // the token was refused: authenticate again
  Fail           // refused for good (bad request, too large, no access)
};

// Whether an error answer refuses the token: gRPC code 16
// (unauthenticated) or a message of "invalid auth token", in either form
// the gateway writes an error: {"error": "...", "code": 16} for a plain
// call, {"error": {"grpc_code": 16, "message": "..."}} on a watch stream.
bool RefusesToken(const nlohmann::json& message);

// Judges a finished transfer: its libcurl result, the HTTP status and the
// body. On Ok, `reply` holds the parsed JSON object.
Verdict Judge(CURLcode code, long status, const std::string& body,
              nlohmann::json& reply);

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
