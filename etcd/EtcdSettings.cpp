#include "etcd/EtcdSettings.h"

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

#include "etcd/internal/SignIn.h"
#include "etcd/internal/Transport.h"
#include "etcd/internal/WireEncoding.h"

namespace ZUV {
namespace Settings {

namespace {

using EtcdWire::Clock;
using EtcdWire::Verdict;

// The pause after every member has been tried once within a call, before
// the next round: long enough not to spin on refused connections, short
// beside an election.
constexpr std::chrono::milliseconds kRoundPause{50};

}  // namespace

struct ZUV_SETTINGS_ETCD_LOCAL EtcdSettings::Impl {
  explicit Impl(const EtcdOptions& from) : options(from), session(options) {
    handle = EtcdWire::NewHandle(options);
    if (handle != nullptr) {
      curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, EtcdWire::AppendToString);
      curl_easy_setopt(handle, CURLOPT_WRITEDATA, &response);
    }
  }

  ~Impl() {
    if (handle != nullptr) {
      const EtcdWire::SigpipeGuard guard;  // closing may write to a dead peer
      curl_easy_cleanup(handle);
    }
  }

  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // One POST to one member, within `timeoutMs`.
  Verdict Attempt(std::size_t endpoint, const char* path,
                  EtcdWire::RequestBody& body, bool withToken, long timeoutMs,
                  nlohmann::json& reply) {
    const EtcdWire::Headers headers(withToken ? session.Token()
                                              : std::string());
    if (!headers.Valid()) {
      return Verdict::Fail;
    }
    const long connectMs =
        std::min(timeoutMs, static_cast<long>(options.connectTimeout.count()));
    EtcdWire::SetRequest(handle, EtcdWire::EndpointUrl(options, endpoint, path),
                         body, headers, timeoutMs, std::max(connectMs, 1L));
    response.clear();
    CURLcode code = CURLE_OK;
    {
      const EtcdWire::SigpipeGuard guard;
      code = curl_easy_perform(handle);
    }
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    // The list dies with `headers`: no dangling pointer stays behind.
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
    return EtcdWire::Judge(code, status, response, reply);
  }

  // Sends the request to the members in turn, starting with the one that
  // answered last, until one gives a definite answer or `deadline` passes.
  // Each attempt gets an equal share of the time left among the members
  // not yet tried in this round, and at most half the request timeout, so
  // that a hanging member cannot use up the whole call: a write that a
  // follower forwarded to a leader that just died is sent once more after
  // the election, even when there is only one member to ask.
  // An endpoint that cannot serve as configured (Verdict::Unusable) is left
  // out for the rest of the call; once every one is, the call fails at once.
  Verdict Exchange(const char* path, EtcdWire::RequestBody& body,
                   bool withToken, Clock::time_point deadline,
                   nlohmann::json& reply) {
    const std::size_t members = options.endpoints.size();
    const long capMs =
        std::max(static_cast<long>(options.requestTimeout.count()) / 2, 1L);
    std::vector<bool> unusable(members, false);
    std::size_t usable = members;
    std::size_t triedInRound = 0;
    while (Clock::now() < deadline) {
      const auto share = static_cast<long>(usable - triedInRound);
      const long timeoutMs = std::clamp(
          EtcdWire::MillisecondsUntil(deadline, 1) / share, 1L, capMs);
      const Verdict verdict =
          Attempt(current, path, body, withToken, timeoutMs, reply);
      if (verdict == Verdict::Unusable) {
        unusable[current] = true;
        if (--usable == 0) {
          return Verdict::Fail;
        }
      } else if (verdict != Verdict::TryElsewhere) {
        return verdict;
      } else {
        ++triedInRound;
      }
      do {
        current = (current + 1) % members;
      } while (unusable[current]);
      if (triedInRound >= usable) {
        triedInRound = 0;
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) {
          break;
        }
        std::this_thread::sleep_for(
            std::min<Clock::duration>(kRoundPause, left));
      }
    }
    return Verdict::Fail;
  }

  bool Authenticate(Clock::time_point deadline) {
    return session.SignIn([&](const std::string& text, nlohmann::json& reply) {
      EtcdWire::RequestBody body(text, /*secret=*/true);
      return Exchange("/v3/auth/authenticate", body, /*withToken=*/false,
                      deadline, reply) == Verdict::Ok;
    });
  }

  // One operation: a token first when the cluster needs one, then the
  // request; a refused token is renewed once.
  bool Call(const char* path, const std::string& text, nlohmann::json& reply) {
    if (handle == nullptr || options.endpoints.empty()) {
      return false;
    }
    EtcdWire::RequestBody body(text);
    const Clock::time_point deadline = Clock::now() + options.requestTimeout;
    const bool needsToken = session.Required();
    if (needsToken && !session.HasToken() && !Authenticate(deadline)) {
      return false;
    }
    Verdict verdict = Exchange(path, body, needsToken, deadline, reply);
    if (verdict == Verdict::TokenExpired && needsToken &&
        Authenticate(deadline)) {
      verdict = Exchange(path, body, needsToken, deadline, reply);
    }
    return verdict == Verdict::Ok;
  }

  // The key as it goes on the wire: prefix and key, base64-encoded.
  bool WireKey(const std::string& key, std::string& encoded) const {
    return EtcdWire::EncodeBase64(options.keyPrefix + key, encoded);
  }

  EtcdOptions options;
  EtcdWire::SignInSession session;
  CURL* handle = nullptr;
  // The member asked first: the one that answered last.
  std::size_t current = 0;
  std::string response;
};

EtcdSettings::EtcdSettings(const EtcdOptions& options)
    : impl_(std::make_unique<Impl>(options)) {}

EtcdSettings::~EtcdSettings() = default;

bool EtcdSettings::Get(const std::string& key, std::string& value) const {
  try {
    std::string wireKey;
    if (!impl_->WireKey(key, wireKey)) {
      return false;
    }
    std::string body = R"({"key":")" + wireKey + "\"";
    if (impl_->options.serializableReads) {
      body += R"(,"serializable":true)";
    }
    body += '}';
    nlohmann::json reply;
    if (!impl_->Call("/v3/kv/range", body, reply)) {
      return false;
    }
    const auto kvs = reply.find("kvs");
    if (kvs == reply.end() || !kvs->is_array() || kvs->empty() ||
        !kvs->front().is_object()) {
      return false;
    }
    std::string found;
    if (!EtcdWire::ReadBytes(kvs->front(), "value", found)) {
      return false;
    }
    value.swap(found);
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

bool EtcdSettings::Set(const std::string& key, const std::string& value) {
  try {
    std::string wireKey;
    std::string wireValue;
    if (!impl_->WireKey(key, wireKey) ||
        !EtcdWire::EncodeBase64(value, wireValue)) {
      return false;
    }
    std::string body;
    body.reserve(wireKey.size() + wireValue.size() + 24);
    body += R"({"key":")";
    body += wireKey;
    body += R"(","value":")";
    body += wireValue;
    body += "\"}";
    nlohmann::json reply;
    return impl_->Call("/v3/kv/put", body, reply);
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

bool EtcdSettings::Unset(const std::string& key) {
  try {
    std::string wireKey;
    if (!impl_->WireKey(key, wireKey)) {
      return false;
    }
    const std::string body = R"({"key":")" + wireKey + R"("})";
    nlohmann::json reply;
    if (!impl_->Call("/v3/kv/deleterange", body, reply)) {
      return false;
    }
    const auto deleted = reply.find("deleted");
    std::int64_t count = 0;
    return deleted != reply.end() && EtcdWire::ReadInt64(*deleted, count) &&
           count > 0;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

}  // namespace Settings
}  // namespace ZUV
