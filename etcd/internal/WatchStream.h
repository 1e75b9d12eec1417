// Internal to the etcd component (not installed): the reading of one watch
// stream of etcd's gateway, apart from the thread and the connections that
// carry it. The stream is a sequence of JSON objects, one a line: first the
// message that the watch stands (with the current revision), then events,
// or an error, a cancellation or a compaction notice. The reader keeps the
// revision to resume from across streams, so that a new stream after a
// failure delivers nothing twice and loses nothing.
#ifndef ZUV_SETTINGS_ETCD_INTERNAL_WATCHSTREAM_H
#define ZUV_SETTINGS_ETCD_INTERNAL_WATCHSTREAM_H

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "etcd/EtcdWatcher.h"

namespace ZUV {
namespace Settings {
namespace EtcdWire {

// What a stream's reader hands on.
class WatchSink {
 public:
  virtual ~WatchSink() = default;
  // The watch stands: changes after this are delivered.
  virtual void Established() = 0;
  // One change (or a Resync), in revision order.
  virtual void Deliver(const EtcdEvent& event) = 0;
};

class WatchStream {
 public:
  // Where the reading of a stream stands after some input.
  enum class Step {
    Continue,      // go on reading
    Failed,        // malformed, an error or a cancellation: another stream
    TokenRefused,  // failed because the token was refused: sign in again
    Restart        // the revision was compacted away: watch again from now
  };

  // Watches `watchKey` (the options' keyPrefix included) and hands on keys
  // without `keyPrefix`. `startRevision` 0: from the current revision.
  WatchStream(std::string keyPrefix, std::string watchKey,
              std::int64_t startRevision);

  // The body that creates the watch on a new stream: from the revision
  // after the last one delivered.
  std::string CreateRequest() const;
  // A small read of the watched range that tells whether a member still
  // serves (empty when it cannot be made).
  std::string CheckRequest() const;

  // A new stream begins: what was left of the last one is dropped.
  void Begin();
  // The bytes of the stream as they arrive. Every whole line is handled;
  // at the first step other than Continue the rest is dropped.
  Step Feed(const char* data, std::size_t size, WatchSink& sink);
  // The stream ended: a last line without a line feed (an error answer)
  // is handled.
  Step Finish(WatchSink& sink);
  // One JSON object of the stream.
  Step HandleLine(const std::string& line, WatchSink& sink);

  // Whether the current stream's watch was established.
  bool Established() const { return established_; }
  // The revision the next stream starts from (0: the current one).
  std::int64_t NextRevision() const { return nextRevision_; }

 private:
  bool OnCreated(const nlohmann::json& result, WatchSink& sink);
  bool ReadEvent(const nlohmann::json& change, EtcdEvent& event) const;
  // The first key of the watched range.
  std::string FirstKey() const;

  const std::string keyPrefix_;
  const std::string watchKey_;
  std::int64_t nextRevision_;
  bool resyncPending_ = false;
  bool established_ = false;
  std::string pending_;
};

}  // namespace EtcdWire
}  // namespace Settings
}  // namespace ZUV

#endif  // ZUV_SETTINGS_ETCD_INTERNAL_WATCHSTREAM_H
