#include <pthread.h>
#include <csignal>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <initializer_list>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "etcd/EtcdSettings.h"
#include "etcd/EtcdWire.h"

namespace ZUV {
namespace Settings {

namespace {

using EtcdWire::Clock;
using EtcdWire::Verdict;

// Waits between reconnection rounds once every member has failed: from the
// first to the last, doubling.
constexpr std::chrono::milliseconds kFirstBackoff{100};
constexpr std::chrono::milliseconds kLastBackoff{1000};
// The longest the thread sleeps in libcurl without looking at the clock (a
// stop wakes it at once).
constexpr long kPollMs = 250;

// How a stream to one member ended.
enum class StreamEnd {
  Failed,   // the member or the connection failed: try another one
  Restart,  // the revision was compacted away: watch again from now
  Stopped   // the watcher is being destroyed
};

struct Transfer {
  CURL* handle = nullptr;
  bool done = false;
  CURLcode code = CURLE_OK;
};

}  // namespace

struct EtcdWatcher::Impl {
  Impl(const EtcdOptions& from, const std::string& prefix, Callback onChange,
       RevisionCallback onRevision, std::int64_t startRevision)
      : options(from),
        watchKey(from.keyPrefix + prefix),
        callback(std::move(onChange)),
        revisionCallback(std::move(onRevision)),
        nextRevision(startRevision > 0 ? startRevision : 0) {
    if (options.user.empty()) {
      EtcdWire::Wipe(options.password);
    }
    EtcdWire::InitialiseCurl();
    multi = curl_multi_init();
    stream = EtcdWire::NewHandle(options);
    probe = EtcdWire::NewHandle(options);
    auth = EtcdWire::NewHandle(options);
  }

  ~Impl() {
    const EtcdWire::SigpipeGuard guard;  // closing may write to a dead peer
    for (CURL* handle : {stream, probe, auth}) {
      if (handle != nullptr) {
        curl_easy_cleanup(handle);
      }
    }
    if (multi != nullptr) {
      curl_multi_cleanup(multi);
    }
    EtcdWire::Wipe(options.password);
    EtcdWire::Wipe(token);
  }

  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  void Start() {
    if (multi == nullptr || stream == nullptr || probe == nullptr ||
        auth == nullptr || options.endpoints.empty()) {
      return;  // never watching; WaitUntilWatching reports it
    }
    try {
      thread = std::thread([this] { Run(); });
      started = true;
    } catch (const std::system_error&) {
      // No thread to be had: the watcher never watches, which
      // WaitUntilWatching reports.
    }
  }

  void Stop() {
    {
      const std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    changed.notify_all();
    if (multi != nullptr) {
      curl_multi_wakeup(multi);
    }
    if (thread.joinable()) {
      thread.join();
    }
  }

  bool Stopping() const { return stopping.load(std::memory_order_acquire); }

  void SetWatching(bool now) {
    {
      const std::lock_guard<std::mutex> lock(mutex);
      watching = now;
    }
    changed.notify_all();
  }

  // The watcher's thread: one stream after another until stopped.
  void Run() {
    // This thread runs nothing but libcurl: SIGPIPE stays away from it for
    // good (see SigpipeGuard).
    const sigset_t pipe = EtcdWire::SigpipeSet();
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    std::size_t endpoint = 0;
    std::size_t failedInRound = 0;
    std::chrono::milliseconds backoff = kFirstBackoff;
    while (!Stopping()) {
      established = false;
      const StreamEnd end = Watch(endpoint);
      SetWatching(false);
      if (end == StreamEnd::Stopped || Stopping()) {
        break;
      }
      if (established || end == StreamEnd::Restart) {
        failedInRound = 0;
        backoff = kFirstBackoff;
      }
      if (end == StreamEnd::Restart) {
        continue;  // the same member, at once
      }
      endpoint = (endpoint + 1) % options.endpoints.size();
      if (++failedInRound >= options.endpoints.size()) {
        failedInRound = 0;
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, backoff, [this] { return Stopping(); });
        backoff = std::min(backoff * 2, kLastBackoff);
      }
    }
  }

  // One pass over the multi handle: moves its transfers on, marks those of
  // `transfers` that finished, and when none has, waits up to `waitMs` for
  // activity. Callers loop on it until theirs is done or the watcher stops.
  void Pump(std::initializer_list<Transfer*> transfers, long waitMs) const {
    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE) {
        continue;
      }
      for (Transfer* transfer : transfers) {
        if (transfer->handle == message->easy_handle) {
          transfer->done = true;
          transfer->code = message->data.result;
        }
      }
    }
    if (std::any_of(transfers.begin(), transfers.end(),
                    [](const Transfer* transfer) { return transfer->done; })) {
      return;
    }
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(waitMs), nullptr);
  }

  // Sets one POST to `path` of member `endpoint` on `handle`, its answer
  // going to `write` with `data`. The connection attempt is limited by the
  // connect timeout, a `timeLimited` transfer as a whole by the request
  // timeout (each at least a millisecond: 0 would mean none).
  void SetUp(CURL* handle, std::size_t endpoint, const char* path,
             const std::string& body, const EtcdWire::Headers& headers,
             bool timeLimited, curl_write_callback write, void* data) const {
    const long totalMs =
        timeLimited
            ? std::max(static_cast<long>(options.requestTimeout.count()), 1L)
            : 0L;
    EtcdWire::SetRequest(
        handle, EtcdWire::EndpointUrl(options, endpoint, path), body, headers,
        totalMs,
        std::max(static_cast<long>(options.connectTimeout.count()), 1L));
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, write);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, data);
  }

  // One request on its own through the multi handle, so that a stop
  // interrupts it. Verdict::Fail when stopped.
  Verdict Exchange(CURL* handle, std::size_t endpoint, const char* path,
                   const std::string& body, bool withToken,
                   nlohmann::json& reply) const {
    const EtcdWire::Headers headers(withToken ? token : std::string());
    if (!headers.Valid()) {
      return Verdict::Fail;
    }
    std::string response;
    SetUp(handle, endpoint, path, body, headers, /*timeLimited=*/true,
          EtcdWire::AppendToString, &response);
    Transfer transfer{handle};
    curl_multi_add_handle(multi, handle);
    while (!transfer.done && !Stopping()) {
      Pump({&transfer}, kPollMs);
    }
    curl_multi_remove_handle(multi, handle);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
    if (!transfer.done) {
      return Verdict::Fail;
    }
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    return EtcdWire::Judge(transfer.code, status, response, reply);
  }

  bool Authenticate(std::size_t endpoint) {
    return EtcdWire::Authenticate(
        options, token, [&](const std::string& body, nlohmann::json& reply) {
          return Exchange(auth, endpoint, "/v3/auth/authenticate", body,
                          /*withToken=*/false, reply);
        });
  }

  // The first key of the watched range. An empty prefix watches every key:
  // from "\0" to the end.
  std::string FirstKey() const {
    return watchKey.empty() ? std::string(1, '\0') : watchKey;
  }

  std::string CreateRequest() const {
    std::string key;
    std::string end;
    if (!EtcdWire::EncodeBase64(FirstKey(), key) ||
        !EtcdWire::EncodeBase64(EtcdWire::PrefixRangeEnd(watchKey), end)) {
      return {};
    }
    std::string body = R"({"create_request":{"key":")" + key +
                       R"(","range_end":")" + end + "\"";
    if (nextRevision > 0) {
      body += R"(,"start_revision":)" + std::to_string(nextRevision);
    }
    body += "}}";
    return body;
  }

  // The small read that tells whether a quiet stream's member still serves.
  struct Check {
    Check(std::string request, const std::string& token, CURL* handle)
        : body(std::move(request)), headers(token), transfer{handle} {}
    std::string body;
    EtcdWire::Headers headers;
    std::string response;
    Transfer transfer;
  };

  // Puts the check on the multi handle; false when it cannot be made.
  bool StartCheck(Check& check, std::size_t endpoint) const {
    if (check.body.empty() || !check.headers.Valid()) {
      return false;
    }
    check.response.clear();
    check.transfer.done = false;
    SetUp(probe, endpoint, "/v3/kv/range", check.body, check.headers,
          /*timeLimited=*/true, EtcdWire::AppendToString, &check.response);
    curl_multi_add_handle(multi, probe);
    return true;
  }

  // Judges a finished check: true when the member answered it.
  bool CheckPassed(Check& check) {
    check.transfer.done = false;
    long status = 0;
    curl_easy_getinfo(probe, CURLINFO_RESPONSE_CODE, &status);
    nlohmann::json reply;
    const Verdict verdict =
        EtcdWire::Judge(check.transfer.code, status, check.response, reply);
    if (verdict == Verdict::Ok) {
      lastHeard = Clock::now();
      return true;
    }
    if (verdict == Verdict::TokenExpired) {
      EtcdWire::Wipe(token);
    }
    return false;
  }

  // One stream to one member, until it fails, must restart or is stopped.
  StreamEnd Watch(std::size_t endpoint) {
    if (!options.user.empty() && token.empty() && !Authenticate(endpoint)) {
      return Stopping() ? StreamEnd::Stopped : StreamEnd::Failed;
    }
    const std::string body = CreateRequest();
    if (body.empty()) {
      return StreamEnd::Failed;
    }
    const EtcdWire::Headers headers(options.user.empty() ? std::string()
                                                         : token);
    if (!headers.Valid()) {
      return StreamEnd::Failed;
    }
    // The stream lasts as long as the watch: no limit on the whole transfer.
    SetUp(stream, endpoint, "/v3/watch", body, headers, /*timeLimited=*/false,
          OnStreamData, this);
    pending.clear();
    streamEnd = StreamEnd::Failed;
    streamOver = false;
    lastHeard = Clock::now();

    // A quiet stream is checked with a small read now and then: a member
    // that hangs (stopped, cut off from its peers) would otherwise keep the
    // watcher silent forever.
    Check check(ProbeRequest(), token, probe);
    const auto quietLimit = std::max<Clock::duration>(
        options.requestTimeout, std::chrono::milliseconds(1000));
    bool probing = false;

    Transfer streamTransfer{stream};
    curl_multi_add_handle(multi, stream);
    while (!Stopping() && !streamOver && !streamTransfer.done) {
      if (!probing && Clock::now() - lastHeard >= quietLimit) {
        probing = StartCheck(check, endpoint);
      }
      Pump({&streamTransfer, &check.transfer}, kPollMs);
      if (probing && check.transfer.done) {
        curl_multi_remove_handle(multi, probe);
        probing = false;
        if (!CheckPassed(check)) {
          break;  // the member does not serve: leave it
        }
      }
    }
    if (probing) {
      curl_multi_remove_handle(multi, probe);
    }
    curl_multi_remove_handle(multi, stream);
    curl_easy_setopt(stream, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(probe, CURLOPT_HTTPHEADER, nullptr);
    if (Stopping()) {
      return StreamEnd::Stopped;
    }
    if (!streamOver && !pending.empty()) {
      HandleLine(pending);  // an error answer without a final line feed
    }
    return streamOver ? streamEnd : StreamEnd::Failed;
  }

  std::string ProbeRequest() const {
    std::string key;
    if (!EtcdWire::EncodeBase64(FirstKey(), key)) {
      return {};
    }
    return R"({"key":")" + key + R"(","count_only":true})";
  }

  static size_t OnStreamData(char* data, size_t size, size_t count,
                             void* self) {
    auto* impl = static_cast<Impl*>(self);
    const size_t bytes = size * count;
    try {
      impl->lastHeard = Clock::now();
      impl->pending.append(data, bytes);
      std::size_t start = 0;
      for (;;) {
        const std::size_t end = impl->pending.find('\n', start);
        if (end == std::string::npos) {
          break;
        }
        const bool goOn =
            impl->HandleLine(impl->pending.substr(start, end - start));
        start = end + 1;
        if (!goOn) {
          impl->pending.clear();
          return 0;  // ends the transfer
        }
      }
      impl->pending.erase(0, start);
    } catch (const std::bad_alloc&) {
      return 0;
    } catch (const nlohmann::json::exception&) {
      // Not to escape through libcurl's C frames: a message the checks
      // above missed ends this stream as failed, and the watcher goes on
      // through a new one.
      impl->pending.clear();
      impl->EndStream(StreamEnd::Failed);
      return 0;
    }
    return impl->Stopping() ? 0 : bytes;
  }

  // Ends the stream with `how`; false, so that the caller aborts it.
  bool EndStream(StreamEnd how) {
    streamOver = true;
    streamEnd = how;
    return false;
  }

  // One JSON object of the stream. False ends the stream.
  bool HandleLine(const std::string& line) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) {
      return true;
    }
    const nlohmann::json message =
        nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (message.is_discarded() || !message.is_object()) {
      return EndStream(StreamEnd::Failed);
    }
    const auto result = message.find("result");
    if (result == message.end() || !result->is_object()) {
      if (EtcdWire::RefusesToken(message)) {
        EtcdWire::Wipe(token);
      }
      return EndStream(StreamEnd::Failed);
    }
    std::int64_t compacted = 0;
    const auto compactField = result->find("compact_revision");
    if (compactField != result->end() &&
        EtcdWire::ReadInt64(*compactField, compacted) && compacted > 0) {
      // The revision to resume from is gone: watch again from the current
      // revision and tell the callback once the new watch stands.
      resyncPending = true;
      nextRevision = 0;
      return EndStream(StreamEnd::Restart);
    }
    bool canceled = false;
    bool created = false;
    if (!EtcdWire::ReadFlag(*result, "canceled", false, canceled) ||
        !EtcdWire::ReadFlag(*result, "created", false, created) || canceled) {
      return EndStream(StreamEnd::Failed);
    }
    if (created && !Established(*result)) {
      return EndStream(StreamEnd::Failed);
    }
    const auto events = result->find("events");
    if (events == result->end() || !events->is_array()) {
      return true;
    }
    const std::int64_t first = nextRevision;
    std::int64_t last = 0;
    // A message holds whole revisions: etcd never splits the events of one
    // revision over two messages. They are checked all first, so that a
    // malformed one delivers nothing of its revision.
    std::vector<EtcdEvent> batch;
    batch.reserve(events->size());
    for (const auto& change : *events) {
      EtcdEvent event;
      if (!ReadEvent(change, event)) {
        return EndStream(StreamEnd::Failed);
      }
      last = std::max(last, event.revision);
      // Never twice: a member may replay what was already delivered.
      if (event.revision >= first) {
        batch.push_back(std::move(event));
      }
    }
    DeliverByRevision(batch);
    nextRevision = std::max(nextRevision, last + 1);
    return true;
  }

  // The message that says the watch stands: from here on it is watching.
  // False when it does not carry the current revision.
  bool Established(const nlohmann::json& result) {
    std::int64_t current = 0;
    const auto header = result.find("header");
    if (header == result.end() || !header->is_object() ||
        !EtcdWire::ReadInt64(header->value("revision", nlohmann::json()),
                             current)) {
      return false;
    }
    if (nextRevision == 0) {
      nextRevision = current + 1;
    }
    established = true;
    if (resyncPending) {
      resyncPending = false;
      EtcdEvent event;
      event.type = EtcdEvent::Type::Resync;
      event.revision = nextRevision - 1;
      Deliver(event);
    }
    SetWatching(true);
    return true;
  }

  bool ReadEvent(const nlohmann::json& change, EtcdEvent& event) const {
    if (!change.is_object()) {
      return false;
    }
    const auto kv = change.find("kv");
    if (kv == change.end() || !kv->is_object()) {
      return false;
    }
    std::string type;
    if (!EtcdWire::ReadString(change, "type", "PUT", type)) {
      return false;
    }
    event.type =
        type == "DELETE" ? EtcdEvent::Type::Delete : EtcdEvent::Type::Put;
    std::string key;
    const auto revision = kv->find("mod_revision");
    if (!EtcdWire::ReadBytes(*kv, "key", key) || revision == kv->end() ||
        !EtcdWire::ReadInt64(*revision, event.revision)) {
      return false;
    }
    if (key.compare(0, options.keyPrefix.size(), options.keyPrefix) != 0) {
      return false;
    }
    event.key = key.substr(options.keyPrefix.size());
    return event.type != EtcdEvent::Type::Put ||
           EtcdWire::ReadBytes(*kv, "value", event.value);
  }

  // Hands `events` (in revision order) to the callback: one by one, or one
  // revision at a time, sorted by key.
  void DeliverByRevision(std::vector<EtcdEvent>& events) {
    if (!revisionCallback) {
      for (const EtcdEvent& event : events) {
        Deliver(event);
      }
      return;
    }
    auto begin = events.begin();
    while (begin != events.end()) {
      auto end = std::find_if(begin, events.end(), [&](const EtcdEvent& e) {
        return e.revision != begin->revision;
      });
      std::vector<EtcdEvent> revision(std::make_move_iterator(begin),
                                      std::make_move_iterator(end));
      std::stable_sort(
          revision.begin(), revision.end(),
          [](const EtcdEvent& a, const EtcdEvent& b) { return a.key < b.key; });
      DeliverRevision(revision);
      begin = end;
    }
  }

  void DeliverRevision(const std::vector<EtcdEvent>& events) {
    if (Stopping() || events.empty()) {
      return;
    }
    try {
      revisionCallback(events);
    } catch (...) {
      std::terminate();
    }
  }

  void Deliver(const EtcdEvent& event) {
    if (revisionCallback) {
      DeliverRevision(std::vector<EtcdEvent>{event});
      return;
    }
    if (Stopping() || !callback) {
      return;
    }
    // The callback runs inside libcurl's C frames, which an exception must
    // not cross.
    try {
      callback(event);
    } catch (...) {
      std::terminate();
    }
  }

  // Fixed at construction.
  EtcdOptions options;
  const std::string watchKey;
  const Callback callback;
  const RevisionCallback revisionCallback;
  CURLM* multi = nullptr;
  CURL* stream = nullptr;
  CURL* probe = nullptr;
  CURL* auth = nullptr;

  // The watcher's thread alone.
  std::string token;
  std::int64_t nextRevision;
  bool resyncPending = false;
  bool established = false;
  std::string pending;
  StreamEnd streamEnd = StreamEnd::Failed;
  bool streamOver = false;
  Clock::time_point lastHeard;

  // Shared with the owner's thread.
  std::atomic<bool> stopping{false};
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool watching = false;
  // Set before the owner's first wait, never changed afterwards.
  bool started = false;
  std::thread thread;
};

EtcdWatcher::EtcdWatcher(const EtcdOptions& options, const std::string& prefix,
                         Callback callback, std::int64_t startRevision)
    : impl_(std::make_unique<Impl>(options, prefix, std::move(callback),
                                   RevisionCallback(), startRevision)) {
  impl_->Start();
}

EtcdWatcher::EtcdWatcher(const EtcdOptions& options, const std::string& prefix,
                         RevisionCallback callback, std::int64_t startRevision)
    : impl_(std::make_unique<Impl>(options, prefix, Callback(),
                                   std::move(callback), startRevision)) {
  impl_->Start();
}

EtcdWatcher::~EtcdWatcher() { impl_->Stop(); }

bool EtcdWatcher::WaitUntilWatching(std::chrono::milliseconds timeout) const {
  if (!impl_->started) {
    return false;
  }
  std::unique_lock<std::mutex> lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout,
                                 [this] { return impl_->watching; });
}

}  // namespace Settings
}  // namespace ZUV
