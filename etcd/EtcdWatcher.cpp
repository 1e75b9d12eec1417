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

#include "etcd/EtcdWatcher.h"
#include "etcd/internal/SignIn.h"
#include "etcd/internal/Transport.h"
#include "etcd/internal/WatchStream.h"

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
// The shortest quiet time after which a stream is checked, whatever the
// options say.
constexpr std::chrono::milliseconds kShortestCheckInterval{100};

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

struct ZUV_SETTINGS_ETCD_LOCAL EtcdWatcher::Impl final : EtcdWire::WatchSink {
  Impl(const EtcdOptions& from, const std::string& prefix, Callback onChange,
       RevisionCallback onRevision, std::int64_t startRevision)
      : options(from),
        session(options),
        callback(std::move(onChange)),
        revisionCallback(std::move(onRevision)),
        reader(from.keyPrefix, from.keyPrefix + prefix, startRevision),
        refused(EtcdWire::PlaintextRefused(options)) {
    EtcdWire::InitialiseCurl();
    multi = curl_multi_init();
    stream = EtcdWire::NewHandle(options, nullptr);
    probe = EtcdWire::NewHandle(options, nullptr);
    auth = EtcdWire::NewHandle(options, nullptr);
  }

  ~Impl() override {
    const EtcdWire::SigpipeGuard guard;  // closing may write to a dead peer
    for (CURL* handle : {stream, probe, auth}) {
      if (handle != nullptr) {
        curl_easy_cleanup(handle);
      }
    }
    if (multi != nullptr) {
      curl_multi_cleanup(multi);
    }
  }

  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  void Start() {
    if (multi == nullptr || stream == nullptr || probe == nullptr ||
        auth == nullptr ||
        std::find(refused.begin(), refused.end(), false) == refused.end()) {
      return;  // never watching (no endpoint it may use); WaitUntilWatching
               // reports it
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
    std::size_t endpoint = NextUsable(options.endpoints.size() - 1);
    const auto usable = static_cast<std::size_t>(
        std::count(refused.begin(), refused.end(), false));
    std::size_t failedInRound = 0;
    std::chrono::milliseconds backoff = kFirstBackoff;
    while (!Stopping()) {
      const StreamEnd end = Watch(endpoint);
      SetWatching(false);
      if (end == StreamEnd::Stopped || Stopping()) {
        break;
      }
      if (reader.Established() || end == StreamEnd::Restart) {
        failedInRound = 0;
        backoff = kFirstBackoff;
      }
      if (end == StreamEnd::Restart) {
        continue;  // the same member, at once
      }
      endpoint = NextUsable(endpoint);
      if (++failedInRound >= usable) {
        failedInRound = 0;
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, backoff, [this] { return Stopping(); });
        backoff = std::min(backoff * 2, kLastBackoff);
      }
    }
  }

  // The endpoint after `endpoint` that is not refused as plain text.
  std::size_t NextUsable(std::size_t endpoint) const {
    do {
      endpoint = (endpoint + 1) % options.endpoints.size();
    } while (refused[endpoint]);
    return endpoint;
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
             EtcdWire::RequestBody& body, const EtcdWire::Headers& headers,
             bool timeLimited, curl_write_callback write, void* data) const {
    const long totalMs =
        timeLimited
            ? std::max(static_cast<long>(options.requestTimeout.count()), 1L)
            : 0L;
    EtcdWire::SetRequest(
        handle, options, endpoint, path, body, headers, totalMs,
        std::max(static_cast<long>(options.connectTimeout.count()), 1L));
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, write);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, data);
  }

  // One request on its own through the multi handle, so that a stop
  // interrupts it. Verdict::NotTaken when stopped.
  Verdict Exchange(CURL* handle, std::size_t endpoint, const char* path,
                   EtcdWire::RequestBody& body, bool withToken,
                   nlohmann::json& reply) const {
    const EtcdWire::Headers headers(withToken ? session.Token()
                                              : std::string());
    if (!headers.Valid()) {
      return Verdict::NotTaken;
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
      return Verdict::NotTaken;
    }
    const Verdict verdict = EtcdWire::Judge(
        EtcdWire::ResultOf(handle, transfer.code, nullptr), response, reply);
    EtcdWire::Wipe(response);  // a sign-in's reply holds the token
    return verdict;
  }

  bool Authenticate(std::size_t endpoint) {
    return session.SignIn([&](const std::string& text, nlohmann::json& reply) {
      EtcdWire::RequestBody body(text, /*secret=*/true);
      return Exchange(auth, endpoint, "/v3/auth/authenticate", body,
                      /*withToken=*/false, reply) == Verdict::Ok;
    });
  }

  // The small read that tells whether a quiet stream's member still serves.
  struct Check {
    Check(std::string request, const std::string& token, CURL* handle)
        : text(std::move(request)), headers(token), transfer{handle} {}
    std::string text;
    EtcdWire::RequestBody body{text};
    EtcdWire::Headers headers;
    std::string response;
    Transfer transfer;
  };

  // Puts the check on the multi handle; false when it cannot be made.
  bool StartCheck(Check& check, std::size_t endpoint) const {
    if (check.text.empty() || !check.headers.Valid()) {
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
    nlohmann::json reply;
    const Verdict verdict =
        EtcdWire::Judge(EtcdWire::ResultOf(probe, check.transfer.code, nullptr),
                        check.response, reply);
    if (verdict == Verdict::Ok) {
      lastHeard = Clock::now();
      return true;
    }
    if (verdict == Verdict::TokenExpired) {
      session.Forget();
    }
    return false;
  }

  // One stream to one member, until it fails, must restart or is stopped.
  StreamEnd Watch(std::size_t endpoint) {
    if (session.Required() && !session.HasToken() && !Authenticate(endpoint)) {
      return Stopping() ? StreamEnd::Stopped : StreamEnd::Failed;
    }
    const std::string text = reader.CreateRequest();
    if (text.empty()) {
      return StreamEnd::Failed;
    }
    EtcdWire::RequestBody body(text);
    const EtcdWire::Headers headers(session.Token());
    if (!headers.Valid()) {
      return StreamEnd::Failed;
    }
    // The stream lasts as long as the watch: no limit on the whole transfer.
    SetUp(stream, endpoint, "/v3/watch", body, headers, /*timeLimited=*/false,
          OnStreamData, this);
    reader.Begin();
    streamEnd = StreamEnd::Failed;
    streamOver = false;
    lastHeard = Clock::now();

    // A quiet stream is checked with a small read now and then: a member
    // that hangs (stopped, cut off from its peers) would otherwise keep the
    // watcher silent forever. An established stream is checked every
    // watchCheckInterval; one the member has not yet set up (a member that
    // is starting may hold it without a word) already after requestTimeout,
    // as any request, so that the watcher soon tries again.
    Check check(reader.CheckRequest(), session.Token(), probe);
    const auto quietLimit = std::max<Clock::duration>(
        options.watchCheckInterval, kShortestCheckInterval);
    const auto setUpLimit = std::max<Clock::duration>(
        std::min<Clock::duration>(options.requestTimeout, quietLimit),
        kShortestCheckInterval);
    bool probing = false;

    Transfer streamTransfer{stream};
    curl_multi_add_handle(multi, stream);
    while (!Stopping() && !streamOver && !streamTransfer.done) {
      const auto limit = reader.Established() ? quietLimit : setUpLimit;
      if (!probing && Clock::now() - lastHeard >= limit) {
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
    if (!streamOver) {
      // An error answer without a final line feed.
      Take(ParseGuarded([this] { return reader.Finish(*this); }));
    }
    return streamOver ? streamEnd : StreamEnd::Failed;
  }

  // Runs one step of the reader; a message the reader's checks missed
  // ends the stream as failed rather than throwing through libcurl's C
  // frames.
  template <class Step>
  EtcdWire::WatchStream::Step ParseGuarded(const Step& step) {
    try {
      return step();
    } catch (const nlohmann::json::exception&) {
      return EtcdWire::WatchStream::Step::Failed;
    }
  }

  // Acts on what the reader said; false when the stream is over.
  bool Take(EtcdWire::WatchStream::Step step) {
    using Step = EtcdWire::WatchStream::Step;
    switch (step) {
      case Step::Continue:
        return true;
      case Step::TokenRefused:
        session.Forget();
        break;
      case Step::Restart:
        streamOver = true;
        streamEnd = StreamEnd::Restart;
        return false;
      case Step::Failed:
        break;
    }
    streamOver = true;
    streamEnd = StreamEnd::Failed;
    return false;
  }

  static size_t OnStreamData(char* data, size_t size, size_t count,
                             void* self) {
    auto* impl = static_cast<Impl*>(self);
    const size_t bytes = size * count;
    try {
      impl->lastHeard = Clock::now();
      if (!impl->Take(impl->ParseGuarded(
              [&] { return impl->reader.Feed(data, bytes, *impl); }))) {
        return 0;  // ends the transfer
      }
    } catch (const std::bad_alloc&) {
      return 0;
    }
    return impl->Stopping() ? 0 : bytes;
  }

  // WatchSink: called by the reader on this thread.
  void Established() override { SetWatching(true); }

  // WatchSink: the changes of one message, whole revisions. With a
  // revision callback, each revision goes to it in one call, sorted by key;
  // otherwise one by one.
  void DeliverBatch(std::vector<EtcdEvent>& events) override {
    if (!revisionCallback) {
      WatchSink::DeliverBatch(events);
      return;
    }
    auto begin = events.begin();
    while (begin != events.end()) {
      const std::int64_t revision = begin->revision;
      const auto end = std::find_if(
          begin, events.end(),
          [revision](const EtcdEvent& e) { return e.revision != revision; });
      std::vector<EtcdEvent> together(std::make_move_iterator(begin),
                                      std::make_move_iterator(end));
      std::stable_sort(
          together.begin(), together.end(),
          [](const EtcdEvent& a, const EtcdEvent& b) { return a.key < b.key; });
      DeliverRevision(together);
      begin = end;
    }
  }

  void DeliverRevision(const std::vector<EtcdEvent>& events) {
    if (Stopping() || events.empty()) {
      return;
    }
    // As for Deliver: no exception crosses libcurl's C frames.
    try {
      revisionCallback(events);
    } catch (...) {
      std::terminate();
    }
  }

  void Deliver(const EtcdEvent& event) override {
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
  // The watcher's thread alone, once started.
  EtcdWire::SignInSession session;
  const Callback callback;
  const RevisionCallback revisionCallback;
  CURLM* multi = nullptr;
  CURL* stream = nullptr;
  CURL* probe = nullptr;
  CURL* auth = nullptr;

  // The watcher's thread alone.
  EtcdWire::WatchStream reader;
  // Endpoints never asked: plain text where the options forbid it.
  const std::vector<bool> refused;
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
