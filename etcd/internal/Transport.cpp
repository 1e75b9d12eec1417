#include "etcd/internal/Transport.h"

#include <openssl/crypto.h>
#include <pthread.h>
#include <ctime>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>

#include "etcd/internal/SignIn.h"
#include "etcd/internal/WireEncoding.h"

namespace ZUV {
namespace Settings {
namespace EtcdWire {

namespace {

// gRPC status codes the gateway reports in "code". The transient ones leave
// the outcome open (unless the message says otherwise); any other code
// refuses the call for good.
constexpr int kCanceled = 1;
constexpr int kUnknown = 2;
constexpr int kDeadlineExceeded = 4;
constexpr int kAborted = 10;
constexpr int kInternal = 13;
constexpr int kUnavailable = 14;
constexpr int kUnauthenticated = 16;

// Messages of refusals that etcd gives before it proposes a request: it was
// not taken, and another member may take it.
constexpr const char* kRefusedBeforeProposal[] = {
    "no leader", "raft proposal dropped", "not capable", "too many requests"};

// Messages of a refused sign-in, or of a request without one where the
// cluster requires it.
constexpr const char* kSignInRefused[] = {
    "authentication failed", "invalid user ID or password",
    "user name is empty", "user name not found"};

// TLS alerts by which a member refused our side of the handshake (our
// certificate, or the lack of one). Under TLS 1.3 the client learns of them
// only on its first read, after it sent the request, but the member's HTTP
// server never saw the request.
constexpr const char* kHandshakeRefusals[] = {"alert bad certificate",
                                              "alert certificate required",
                                              "alert unknown ca",
                                              "alert certificate unknown",
                                              "alert certificate expired",
                                              "alert certificate revoked",
                                              "alert unsupported certificate",
                                              "alert access denied",
                                              "alert handshake failure"};

template <std::size_t N>
bool Mentions(const std::string& text, const char* const (&phrases)[N]) {
  return std::any_of(std::begin(phrases), std::end(phrases),
                     [&text](const char* phrase) {
                       return text.find(phrase) != std::string::npos;
                     });
}

// The error message of an error answer, in either form (see RefusesToken).
std::string ErrorMessage(const nlohmann::json& message) {
  const auto error = message.find("error");
  if (error == message.end()) {
    return {};
  }
  if (error->is_string()) {
    return error->get<std::string>();
  }
  if (error->is_object()) {
    const auto text = error->find("message");
    if (text != error->end() && text->is_string()) {
      return text->get<std::string>();
    }
  }
  return {};
}

// Whether `endpoint` speaks TLS: it begins with https://, in any case.
// libcurl takes anything else, a URL without a scheme included, as plain
// http.
bool IsHttps(const std::string& endpoint) {
  static constexpr char kHttps[] = "https://";
  if (endpoint.size() < sizeof kHttps - 1) {
    return false;
  }
  for (std::size_t i = 0; i < sizeof kHttps - 1; ++i) {
    if (std::tolower(static_cast<unsigned char>(endpoint[i])) != kHttps[i]) {
      return false;
    }
  }
  return true;
}

// The host of a URL: after "scheme://" and any "user@", up to the port or
// path; inside the brackets of an IPv6 address.
std::string HostOf(const std::string& url) {
  std::size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  const std::size_t authorityEnd = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, authorityEnd == std::string::npos
                                                ? std::string::npos
                                                : authorityEnd - start);
  const std::size_t at = authority.rfind('@');
  if (at != std::string::npos) {
    authority.erase(0, at + 1);
  }
  if (!authority.empty() && authority[0] == '[') {
    const std::size_t close = authority.find(']');
    return close == std::string::npos ? std::string()
                                      : authority.substr(1, close - 1);
  }
  return authority.substr(0, authority.find(':'));
}

bool IsLoopback(const std::string& url) {
  std::string host = HostOf(url);
  std::transform(host.begin(), host.end(), host.begin(), [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  });
  if (host == "localhost" || host == "::1") {
    return true;
  }
  in_addr address{};
  return inet_pton(AF_INET, host.c_str(), &address) == 1 &&
         (ntohl(address.s_addr) >> 24) == 127;
}

int SetResetOnClose(void* /*unused*/, curl_socket_t socket,
                    curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) {
    const linger reset{1, 0};
    setsockopt(socket, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  return CURL_SOCKOPT_OK;
}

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

CURL* NewHandle(const EtcdOptions& options, char* errorBuffer) {
  InitialiseCurl();
  CURL* handle = curl_easy_init();
  if (handle == nullptr) {
    return nullptr;
  }
  if (errorBuffer != nullptr) {
    errorBuffer[0] = '\0';
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorBuffer);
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
  body->handedOut_ = body->handedOut_ || piece > 0;
  return piece;
}

int RequestBody::Seek(void* self, curl_off_t offset, int origin) {
  auto* body = static_cast<RequestBody*>(self);
  if ((body->sendOnce_ && body->handedOut_) || origin != SEEK_SET ||
      offset < 0 || static_cast<std::size_t>(offset) > body->text_.size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  body->offset_ = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

void SetRequest(CURL* handle, const EtcdOptions& options, std::size_t endpoint,
                const char* path, RequestBody& body, const Headers& headers,
                long totalTimeoutMs, long connectTimeoutMs) {
  body.Rewind();
  const std::string url = EndpointUrl(options, endpoint, path);
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  // "" turns every proxy off; null is libcurl's default, the environment's.
  const bool direct =
      !options.user.empty() && !IsHttps(options.endpoints[endpoint]);
  curl_easy_setopt(handle, CURLOPT_PROXY, direct ? "" : nullptr);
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

TransferResult ResultOf(CURL* handle, CURLcode code, const char* errorBuffer) {
  TransferResult result;
  result.code = code;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &result.status);
  long requestBytes = 0;
  curl_easy_getinfo(handle, CURLINFO_REQUEST_SIZE, &requestBytes);
  curl_off_t bodyBytes = 0;
  curl_easy_getinfo(handle, CURLINFO_SIZE_UPLOAD_T, &bodyBytes);
  result.sent = requestBytes > 0 || bodyBytes > 0;
  if (code != CURLE_OK && errorBuffer != nullptr) {
    result.error = errorBuffer;
  }
  return result;
}

Verdict Judge(const TransferResult& result, const std::string& body,
              nlohmann::json& reply) {
  if (result.code != CURLE_OK) {
    if (SettledByConfiguration(result.code) ||
        ((result.code == CURLE_RECV_ERROR || result.code == CURLE_SEND_ERROR ||
          result.code == CURLE_SSL_CONNECT_ERROR) &&
         Mentions(result.error, kHandshakeRefusals))) {
      return Verdict::Unusable;
    }
    // Nothing sent: nothing can take effect. Sent and not answered: it
    // may have, or may yet.
    return result.sent ? Verdict::MaybeTaken : Verdict::NotTaken;
  }
  nlohmann::json parsed =
      nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    // Not etcd's JSON: a proxy's or a stopping server's error page.
    return result.status >= 500 ? Verdict::MaybeTaken : Verdict::Refused;
  }
  const auto error = parsed.find("error");
  if (result.status == 200 && error == parsed.end()) {
    reply = std::move(parsed);
    return Verdict::Ok;
  }
  if (RefusesToken(parsed)) {
    return Verdict::TokenExpired;
  }
  const std::string message = ErrorMessage(parsed);
  if (Mentions(message, kSignInRefused)) {
    return Verdict::Unauthenticated;
  }
  std::int64_t grpcCode = -1;
  const auto codeField = parsed.find("code");
  if (codeField != parsed.end()) {
    ReadInt64(*codeField, grpcCode);
  }
  if (Mentions(message, kRefusedBeforeProposal)) {
    return Verdict::NotTaken;
  }
  if (grpcCode >= 0 ? IsTransient(static_cast<int>(grpcCode))
                    : result.status >= 500) {
    return Verdict::MaybeTaken;
  }
  return Verdict::Refused;
}

bool MaySendAgain(Verdict verdict, bool write) {
  return verdict == Verdict::NotTaken ||
         (!write && verdict == Verdict::MaybeTaken);
}

EtcdFailure FailureOf(Verdict verdict, bool write) {
  switch (verdict) {
    case Verdict::Ok:
      return EtcdFailure::None;
    case Verdict::NotTaken:
      return EtcdFailure::Unreachable;
    case Verdict::MaybeTaken:
      return write ? EtcdFailure::OutcomeUnknown : EtcdFailure::Unreachable;
    case Verdict::TokenExpired:
    case Verdict::Unauthenticated:
      return EtcdFailure::Unauthenticated;
    case Verdict::Unusable:
    case Verdict::Refused:
      break;
  }
  return EtcdFailure::Refused;
}

std::vector<bool> PlaintextRefused(const EtcdOptions& options) {
  const bool tlsAsked = !options.caFile.empty() || !options.certFile.empty() ||
                        !options.keyFile.empty();
  const bool credentials = !options.user.empty();
  std::vector<bool> refused(options.endpoints.size(), false);
  for (std::size_t i = 0; i < refused.size(); ++i) {
    const std::string& endpoint = options.endpoints[i];
    if (IsHttps(endpoint)) {
      continue;
    }
    refused[i] =
        tlsAsked || (credentials && !options.allowPlaintextCredentials &&
                     !IsLoopback(endpoint));
  }
  return refused;
}

void ResetOnClose(CURL* handle) {
  curl_easy_setopt(handle, CURLOPT_SOCKOPTFUNCTION, SetResetOnClose);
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
