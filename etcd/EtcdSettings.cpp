#include "etcd/EtcdSettings.h"

#include <algorithm>
#include <cstddef>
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

// Pages of a prefix read: the first one small, since nothing is known yet of
// the size of an entry; later ones sized from what the pages so far held,
// to about kPageBytes, within [1, kMostPageEntries] entries.
constexpr std::int64_t kFirstPageEntries = 4;
constexpr std::int64_t kMostPageEntries = 10000;
constexpr std::size_t kPageBytes = std::size_t{4} << 20;

// The revision in the header of a reply; 0 when it has none.
std::int64_t HeaderRevision(const nlohmann::json& reply) {
  const auto header = reply.find("header");
  std::int64_t revision = 0;
  if (header == reply.end() || !header->is_object()) {
    return 0;
  }
  const auto field = header->find("revision");
  if (field == header->end() || !EtcdWire::ReadInt64(*field, revision)) {
    return 0;
  }
  return revision;
}

// {"key":"...", with the key base64-encoded; false when it cannot be.
bool AppendKeyField(const std::string& key, std::string& body) {
  std::string encoded;
  if (!EtcdWire::EncodeBase64(key, encoded)) {
    return false;
  }
  body += R"("key":")";
  body += encoded;
  body += '"';
  return true;
}

// One operation of a transaction: a put of `value` or, without one, a
// delete of `key` (both keys as on the wire).
bool AppendOperation(const std::string& key,
                     const std::optional<std::string>& value,
                     std::string& body) {
  body += value ? R"({"request_put":{)" : R"({"request_delete_range":{)";
  if (!AppendKeyField(key, body)) {
    return false;
  }
  if (value) {
    std::string encoded;
    if (!EtcdWire::EncodeBase64(*value, encoded)) {
      return false;
    }
    body += R"(,"value":")";
    body += encoded;
    body += '"';
  }
  body += "}}";
  return true;
}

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

  // Reads every entry under `prefix` (the caller's) page by page into
  // `entries`, under the caller's keys, all at the revision of the first
  // page, which goes to `at`. `firstPageRead` tells whether that page came.
  bool ReadPages(const std::string& prefix, SettingsMap& entries,
                 std::int64_t& at, bool& firstPageRead) {
    const std::string wirePrefix = options.keyPrefix + prefix;
    std::string end;
    if (!EtcdWire::EncodeBase64(EtcdWire::PrefixRangeEnd(wirePrefix), end)) {
      return false;
    }
    // The empty prefix begins at the lowest key there is.
    std::string start = wirePrefix.empty() ? std::string(1, '\0') : wirePrefix;
    std::int64_t limit = kFirstPageEntries;
    std::size_t bytesSeen = 0;
    std::size_t entriesSeen = 0;
    for (;;) {
      std::string body = "{";
      if (!AppendKeyField(start, body)) {
        return false;
      }
      body +=
          R"(,"range_end":")" + end + R"(","limit":)" + std::to_string(limit);
      if (firstPageRead) {
        body += R"(,"revision":)" + std::to_string(at);
      }
      if (options.serializableReads) {
        body += R"(,"serializable":true)";
      }
      body += '}';
      nlohmann::json reply;
      if (!Call("/v3/kv/range", body, reply)) {
        return false;
      }
      if (!firstPageRead) {
        at = HeaderRevision(reply);
        if (at <= 0) {
          return false;
        }
        firstPageRead = true;
      }
      const auto kvs = reply.find("kvs");
      std::string lastKey;
      bool any = false;
      if (kvs != reply.end()) {
        if (!kvs->is_array()) {
          return false;
        }
        for (const auto& kv : *kvs) {
          std::string key;
          std::string value;
          if (!kv.is_object() || !EtcdWire::ReadBytes(kv, "key", key) ||
              !EtcdWire::ReadBytes(kv, "value", value) ||
              key.compare(0, wirePrefix.size(), wirePrefix) != 0) {
            return false;
          }
          bytesSeen += key.size() + value.size();
          ++entriesSeen;
          lastKey = key;
          any = true;
          entries.Set(key.substr(options.keyPrefix.size()), value);
        }
      }
      bool more = false;
      if (!EtcdWire::ReadFlag(reply, "more", false, more)) {
        return false;
      }
      if (!more) {
        return true;
      }
      if (!any) {
        return false;  // "more" without a key to go on from
      }
      // The next page begins just after the last key of this one.
      start = lastKey;
      start += '\0';
      const std::size_t perEntry = std::max<std::size_t>(
          bytesSeen / std::max<std::size_t>(entriesSeen, 1), 1);
      limit = static_cast<std::int64_t>(
          std::clamp<std::size_t>(kPageBytes / perEntry, 1,
                                  static_cast<std::size_t>(kMostPageEntries)));
    }
  }

  EtcdOptions options;
  EtcdWire::SignInSession session;
  CURL* handle = nullptr;
  // The member asked first: the one that answered last.
  std::size_t current = 0;
  std::string response;
  // The revision the reply of the last successful call gave.
  std::int64_t lastRevision = 0;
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
    impl_->lastRevision = HeaderRevision(reply);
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
    if (!impl_->Call("/v3/kv/put", body, reply)) {
      return false;
    }
    impl_->lastRevision = HeaderRevision(reply);
    return true;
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
    if (deleted == reply.end() || !EtcdWire::ReadInt64(*deleted, count) ||
        count <= 0) {
      return false;
    }
    impl_->lastRevision = HeaderRevision(reply);
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

bool EtcdSettings::GetPrefix(const std::string& prefix, SettingsMap& out,
                             std::int64_t* revision) const {
  // A compaction between two pages makes the revision of the first one
  // unreadable: the whole read starts over once, at the newest revision.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SettingsMap entries;
    std::int64_t at = 0;
    bool firstPageRead = false;
    bool read = false;
    try {
      read = impl_->ReadPages(prefix, entries, at, firstPageRead);
    } catch (const nlohmann::json::exception&) {
      read = false;
    }
    if (read) {
      out = std::move(entries);
      impl_->lastRevision = at;
      if (revision != nullptr) {
        *revision = at;
      }
      return true;
    }
    if (!firstPageRead) {
      return false;  // nothing was read: no reason to expect better now
    }
  }
  return false;
}

bool EtcdSettings::Apply(
    const std::map<std::string, std::optional<std::string>>& changes) {
  if (changes.empty()) {
    return true;
  }
  try {
    std::string body = R"({"success":[)";
    bool first = true;
    for (const auto& [key, value] : changes) {
      if (!first) {
        body += ',';
      }
      first = false;
      if (!AppendOperation(impl_->options.keyPrefix + key, value, body)) {
        return false;
      }
    }
    body += "]}";
    nlohmann::json reply;
    bool succeeded = false;
    if (!impl_->Call("/v3/kv/txn", body, reply) ||
        !EtcdWire::ReadFlag(reply, "succeeded", false, succeeded) ||
        !succeeded) {
      return false;
    }
    impl_->lastRevision = HeaderRevision(reply);
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

bool EtcdSettings::CompareAndSet(const std::string& key,
                                 const std::optional<std::string>& expected,
                                 const std::optional<std::string>& desired) {
  try {
    const std::string wireKey = impl_->options.keyPrefix + key;
    // An absent key is one that was never created: its create revision is
    // 0. A value compare fails on an absent key.
    std::string body = R"({"compare":[{)";
    if (!AppendKeyField(wireKey, body)) {
      return false;
    }
    if (expected) {
      std::string encoded;
      if (!EtcdWire::EncodeBase64(*expected, encoded)) {
        return false;
      }
      body += R"(,"target":"VALUE","result":"EQUAL","value":")";
      body += encoded;
      body += R"("}])";
    } else {
      body += R"(,"target":"CREATE","result":"EQUAL","create_revision":"0"}])";
    }
    // Neither value: the compare alone, which changes nothing.
    if (expected || desired) {
      body += R"(,"success":[)";
      if (!AppendOperation(wireKey, desired, body)) {
        return false;
      }
      body += ']';
    }
    body += '}';
    nlohmann::json reply;
    bool succeeded = false;
    if (!impl_->Call("/v3/kv/txn", body, reply) ||
        !EtcdWire::ReadFlag(reply, "succeeded", false, succeeded)) {
      return false;
    }
    if (!succeeded) {
      return false;
    }
    impl_->lastRevision = HeaderRevision(reply);
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

std::int64_t EtcdSettings::LastRevision() const { return impl_->lastRevision; }

}  // namespace Settings
}  // namespace ZUV
