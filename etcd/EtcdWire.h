// Internal to the etcd component (not installed): what EtcdSettings and
// EtcdWatcher share to talk to etcd's HTTP/JSON gateway. Keys and values
// travel base64-encoded inside small JSON bodies; every call reports failure
// through its result and never throws for what a server sends.
#ifndef ZUV_SETTINGS_ETCD_ETCDWIRE_H
#define ZUV_SETTINGS_ETCD_ETCDWIRE_H

#include <curl/curl.h>
#include <csignal>

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "etcd/EtcdSettings.h"

namespace ZUV {
namespace Settings {
namespace EtcdWire {

using Clock = std::chrono::steady_clock;

// libcurl's global state, set up once for the whole process and never torn
// down (other parts of the program may use libcurl as well).
void InitialiseCurl();

// Base64 through OpenSSL. Encode fails only for an input too large for
// OpenSSL's int lengths; Decode fails on malformed text: a length that is
// not a multiple of four, a character outside the standard alphabet, or an
// '=' anywhere but as one or two padding characters at the end. `out` is
// written only on success.
bool EncodeBase64(const std::string& in, std::string& out);
bool DecodeBase64(const std::string& in, std::string& out);

// The end of etcd's key range holding every key that begins with `prefix`:
// the prefix with its last byte below 0xFF increased by one and what follows
// it dropped. A prefix of no such byte (the empty one included) has no end:
// "\0", which etcd reads as "every key from here on".
std::string PrefixRangeEnd(const std::string& prefix);

// `text` as a JSON string literal, quotes included. Bytes outside ASCII are
// passed through; control characters are escaped.
std::string JsonQuote(const std::string& text);

// The body of an authentication request, and the wiping of a buffer that
// held a secret.
std::string AuthenticateBody(const std::string& user,
                             const std::string& password);
void Wipe(std::string& secret);

// A 64-bit integer as the gateway renders it: a JSON string of decimal
// digits (a '-' in front at most), or a JSON integer, within the range of
// std::int64_t. False for anything else, blanks and '+' included (the
// caller's number untouched).
bool ReadInt64(const nlohmann::json& field, std::int64_t& number);
// A base64 field of a JSON object, decoded. A missing field is the empty
// byte string (the gateway leaves out empty fields).
bool ReadBytes(const nlohmann::json& object, const char* name,
               std::string& bytes);

// A boolean or string field of a JSON object. A missing (or null) field
// gives `fallback`; a field of another type is malformed: false, with
// `value` untouched.
bool ReadFlag(const nlohmann::json& object, const char* name, bool fallback,
              bool& value);
bool ReadString(const nlohmann::json& object, const char* name,
                const std::string& fallback, std::string& value);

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

// Sets the parts of one POST on a handle: URL, body (not copied: it must
// outlive the transfer), headers, and time limits in milliseconds (a total
// limit of 0 means none).
void SetRequest(CURL* handle, const std::string& url, const std::string& body,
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

// Signs in as the options' user: wipes the old `token`, hands the
// password-carrying body to `exchange` (which posts it to
// "/v3/auth/authenticate"), wipes the body and keeps the token of an Ok
// reply. False, with `token` empty, when that fails.
bool Authenticate(
    const EtcdOptions& options, std::string& token,
    const std::function<Verdict(const std::string& body,
                                nlohmann::json& reply)>& exchange);

// The token of an authentication reply: false, `token` untouched, when the
// reply holds no non-empty string "token".
bool TakeToken(const nlohmann::json& reply, std::string& token);

// Milliseconds left until `deadline`, at least `floor`.
long MillisecondsUntil(Clock::time_point deadline, long floor);

// A libcurl write function that appends what arrives to the std::string
// passed as its user pointer (CURLOPT_WRITEDATA). Out of memory it returns
// 0, which makes libcurl end the transfer: no exception crosses its frames.
size_t AppendToString(char* data, size_t size, size_t count, void* target);

}  // namespace EtcdWire
}  // namespace Settings
}  // namespace ZUV

#endif  // ZUV_SETTINGS_ETCD_ETCDWIRE_H
