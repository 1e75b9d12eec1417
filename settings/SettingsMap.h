#ifndef ZUV_SETTINGS_SETTINGS_MAP_H
#define ZUV_SETTINGS_SETTINGS_MAP_H

#include <map>
#include <string>

#include "settings/Export.h"
#include "settings/ISettings.h"

namespace ZUV {
namespace Settings {

// In-memory store ordered by key (byte-wise, as unsigned bytes). The only
// settings object that holds data; it owns copies of its keys and values.
// Get, Set and Unset take time logarithmic in the number of entries.
// Copying yields an independent store with the same entries.
//
// The entries can be visited in key order, read-only:
//   for (const auto& [key, value] : store) { ... }
//   for (const auto& entry : store.WithPrefix("net.")) { entry.first ... }
// Each element is a pair of the key (.first) and the value (.second).
// Iterators and ranges stay valid while entries are added or changed: Set of
// any key invalidates nothing (an iterator at a key whose value Set replaced
// then shows the new value). Unset invalidates only iterators at the removed
// entry, and ranges that begin or end at it; Clear, assignment to the store
// and its destruction invalidate all of them.
class ZUV_SETTINGS_API SettingsMap : public ISettings {
  using Entries = std::map<std::string, std::string>;

 public:
  using value_type = Entries::value_type;
  using const_iterator = Entries::const_iterator;
  using iterator = const_iterator;
  using size_type = Entries::size_type;

  // The entries from `first` up to `last` (exclusive), in key order.
  class Range {
   public:
    Range(const_iterator first, const_iterator last)
        : first_(first), last_(last) {}

    // Lower-case names, so that range-for and standard algorithms take it.
    // NOLINTNEXTLINE(readability-identifier-naming)
    const_iterator begin() const { return first_; }
    // NOLINTNEXTLINE(readability-identifier-naming)
    const_iterator end() const { return last_; }
    bool Empty() const { return first_ == last_; }

   private:
    const_iterator first_;
    const_iterator last_;
  };

  SettingsMap();
  SettingsMap(const SettingsMap&) = default;
  SettingsMap(SettingsMap&&) = default;
  SettingsMap& operator=(const SettingsMap&) = default;
  SettingsMap& operator=(SettingsMap&&) = default;
  ~SettingsMap() override;

  // True with the stored value when the key is present.
  bool Get(const std::string& key, std::string& value) const override;
  // Inserts or replaces; always true.
  bool Set(const std::string& key, const std::string& value) override;
  // True when an entry was removed.
  bool Unset(const std::string& key) override;

  // Removes every entry. Not part of ISettings.
  void Clear();

  // Every entry, in key order (byte-wise, as unsigned bytes).
  // NOLINTNEXTLINE(readability-identifier-naming)
  const_iterator begin() const { return entries_.begin(); }
  // NOLINTNEXTLINE(readability-identifier-naming)
  const_iterator end() const { return entries_.end(); }

  // The entries whose keys begin with `prefix` (all of them for the empty
  // prefix), in key order. Finding the range takes logarithmic time; walking
  // it, time linear in what it yields. The prefix is not kept.
  Range WithPrefix(const std::string& prefix) const;

  // The number of entries.
  size_type Size() const { return entries_.size(); }

 private:
  Entries entries_;
};

}  // namespace Settings
}  // namespace ZUV

#endif  // ZUV_SETTINGS_SETTINGS_MAP_H
