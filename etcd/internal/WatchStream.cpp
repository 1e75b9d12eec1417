/*
 * Turns the bytes of successive watch streams into events for a WatchSink. Begin must come before
 * the first Feed of a new stream; Feed cuts the input into lines, Finish takes an unterminated
 * last one, and both pass them to HandleLine, whose Step tells the caller how to go on.
 * nextRevision_ links the streams: delivered events advance it, a compaction sets it to 0, and
 * CreateRequest reads it for the next watch. Nothing here locks, so calls on one object must not
 * overlap.
 */
#include "etcd/internal/WatchStream.h"

#include <algorithm>
#include <utility>

#include "etcd/internal/Transport.h"
#include "etcd/internal/WireEncoding.h"

namespace ZUV {
namespace Settings {
namespace EtcdWire {

WatchStream::WatchStream(std::string keyPrefix, std::string watchKey,
                         std::int64_t startRevision)
    : keyPrefix_(std::move(keyPrefix)),
      watchKey_(std::move(watchKey)),
      nextRevision_(startRevision > 0 ? startRevision : 0) {}

std::string WatchStream::FirstKey() const {
  // An empty prefix watches every key: from "\0" to the end.
  return watchKey_.empty() ? std::string(1, '\0') : watchKey_;
}

std::string WatchStream::CreateRequest() const {
  std::string key;
  std::string end;
  // The end is derived from watchKey_, not FirstKey(): "app/" gives the end "app0", and an empty
  // key gives "\0" for both, which covers everything. Passing FirstKey() would turn that end into
  // "\x01" and cut the range short.
  if (!EncodeBase64(FirstKey(), key) ||
      !EncodeBase64(PrefixRangeEnd(watchKey_), end)) {
    return {};
  }
  std::string body =
      R"({"create_request":{"key":")" + key + R"(","range_end":")" + end + "\"";
  if (nextRevision_ > 0) {
    body += R"(,"start_revision":)" + std::to_string(nextRevision_);
  }
  body += "}}";
  return body;
}

// Names one key without a range_end, and count_only keeps keys and values out of the reply.
std::string WatchStream::CheckRequest() const {
  std::string key;
  if (!EncodeBase64(FirstKey(), key)) {
    return {};
  }
  return R"({"key":")" + key + R"(","count_only":true})";
}

// nextRevision_ and resyncPending_ are kept on purpose: a Resync still owed after a failed stream
// is delivered by the next one that stands.
void WatchStream::Begin() {
  pending_.clear();
  established_ = false;
}

WatchStream::Step WatchStream::Feed(const char* data, std::size_t size,
                                    WatchSink& sink) {
  pending_.append(data, size);
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = pending_.find('\n', start);
    if (end == std::string::npos) {
      break;
    }
    const Step step = HandleLine(pending_.substr(start, end - start), sink);
    start = end + 1;
    if (step != Step::Continue) {
      pending_.clear();
      return step;
    }
  }
  // Erased once after the loop; what remains is the start of a line whose end has yet to arrive.
  pending_.erase(0, start);
  return Step::Continue;
}

WatchStream::Step WatchStream::Finish(WatchSink& sink) {
  if (pending_.empty()) {
    return Step::Continue;
  }
  std::string last;
  last.swap(pending_);
  return HandleLine(last, sink);
}

WatchStream::Step WatchStream::HandleLine(const std::string& line,
                                          WatchSink& sink) {
  if (line.find_first_not_of(" \t\r") == std::string::npos) {
    return Step::Continue;
  }
  const nlohmann::json message =
      nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (message.is_discarded() || !message.is_object()) {
    return Step::Failed;
  }
  const auto result = message.find("result");
  if (result == message.end() || !result->is_object()) {
    return RefusesToken(message) ? Step::TokenRefused : Step::Failed;
  }
  // Looked at before "canceled", so that a notice carrying both gives Restart and not Failed.
  std::int64_t compacted = 0;
  const auto compactField = result->find("compact_revision");
  if (compactField != result->end() && ReadInt64(*compactField, compacted) &&
      compacted > 0) {
    // The revision to resume from is gone: watch again from the current
    // revision and tell the sink once the new watch stands.
    resyncPending_ = true;
    nextRevision_ = 0;
    return Step::Restart;
  }
  bool canceled = false;
  bool created = false;
  if (!ReadFlag(*result, "canceled", false, canceled) ||
      !ReadFlag(*result, "created", false, created) || canceled) {
    return Step::Failed;
  }
  if (created && !OnCreated(*result, sink)) {
    return Step::Failed;
  }
  const auto events = result->find("events");
  if (events == result->end() || !events->is_array()) {
    return Step::Continue;
  }
  // Fixed before the loop because one transaction can give several events the same revision. With
  // nextRevision_ 8 and events 7, 8, 8, the 7 is skipped, both 8s are delivered, and 9 comes next.
  const std::int64_t first = nextRevision_;
  std::int64_t last = 0;
  for (const auto& change : *events) {
    EtcdEvent event;
    if (!ReadEvent(change, event)) {
      return Step::Failed;
    }
    last = std::max(last, event.revision);
    // Never twice: a member may replay what was already delivered.
    if (event.revision >= first) {
      sink.Deliver(event);
    }
  }
  nextRevision_ = std::max(nextRevision_, last + 1);
  return Step::Continue;
}

// The message that says the watch stands: from here on it is watching.
// False when it does not carry the current revision.
bool WatchStream::OnCreated(const nlohmann::json& result, WatchSink& sink) {
  std::int64_t current = 0;
  const auto header = result.find("header");
  if (header == result.end() || !header->is_object() ||
      !ReadInt64(header->value("revision", nlohmann::json()), current)) {
    return false;
  }
  // Only a watch without a start revision takes its position from the header: current 41 gives 42,
  // and a Resync then reports 41. A resumed watch keeps its own, or the changes in between would
  // be skipped as old.
  if (nextRevision_ == 0) {
    nextRevision_ = current + 1;
  }
  established_ = true;
  if (resyncPending_) {
    resyncPending_ = false;
    EtcdEvent event;
    event.type = EtcdEvent::Type::Resync;
    event.revision = nextRevision_ - 1;
    sink.Deliver(event);
  }
  sink.Established();
  return true;
}

bool WatchStream::ReadEvent(const nlohmann::json& change,
                            EtcdEvent& event) const {
  if (!change.is_object()) {
    return false;
  }
  const auto kv = change.find("kv");
  if (kv == change.end() || !kv->is_object()) {
    return false;
  }
  std::string type;
  // The gateway leaves out fields at their default value, so a missing type is a PUT.
  if (!ReadString(change, "type", "PUT", type)) {
    return false;
  }
  event.type =
      type == "DELETE" ? EtcdEvent::Type::Delete : EtcdEvent::Type::Put;
  std::string key;
  const auto revision = kv->find("mod_revision");
  if (!ReadBytes(*kv, "key", key) || revision == kv->end() ||
      !ReadInt64(*revision, event.revision)) {
    return false;
  }
  if (key.compare(0, keyPrefix_.size(), keyPrefix_) != 0) {
    return false;
  }
  event.key = key.substr(keyPrefix_.size());
  // A Delete succeeds without its value being read.
  return event.type != EtcdEvent::Type::Put ||
         ReadBytes(*kv, "value", event.value);
}

}  // namespace EtcdWire
}  // namespace Settings
}  // namespace ZUV
