#include "settings/GroupProxy.h"

#include <string>

namespace ZUV {
namespace Settings {

GroupProxy::GroupProxy(ISettings* provider, const std::string& groupName,
                       const std::string& groupSeparator)
    : provider_(provider),
      groupName_(groupName),
      groupSeparator_(groupSeparator) {}

GroupProxy::~GroupProxy() = default;

namespace {

// Writes name, separator and key into `out`, which keeps its capacity.
void FormFullKey(std::string& out, const std::string& name,
                 const std::string& separator, const std::string& key) {
  out.clear();
  out.append(name).append(separator).append(key);
}

// The string in which group proxies on this thread form their full keys,
// kept from call to call: a full key longer than the 15 bytes a string
// holds without the heap then needs no allocation once the string has
// grown to it. A group proxy reached from inside another one's call
// (stacked proxies) finds it taken and forms a string of its own.
struct KeyBuffer {
  std::string text;
  bool taken = false;
};

KeyBuffer& ThreadKeyBuffer() {
  thread_local KeyBuffer buffer;
  return buffer;
}

// Runs `call` with the full key of `key`, formed in the thread's key
// buffer when it is free.
template <class Call>
bool WithFullKey(const std::string& name, const std::string& separator,
                 const std::string& key, Call call) {
  KeyBuffer& buffer = ThreadKeyBuffer();
  if (buffer.taken) {
    std::string own;
    FormFullKey(own, name, separator, key);
    return call(own);
  }
  // Taken for the call, and free again however it ends.
  class Release {
   public:
    explicit Release(KeyBuffer& taken) : taken_(taken) { taken_.taken = true; }
    Release(const Release&) = delete;
    Release& operator=(const Release&) = delete;
    ~Release() { taken_.taken = false; }

   private:
    KeyBuffer& taken_;
  };
  const Release release(buffer);
  FormFullKey(buffer.text, name, separator, key);
  return call(buffer.text);
}

}  // namespace

bool GroupProxy::Get(const std::string& key, std::string& value) const {
  const ISettings* provider = Provider();
  return provider != nullptr &&
         WithFullKey(groupName_, groupSeparator_, key,
                     [&](const std::string& fullKey) {
                       return provider->Get(fullKey, value);
                     });
}

bool GroupProxy::Set(const std::string& key, const std::string& value) {
  ISettings* provider = Provider();
  return provider != nullptr &&
         WithFullKey(groupName_, groupSeparator_, key,
                     [&](const std::string& fullKey) {
                       return provider->Set(fullKey, value);
                     });
}

bool GroupProxy::Unset(const std::string& key) {
  ISettings* provider = Provider();
  return provider != nullptr && WithFullKey(groupName_, groupSeparator_, key,
                                            [&](const std::string& fullKey) {
                                              return provider->Unset(fullKey);
                                            });
}

std::string GroupProxy::GroupName() const { return groupName_; }

void GroupProxy::GroupName(const std::string& groupName) {
  groupName_ = groupName;
}

std::string GroupProxy::GroupSeparator() const { return groupSeparator_; }

void GroupProxy::GroupSeparator(const std::string& groupSeparator) {
  groupSeparator_ = groupSeparator;
}

}  // namespace Settings
}  // namespace ZUV
