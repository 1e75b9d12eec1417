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

// Whether a request may take effect on the cluster: a write must never be
// sent again once it may have been taken.
enum class Kind { Read, Write };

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
  explicit Impl(const EtcdOptions& from)
      : options(from),
        session(options),
        refused(EtcdWire::PlaintextRefused(options)) {
    handle = EtcdWire::NewHandle(options, curlError);
    if (handle != nullptr) {
      curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, EtcdWire::AppendToString);
      curl_easy_setopt(handle, CURLOPT_WRITEDATA, &response);
      EtcdWire::ResetOnClose(handle);
    }
  }

  ~Impl() {
    if (handle != nullptr) {
      const EtcdWire::SigpipeGuard guard;  // closing may write to a dead peer
      curl_easy_cleanup(handle);
    }
    EtcdWire::Wipe(response);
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
      return Verdict::NotTaken;
    }
    const long connectMs =
        std::min(timeoutMs, static_cast<long>(options.connectTimeout.count()));
    EtcdWire::SetRequest(handle, options, endpoint, path, body, headers,
                         timeoutMs, std::max(connectMs, 1L));
    response.clear();
    curlError[0] = '\0';
    CURLcode code = CURLE_OK;
    {
      const EtcdWire::SigpipeGuard guard;
      code = curl_easy_perform(handle);
    }
    const EtcdWire::TransferResult result =
        EtcdWire::ResultOf(handle, code, curlError);
    // The list dies with `headers`: no dangling pointer stays behind.
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
    return EtcdWire::Judge(result, response, reply);
  }

  // Sends the request to the members in turn, starting with the one that
  // answered last, until one gives a definite answer or `deadline` passes.
  // Each attempt gets an equal share of the time left among the members
  // not yet tried in this round, and at most half the request timeout, so
  // that a hanging member cannot use up the whole call: a read that a
  // follower forwarded to a leader that just died is sent once more after
  // the election, even when there is only one member to ask.
  //
  // A write goes on to another member only when it certainly was not taken
  // (EtcdWire::MaySendAgain); once it may have been, the call ends with
  // MaybeTaken: sent twice, a write that landed late could undo another
  // client's later one. The next call then starts with the next member.
  //
  // An endpoint that cannot serve as configured (Verdict::Unusable, or
  // refused as plain text) is left out for the rest of the call; once every
  // one is, the call fails at once.
  Verdict Exchange(const char* path, EtcdWire::RequestBody& body, Kind kind,
                   bool withToken, Clock::time_point deadline,
                   nlohmann::json& reply) {
    const bool write = kind == Kind::Write;
    const std::size_t members = options.endpoints.size();
    const long capMs =
        std::max(static_cast<long>(options.requestTimeout.count()) / 2, 1L);
    std::vector<bool> unusable = refused;
    std::size_t usable = static_cast<std::size_t>(
        std::count(unusable.begin(), unusable.end(), false));
    if (usable == 0) {
      return Verdict::Refused;
    }
    while (unusable[current]) {
      current = (current + 1) % members;
    }
    Verdict last = Verdict::NotTaken;
    std::size_t triedInRound = 0;
    while (Clock::now() < deadline) {
      const auto share = static_cast<long>(usable - triedInRound);
      const long timeoutMs = std::clamp(
          EtcdWire::MillisecondsUntil(deadline, 1) / share, 1L, capMs);
      const Verdict verdict =
          Attempt(current, path, body, withToken, timeoutMs, reply);
      const bool moveOn = verdict == Verdict::Unusable ||
                          EtcdWire::MaySendAgain(verdict, write);
      if (!moveOn && verdict != Verdict::MaybeTaken) {
        return verdict;  // a definite answer
      }
      if (verdict == Verdict::Unusable) {
        unusable[current] = true;
        if (--usable == 0) {
          return Verdict::Unusable;
        }
      } else {
        last = verdict;
        ++triedInRound;
      }
      do {
        current = (current + 1) % members;
      } while (unusable[current]);
      if (!moveOn) {
        return verdict;  // a write that may have been taken
      }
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
    return last;
  }

  // Signs in; the verdict of the sign-in (Unauthenticated when the member
  // answered without a token).
  Verdict Authenticate(Clock::time_point deadline) {
    Verdict verdict = Verdict::NotTaken;
    const bool signedIn =
        session.SignIn([&](const std::string& text, nlohmann::json& reply) {
          EtcdWire::RequestBody body(text, /*secret=*/true);
          verdict = Exchange("/v3/auth/authenticate", body, Kind::Read,
                             /*withToken=*/false, deadline, reply);
          EtcdWire::Wipe(response);
          return verdict == Verdict::Ok;
        });
    if (signedIn) {
      return Verdict::Ok;
    }
    return verdict == Verdict::Ok || verdict == Verdict::Refused
               ? Verdict::Unauthenticated
               : verdict;
  }

  // One operation: a token first when the cluster needs one, then the
  // request; a refused token is renewed once. Sets `failure` from the
  // verdict; true on a definite answer.
  bool Call(const char* path, const std::string& text, Kind kind,
            nlohmann::json& reply) {
    const Verdict verdict = Run(path, text, kind, reply);
    failure = EtcdWire::FailureOf(verdict, kind == Kind::Write);
    return verdict == Verdict::Ok;
  }

  // One transaction (/v3/kv/txn) of `text`. True when the member answered
  // whether it succeeded, in `succeeded`; when it did, `lastRevision` is
  // the transaction's. False when the call failed, or with OutcomeUnknown
  // when the answer does not say, for then what it did is not known.
  bool Transaction(const std::string& text, bool& succeeded) {
    nlohmann::json reply;
    if (!Call("/v3/kv/txn", text, Kind::Write, reply)) {
      return false;
    }
    if (!EtcdWire::ReadFlag(reply, "succeeded", false, succeeded)) {
      failure = EtcdFailure::OutcomeUnknown;
      return false;
    }
    if (succeeded) {
      lastRevision = HeaderRevision(reply);
    }
    return true;
  }

  Verdict Run(const char* path, const std::string& text, Kind kind,
              nlohmann::json& reply) {
    if (handle == nullptr) {
      return Verdict::NotTaken;
    }
    if (std::find(refused.begin(), refused.end(), false) == refused.end()) {
      return Verdict::Refused;  // no endpoint, or none it may ask
    }
    EtcdWire::RequestBody body(text, /*secret=*/false,
                               /*sendOnce=*/kind == Kind::Write);
    const Clock::time_point deadline = Clock::now() + options.requestTimeout;
    const bool needsToken = session.Required();
    if (needsToken && !session.HasToken()) {
      const Verdict signIn = Authenticate(deadline);
      if (signIn != Verdict::Ok) {
        return signIn;
      }
    }
    Verdict verdict = Exchange(path, body, kind, needsToken, deadline, reply);
    if (verdict == Verdict::TokenExpired && needsToken) {
      // Refused before it was proposed: safe to send again, writes too.
      const Verdict signIn = Authenticate(deadline);
      if (signIn != Verdict::Ok) {
        return signIn;
      }
      verdict = Exchange(path, body, kind, needsToken, deadline, reply);
    }
    return verdict;
  }

  // The key as it goes on the wire: prefix and key, base64-encoded.
  bool WireKey(const std::string& key, std::string& encoded) const {
    return EtcdWire::EncodeBase64(options.keyPrefix + key, encoded);
  }

  // Where a read of a prefix in pages stands.
  struct PageCursor {
    std::string wirePrefix;  // the prefix as on the wire
    std::string end;         // the end of its range, base64-encoded
    std::string start;       // the first key of the next page
    std::int64_t limit = kFirstPageEntries;
    std::int64_t revision = 0;  // of the first page; 0 before it
    std::size_t bytes = 0;      // of the entries read so far
    std::size_t entries = 0;
    bool more = true;
  };

  // Reads the next page into `entries`; false when it cannot be read or
  // its answer is not understood.
  bool ReadPage(PageCursor& cursor, SettingsMap& entries) {
    std::string body = "{";
    if (!AppendKeyField(cursor.start, body)) {
      return false;
    }
    body += R"(,"range_end":")" + cursor.end + R"(","limit":)" +
            std::to_string(cursor.limit);
    if (cursor.revision > 0) {
      body += R"(,"revision":)" + std::to_string(cursor.revision);
    }
    if (options.serializableReads) {
      body += R"(,"serializable":true)";
    }
    body += '}';
    nlohmann::json reply;
    if (!Call("/v3/kv/range", body, Kind::Read, reply)) {
      return false;
    }
    if (cursor.revision == 0) {
      cursor.revision = HeaderRevision(reply);
      if (cursor.revision <= 0) {
        return false;
      }
    }
    const auto kvs = reply.find("kvs");
    const nlohmann::json none = nlohmann::json::array();
    const nlohmann::json& list = kvs == reply.end() ? none : *kvs;
    if (!list.is_array() ||
        !EtcdWire::ReadFlag(reply, "more", false, cursor.more) ||
        (cursor.more && list.empty())) {
      return false;  // "more" needs a last key to go on from
    }
    std::string key;
    for (const auto& kv : list) {
      std::string value;
      if (!kv.is_object() || !EtcdWire::ReadBytes(kv, "key", key) ||
          !EtcdWire::ReadBytes(kv, "value", value) ||
          key.compare(0, cursor.wirePrefix.size(), cursor.wirePrefix) != 0) {
        return false;
      }
      cursor.bytes += key.size() + value.size();
      ++cursor.entries;
      entries.Set(key.substr(options.keyPrefix.size()), value);
    }
    // The next page begins just after the last key of this one, and holds
    // about kPageBytes by the entries' size so far.
    cursor.start = key + '\0';
    const std::size_t perEntry = std::max<std::size_t>(
        cursor.bytes / std::max<std::size_t>(cursor.entries, 1), 1);
    cursor.limit = static_cast<std::int64_t>(std::clamp<std::size_t>(
        kPageBytes / perEntry, 1, static_cast<std::size_t>(kMostPageEntries)));
    return true;
  }

  // Reads every entry under `prefix` (the caller's) page by page into
  // `entries`, under the caller's keys, all at the revision of the first
  // page, which goes to `at`. `firstPageRead` tells whether that page came.
  bool ReadPages(const std::string& prefix, SettingsMap& entries,
                 std::int64_t& at, bool& firstPageRead) {
    PageCursor cursor;
    cursor.wirePrefix = options.keyPrefix + prefix;
    if (!EtcdWire::EncodeBase64(EtcdWire::PrefixRangeEnd(cursor.wirePrefix),
                                cursor.end)) {
      return false;
    }
    // The empty prefix begins at the lowest key there is.
    cursor.start =
        cursor.wirePrefix.empty() ? std::string(1, '\0') : cursor.wirePrefix;
    while (cursor.more) {
      const bool read = ReadPage(cursor, entries);
      firstPageRead = cursor.revision > 0;
      if (!read) {
        return false;
      }
    }
    at = cursor.revision;
    return true;
  }

  EtcdOptions options;
  EtcdWire::SignInSession session;
  // Endpoints never asked: plain text where the options forbid it.
  const std::vector<bool> refused;
  CURL* handle = nullptr;
  char curlError[CURL_ERROR_SIZE] = {};
  // The member asked first: the one that answered last.
  std::size_t current = 0;
  std::string response;
  // The revision the reply of the last successful call gave.
  std::int64_t lastRevision = 0;
  EtcdFailure failure = EtcdFailure::None;
};

EtcdSettings::EtcdSettings(const EtcdOptions& options)
    : impl_(std::make_unique<Impl>(options)) {}

EtcdSettings::~EtcdSettings() = default;

EtcdFailure EtcdSettings::LastFailure() const { return impl_->failure; }

bool EtcdSettings::Get(const std::string& key, std::string& value) const {
  impl_->failure = EtcdFailure::Refused;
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
    if (!impl_->Call("/v3/kv/range", body, Kind::Read, reply)) {
      return false;
    }
    const auto kvs = reply.find("kvs");
    if (kvs == reply.end() || !kvs->is_array() || kvs->empty()) {
      impl_->failure = EtcdFailure::Absent;
      return false;
    }
    std::string found;
    if (!kvs->front().is_object() ||
        !EtcdWire::ReadBytes(kvs->front(), "value", found)) {
      impl_->failure = EtcdFailure::Refused;
      return false;
    }
    value.swap(found);
    impl_->lastRevision = HeaderRevision(reply);
    return true;
  } catch (const nlohmann::json::exception&) {
    impl_->failure = EtcdFailure::Refused;
    return false;
  }
}

bool EtcdSettings::Set(const std::string& key, const std::string& value) {
  impl_->failure = EtcdFailure::Refused;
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
    if (!impl_->Call("/v3/kv/put", body, Kind::Write, reply)) {
      return false;
    }
    impl_->lastRevision = HeaderRevision(reply);
    return true;
  } catch (const nlohmann::json::exception&) {
    impl_->failure = EtcdFailure::Refused;
    return false;
  }
}

bool EtcdSettings::Unset(const std::string& key) {
  impl_->failure = EtcdFailure::Refused;
  try {
    std::string wireKey;
    if (!impl_->WireKey(key, wireKey)) {
      return false;
    }
    const std::string body = R"({"key":")" + wireKey + R"("})";
    nlohmann::json reply;
    if (!impl_->Call("/v3/kv/deleterange", body, Kind::Write, reply)) {
      return false;
    }
    const auto deleted = reply.find("deleted");
    std::int64_t count = 0;
    if (deleted != reply.end() && EtcdWire::ReadInt64(*deleted, count) &&
        count > 0) {
      impl_->lastRevision = HeaderRevision(reply);
      return true;
    }
    // A missing "deleted" is the gateway's way of writing 0.
    impl_->failure =
        deleted == reply.end() || EtcdWire::ReadInt64(*deleted, count)
            ? EtcdFailure::Absent
            : EtcdFailure::Refused;
    return false;
  } catch (const nlohmann::json::exception&) {
    impl_->failure = EtcdFailure::Refused;
    return false;
  }
}

bool EtcdSettings::GetPrefix(const std::string& prefix, SettingsMap& out,
                             std::int64_t* revision) const {
  // A compaction between two pages makes the revision of the first one
  // unreadable (a refusal): the whole read starts over once, at the newest
  // revision.
  for (int attempt = 0; attempt < 2; ++attempt) {
    impl_->failure = EtcdFailure::Refused;
    SettingsMap entries;
    std::int64_t at = 0;
    bool firstPageRead = false;
    bool read = false;
    try {
      read = impl_->ReadPages(prefix, entries, at, firstPageRead);
    } catch (const nlohmann::json::exception&) {
      impl_->failure = EtcdFailure::Refused;
      return false;
    }
    if (read) {
      out = std::move(entries);
      impl_->lastRevision = at;
      impl_->failure = EtcdFailure::None;
      if (revision != nullptr) {
        *revision = at;
      }
      return true;
    }
    if (!firstPageRead || impl_->failure != EtcdFailure::Refused) {
      return false;
    }
  }
  return false;
}

bool EtcdSettings::Apply(
    const std::map<std::string, std::optional<std::string>>& changes) {
  impl_->failure = EtcdFailure::None;
  if (changes.empty()) {
    return true;
  }
  impl_->failure = EtcdFailure::Refused;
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
    bool succeeded = false;
    if (!impl_->Transaction(body, succeeded)) {
      return false;
    }
    if (!succeeded) {
      // A transaction without a compare always succeeds: an answer that
      // says otherwise is not understood, and what it did is not known.
      impl_->failure = EtcdFailure::OutcomeUnknown;
      return false;
    }
    return true;
  } catch (const nlohmann::json::exception&) {
    impl_->failure = EtcdFailure::Refused;
    return false;
  }
}

bool EtcdSettings::CompareAndSet(const std::string& key,
                                 const std::optional<std::string>& expected,
                                 const std::optional<std::string>& desired) {
  impl_->failure = EtcdFailure::Refused;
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
    bool succeeded = false;
    if (!impl_->Transaction(body, succeeded)) {
      return false;
    }
    if (!succeeded) {
      impl_->failure = EtcdFailure::CompareFailed;
      return false;
    }
    return true;
  } catch (const nlohmann::json::exception&) {
    impl_->failure = EtcdFailure::Refused;
    return false;
  }
}

std::int64_t EtcdSettings::LastRevision() const { return impl_->lastRevision; }

}  // namespace Settings
}  // namespace ZUV
