#include "etcd/internal/Transport.h"

#include <openssl/crypto.h>
#include <pthread.h>
#include <ctime>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "etcd/internal/SignIn.h"
#include "etcd/internal/WireEncoding.h"

namespace ZUV {
namespace Settings {
namespace EtcdWire {

namespace {

// gRPC status codes the gateway reports in "code". The transient ones send
// the call on to another member; any other code refuses the call for good.
constexpr int kCanceled = 1;
constexpr int kUnknown = 2;
constexpr int kDeadlineExceeded = 4;
constexpr int kAborted = 10;
constexpr int kInternal = 13;
constexpr int kUnavailable = 14;
constexpr int kUnauthenticated = 16;

bool IsTransient(int code) {
  return code == kCanceled || code == kUnknown || code == kDeadlineExceeded ||
         code == kAborted || code == kInternal || code == kUnavailable;
}

// Transfer failures that the same request to the same endpoint meets
// again however often it is tried: the certificates do not verify, or the
// URL is not one libcurl can use.
bool SettledByConfiguration(CURLcode code) {
  switch (code) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return true;
    default:
      return false;
  }
}

}  // namespace

void InitialiseCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string EndpointUrl(const EtcdOptions& options, std::size_t index,
                        const char* path) {
  std::string url = options.endpoints[index];
  while (!url.empty() && url.back() == '/') {
    url.pop_back();
  }
  url += path;
  return url;
}

sigset_t SigpipeSet() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  return pipe;
}

SigpipeGuard::SigpipeGuard() {
  const sigset_t pipe = SigpipeSet();
  if (pthread_sigmask(SIG_BLOCK, &pipe, &previous_) != 0) {
    return;
  }
  sigset_t pending;
  // Only a SIGPIPE raised under the guard is discarded at the end.
  unblocked_ = sigismember(&previous_, SIGPIPE) == 0 &&
               sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 0;
  if (!unblocked_) {
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
}

SigpipeGuard::~SigpipeGuard() {
  if (!unblocked_) {
    return;
  }
  const sigset_t pipe = SigpipeSet();
  sigset_t pending;
  if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
    const timespec now{};
    sigtimedwait(&pipe, nullptr, &now);
  }
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

CURL* NewHandle(const EtcdOptions& options) {
  InitialiseCurl();
  CURL* handle = curl_easy_init();
  if (handle == nullptr) {
    return nullptr;
  }
  // Signals would disturb a multi-threaded program; name resolution then
  // cannot be interrupted by the timeout, which loopback and numeric
  // addresses never need.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.caFile.empty()) {
    curl_easy_setopt(handle, CURLOPT_CAINFO, options.caFile.c_str());
  }
  if (!options.certFile.empty()) {
    curl_easy_setopt(handle, CURLOPT_SSLCERT, options.certFile.c_str());
  }
  if (!options.keyFile.empty()) {
    curl_easy_setopt(handle, CURLOPT_SSLKEY, options.keyFile.c_str());
  }
  return handle;
}

Headers::Headers(const std::string& token) {
  const char* fixed[] = {"Content-Type: application/json", "Expect:"};
  for (const char* line : fixed) {
    curl_slist* next = curl_slist_append(list_, line);
    if (next == nullptr) {
      valid_ = false;
      return;
    }
    list_ = next;
  }
  if (!token.empty()) {
    std::string line = "Authorization: " + token;
    curl_slist* next = curl_slist_append(list_, line.c_str());
    Wipe(line);
    if (next == nullptr) {
      valid_ = false;
      return;
    }
    list_ = next;
  }
}

Headers::~Headers() {
  // The token line is wiped before the list goes back to the allocator.
  for (curl_slist* item = list_; item != nullptr; item = item->next) {
    OPENSSL_cleanse(item->data, std::strlen(item->data));
  }
  curl_slist_free_all(list_);
}

size_t RequestBody::Read(char* buffer, size_t size, size_t count, void* self) {
  auto* body = static_cast<RequestBody*>(self);
  const std::size_t left = body->text_.size() - body->offset_;
  std::size_t piece = std::min(left, size * count);
  if (body->secret_) {
    piece = std::min<std::size_t>(piece, 1);
  }
  std::memcpy(buffer, body->text_.data() + body->offset_, piece);
  body->offset_ += piece;
  return piece;
}

int RequestBody::Seek(void* self, curl_off_t offset, int origin) {
  auto* body = static_cast<RequestBody*>(self);
  if (origin != SEEK_SET || offset < 0 ||
      static_cast<std::size_t>(offset) > body->text_.size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  body->offset_ = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

void SetRequest(CURL* handle, const std::string& url, RequestBody& body,
                const Headers& headers, long totalTimeoutMs,
                long connectTimeoutMs) {
  body.Rewind();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_POST, 1L);
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(handle, CURLOPT_READFUNCTION, RequestBody::Read);
  curl_easy_setopt(handle, CURLOPT_READDATA, &body);
  curl_easy_setopt(handle, CURLOPT_SEEKFUNCTION, RequestBody::Seek);
  curl_easy_setopt(handle, CURLOPT_SEEKDATA, &body);
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                   static_cast<curl_off_t>(body.Size()));
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.List());
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, totalTimeoutMs);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, connectTimeoutMs);
}

bool RefusesToken(const nlohmann::json& message) {
  if (!message.is_object()) {
    return false;
  }
  const auto error = message.find("error");
  const bool nested = error != message.end() && error->is_object();
  const nlohmann::json& fields = nested ? *error : message;
  std::int64_t grpcCode = -1;
  const auto codeField = fields.find(nested ? "grpc_code" : "code");
  if (codeField != fields.end() && ReadInt64(*codeField, grpcCode) &&
      grpcCode == kUnauthenticated) {
    return true;
  }
  const auto says = [&fields](const char* name) {
    const auto text = fields.find(name);
    return text != fields.end() && text->is_string() &&
           text->get_ref<const std::string&>().find("invalid auth token") !=
               std::string::npos;
  };
  return says("error") || says("message");
}

Verdict Judge(CURLcode code, long status, const std::string& body,
              nlohmann::json& reply) {
  if (code != CURLE_OK) {
    // No request was sent or none was answered: another member may do
    // better. Trying the same one again helps only when it was not
    // reached, timed out or was cut off.
    return SettledByConfiguration(code) ? Verdict::Unusable
                                        : Verdict::TryElsewhere;
  }
  nlohmann::json parsed =
      nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    // Not etcd's JSON: a proxy's or a stopping server's error page.
    return status >= 500 ? Verdict::TryElsewhere : Verdict::Fail;
  }
  const auto error = parsed.find("error");
  if (status == 200 && error == parsed.end()) {
    reply = std::move(parsed);
    return Verdict::Ok;
  }
  if (RefusesToken(parsed)) {
    return Verdict::TokenExpired;
  }
  std::int64_t grpcCode = -1;
  const auto codeField = parsed.find("code");
  if (codeField != parsed.end()) {
    ReadInt64(*codeField, grpcCode);
  }
  if (grpcCode >= 0 ? IsTransient(static_cast<int>(grpcCode)) : status >= 500) {
    return Verdict::TryElsewhere;
  }
  return Verdict::Fail;
}

long MillisecondsUntil(Clock::time_point deadline, long floor) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - Clock::now())
                        .count();
  return left < floor ? floor : static_cast<long>(left);
}

size_t AppendToString(char* data, size_t size, size_t count, void* target) {
  try {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
  } catch (...) {
    return 0;
  }
}

}  // namespace EtcdWire
}  // namespace Settings
}  // namespace ZUV
