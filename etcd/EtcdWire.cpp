#include "etcd/EtcdWire.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <ctime>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>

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

// The largest input whose base64 text still fits OpenSSL's int lengths.
constexpr std::size_t kMaxEncodable = static_cast<std::size_t>(INT_MAX) / 4 * 3;

bool IsTransient(int code) {
  return code == kCanceled || code == kUnknown || code == kDeadlineExceeded ||
         code == kAborted || code == kInternal || code == kUnavailable;
}

// A character of the standard base64 alphabet ('=' is not one).
bool IsBase64Character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '+' || c == '/';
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

bool EncodeBase64(const std::string& in, std::string& out) {
  if (in.size() > kMaxEncodable) {
    return false;
  }
  // Four characters for every three bytes begun, and OpenSSL's closing NUL.
  std::string text(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int length =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                      reinterpret_cast<const unsigned char*>(in.data()),
                      static_cast<int>(in.size()));
  if (length < 0) {
    return false;
  }
  text.resize(static_cast<std::size_t>(length));
  out.swap(text);
  return true;
}

bool DecodeBase64(const std::string& in, std::string& out) {
  if (in.empty()) {
    out.clear();
    return true;
  }
  if (in.size() % 4 != 0 || in.size() > static_cast<std::size_t>(INT_MAX)) {
    return false;
  }
  // OpenSSL reads '=' as zero bits wherever it stands and skips blanks at
  // either end, so the text is checked here first: only alphabet
  // characters, then at most two '=' that end it.
  std::size_t padding = 0;
  if (in[in.size() - 1] == '=') {
    ++padding;
    if (in[in.size() - 2] == '=') {
      ++padding;
    }
  }
  for (std::size_t i = 0; i < in.size() - padding; ++i) {
    if (!IsBase64Character(in[i])) {
      return false;
    }
  }
  // OpenSSL decodes whole groups of four and counts the bytes that padding
  // stands for as output; they are dropped below.
  std::string bytes(in.size() / 4 * 3, '\0');
  const int length =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                      reinterpret_cast<const unsigned char*>(in.data()),
                      static_cast<int>(in.size()));
  if (length < 0 || static_cast<std::size_t>(length) != bytes.size()) {
    return false;
  }
  bytes.resize(bytes.size() - padding);
  out.swap(bytes);
  return true;
}

std::string PrefixRangeEnd(const std::string& prefix) {
  std::string end = prefix;
  while (!end.empty()) {
    const auto last = static_cast<unsigned char>(end.back());
    if (last < 0xFF) {
      end.back() = static_cast<char>(last + 1);
      return end;
    }
    end.pop_back();
  }
  // Not a braced list: that would make the two bytes 0x01 0x00.
  std::string everything(1, '\0');
  return everything;
}

std::string JsonQuote(const std::string& text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted += '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (byte < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x",
                    static_cast<unsigned>(byte));
      quoted += escape;
    } else {
      quoted += c;
    }
  }
  quoted += '"';
  return quoted;
}

std::string AuthenticateBody(const std::string& user,
                             const std::string& password) {
  std::string name = JsonQuote(user);
  std::string secret = JsonQuote(password);
  std::string body;
  body.reserve(name.size() + secret.size() + 24);
  body += "{\"name\":";
  body += name;
  body += ",\"password\":";
  body += secret;
  body += '}';
  Wipe(secret);
  return body;
}

void Wipe(std::string& secret) {
  if (!secret.empty()) {
    OPENSSL_cleanse(secret.data(), secret.size());
  }
  secret.clear();
}

bool ReadInt64(const nlohmann::json& field, std::int64_t& number) {
  if (field.is_number_unsigned()) {
    // Held apart from the signed ones: one above INT64_MAX would wrap.
    const auto value = field.get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(INT64_MAX)) {
      return false;
    }
    number = static_cast<std::int64_t>(value);
    return true;
  }
  if (field.is_number_integer()) {
    number = field.get<std::int64_t>();
    return true;
  }
  if (!field.is_string()) {
    return false;
  }
  // Decimal digits with an optional '-' in front, nothing else: no blanks,
  // no '+', no value outside the 64-bit range.
  const auto& text = field.get_ref<const std::string&>();
  const bool negative = !text.empty() && text[0] == '-';
  const std::size_t first = negative ? 1 : 0;
  if (text.size() == first) {
    return false;
  }
  std::uint64_t magnitude = 0;
  const std::uint64_t limit = negative
                                  ? static_cast<std::uint64_t>(INT64_MAX) + 1
                                  : static_cast<std::uint64_t>(INT64_MAX);
  for (std::size_t i = first; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') {
      return false;
    }
    const auto digit = static_cast<std::uint64_t>(text[i] - '0');
    if (magnitude > (limit - digit) / 10) {
      return false;
    }
    magnitude = magnitude * 10 + digit;
  }
  if (!negative) {
    number = static_cast<std::int64_t>(magnitude);
  } else if (magnitude == limit) {
    number = INT64_MIN;
  } else {
    number = -static_cast<std::int64_t>(magnitude);
  }
  return true;
}

bool ReadFlag(const nlohmann::json& object, const char* name, bool fallback,
              bool& value) {
  const auto field = object.find(name);
  if (field == object.end() || field->is_null()) {
    value = fallback;
    return true;
  }
  if (!field->is_boolean()) {
    return false;
  }
  value = field->get<bool>();
  return true;
}

bool ReadString(const nlohmann::json& object, const char* name,
                const std::string& fallback, std::string& value) {
  const auto field = object.find(name);
  if (field == object.end() || field->is_null()) {
    value = fallback;
    return true;
  }
  if (!field->is_string()) {
    return false;
  }
  value = field->get_ref<const std::string&>();
  return true;
}

bool ReadBytes(const nlohmann::json& object, const char* name,
               std::string& bytes) {
  const auto field = object.find(name);
  if (field == object.end() || field->is_null()) {
    bytes.clear();
    return true;
  }
  if (!field->is_string()) {
    return false;
  }
  return DecodeBase64(field->get_ref<const std::string&>(), bytes);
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

Headers::~Headers() { curl_slist_free_all(list_); }

void SetRequest(CURL* handle, const std::string& url, const std::string& body,
                const Headers& headers, long totalTimeoutMs,
                long connectTimeoutMs) {
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_POST, 1L);
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                   static_cast<curl_off_t>(body.size()));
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

bool Authenticate(
    const EtcdOptions& options, std::string& token,
    const std::function<Verdict(const std::string& body,
                                nlohmann::json& reply)>& exchange) {
  Wipe(token);
  std::string body = AuthenticateBody(options.user, options.password);
  nlohmann::json reply;
  const Verdict verdict = exchange(body, reply);
  Wipe(body);
  return verdict == Verdict::Ok && TakeToken(reply, token);
}

bool TakeToken(const nlohmann::json& reply, std::string& token) {
  const auto field = reply.find("token");
  if (field == reply.end() || !field->is_string() ||
      field->get_ref<const std::string&>().empty()) {
    return false;
  }
  token = field->get<std::string>();
  return true;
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
