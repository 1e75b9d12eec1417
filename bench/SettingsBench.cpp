// Benchmarks of the settings library, each paired with a baseline that does
// the same work with the standard library alone, on the same data, in the
// same run. Both sides of a pair run one shared body, which is handed the
// side to measure, so that they do the same work around the operation being
// compared. Each pair is registered below under its full names,
// "<name>/lib" and "<name>/base" (the benchmark adds "/<size>"), together
// with its goal; bench/run prints each pair's ratio against that goal.
//
// Keys look like real settings keys ("network.cache.key1234", 20-30 bytes)
// and every lookup loop walks the key set in a fixed pseudo-random order, so
// neither side profits from one hot path in the cache.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <istream>
#include <map>
#include <memory>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "BenchSupport.h"
#include "settings/Settings.h"

namespace {

using ZUV::Settings::Bench::Compare;
using ZUV::Settings::Bench::kNoGoal;
using ZUV::Settings::Bench::kRateNoGoal;
using ZUV::Settings::Bench::kSections;
using ZUV::Settings::Bench::MakeKey;
using ZUV::Settings::Bench::Random;
using ZUV::Settings::Bench::RateAtLeast;
using ZUV::Settings::Bench::RecordPair;
using ZUV::Settings::Bench::Shuffle;
using ZUV::Settings::Bench::Side;
using ZUV::Settings::Bench::TimeAtMost;

using ZUV::Settings::Getter;
using ZUV::Settings::GroupProxy;
using ZUV::Settings::ISettings;
using ZUV::Settings::PlainKVFile;
using ZUV::Settings::Setter;
using ZUV::Settings::SettingsMap;
using ZUV::Settings::WriteProxy;

using BareMap = std::map<std::string, std::string>;

// --- Data ----------------------------------------------------------------

// A mix of what settings hold: numbers, flags, words and paths.
std::string MakeTextValue(std::size_t n) {
  switch (n % 4) {
    case 0:
      return std::to_string(n % 65536);
    case 1:
      return n % 8 == 1 ? "true" : "false";
    case 2:
      return "mode-" + std::to_string(n % 97);
    default:
      return "/var/lib/zuv/data/file-" + std::to_string(n) + ".db";
  }
}

std::string MakeIntValue(std::size_t n) {
  Random random(n ^ 0x1234);
  return std::to_string(static_cast<long>(random.Below(2000001)) - 1000000);
}

std::string MakeDoubleValue(std::size_t n) {
  Random random(n ^ 0x5678);
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%f",
                static_cast<double>(random.Below(100000000)) / 1000.0);
  return buffer;
}

enum class ValueKind { kText, kInt, kDouble };

std::string MakeValue(ValueKind kind, std::size_t n) {
  switch (kind) {
    case ValueKind::kInt:
      return MakeIntValue(n);
    case ValueKind::kDouble:
      return MakeDoubleValue(n);
    case ValueKind::kText:
      break;
  }
  return MakeTextValue(n);
}

// One key set, loaded into a SettingsMap and a bare std::map with the same
// entries. Both are filled in the same shuffled order, one entry into each
// in turn, which of the two goes first alternating, so that their nodes
// take the same share of whatever the heap offers: a lookup in one touches
// as many cache lines and pages as in the other.
struct Store {
  SettingsMap library;
  BareMap bare;
  std::vector<std::string> present;  // stored keys, in lookup order
  std::vector<std::string> absent;   // keys not stored, in lookup order
  std::vector<std::string> values;   // replacement values, one per key
  std::vector<std::string> stored;   // `present` as stored, prefix included
};

Store* BuildStore(std::size_t size, ValueKind kind, const std::string& prefix) {
  auto* store = new Store;
  std::vector<std::size_t> numbers(size);
  for (std::size_t i = 0; i < size; ++i) {
    numbers[i] = 2 * i;
  }
  Shuffle(numbers, size * 31 + 7);
  std::vector<std::pair<std::string, std::string>> entries;
  entries.reserve(size);
  for (const std::size_t n : numbers) {
    entries.emplace_back(prefix + MakeKey(n), MakeValue(kind, n));
  }
  bool libraryFirst = true;
  for (const auto& entry : entries) {
    if (libraryFirst) {
      store->library.Set(entry.first, entry.second);
    }
    store->bare.emplace(entry.first, entry.second);
    if (!libraryFirst) {
      store->library.Set(entry.first, entry.second);
    }
    libraryFirst = !libraryFirst;
  }
  Shuffle(numbers, size * 17 + 3);
  store->present.reserve(size);
  store->absent.reserve(size);
  store->values.reserve(size);
  for (const std::size_t n : numbers) {
    store->present.push_back(MakeKey(n));
    store->stored.push_back(prefix + store->present.back());
    store->absent.push_back(MakeKey(n + 1));
    store->values.push_back(MakeValue(kind, n + 1));
  }
  return store;
}

// Stores are built once per size and kind and kept for the whole run: the
// large ones take longer to build than to measure.
Store& GetStore(std::size_t size, ValueKind kind,
                const std::string& prefix = std::string()) {
  static std::map<std::string, std::unique_ptr<Store>> stores;
  const std::string id = std::to_string(size) + "/" +
                         std::to_string(static_cast<int>(kind)) + "/" + prefix;
  std::unique_ptr<Store>& slot = stores[id];
  if (!slot) {
    slot.reset(BuildStore(size, kind, prefix));
  }
  return *slot;
}

std::size_t Size(const benchmark::State& state) {
  return static_cast<std::size_t>(state.range(0));
}

// The same find and assign that SettingsMap::Set does, written directly:
// one search, then either the value replaced or a node inserted there.
void BareSet(BareMap& map, const std::string& key, const std::string& value) {
  const auto place = map.lower_bound(key);
  if (place != map.end() && place->first == key) {
    place->second = value;
  } else {
    map.emplace_hint(place, key, value);
  }
}

bool BareGet(const BareMap& map, const std::string& key, std::string& value) {
  const auto found = map.find(key);
  if (found == map.end()) {
    return false;
  }
  value = found->second;
  return true;
}

// The order in which a loop visits `count` keys: rounds of every key once,
// each round shuffled anew, at least 65536 visits before it repeats. A short
// cycle would let the branch predictor learn the comparisons of a small
// store by heart, which no real caller's lookups allow.
const std::vector<std::size_t>& VisitOrder(std::size_t count) {
  static std::map<std::size_t, std::vector<std::size_t>> orders;
  std::vector<std::size_t>& order = orders[count];
  if (order.empty()) {
    std::vector<std::size_t> round(count);
    for (std::size_t i = 0; i < count; ++i) {
      round[i] = i;
    }
    std::uint64_t seed = count;
    while (order.size() < std::max<std::size_t>(count, 65536)) {
      if (order.size() > 0) {
        Shuffle(round, ++seed);
      }
      order.insert(order.end(), round.begin(), round.end());
    }
  }
  return order;
}

// Calls `operation(keys[i], i)` once an iteration, i following VisitOrder.
template <class Operation>
void ForEachKey(benchmark::State& state, const std::vector<std::string>& keys,
                Operation operation) {
  const std::vector<std::size_t>& order = VisitOrder(keys.size());
  std::size_t visit = 0;
  for (auto _ : state) {
    const std::size_t i = order[visit];
    benchmark::DoNotOptimize(operation(keys[i], i));
    if (++visit == order.size()) {
      visit = 0;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// --- The two sides ---------------------------------------------------------

// The library side: a settings object through its interface.
struct Interface {
  ISettings& settings;

  bool Get(const std::string& key, std::string& value) const {
    return static_cast<const ISettings&>(settings).Get(key, value);
  }
  bool Set(const std::string& key, const std::string& value) const {
    return settings.Set(key, value);
  }
  bool Unset(const std::string& key) const { return settings.Unset(key); }
};

// The baseline side: a bare std::map, searched and changed directly.
struct Bare {
  BareMap& map;

  bool Get(const std::string& key, std::string& value) const {
    return BareGet(map, key, value);
  }
  bool Set(const std::string& key, const std::string& value) const {
    BareSet(map, key, value);
    return true;
  }
  bool Unset(const std::string& key) const { return map.erase(key) != 0; }
};

// The baseline of a write proxy's read: the bare cache, then the bare
// provider.
struct BareLayers {
  const BareMap& cache;
  const BareMap& provider;

  bool Get(const std::string& key, std::string& value) const {
    return BareGet(cache, key, value) || BareGet(provider, key, value);
  }
};

// Reads every key of `keys` through `target`, in VisitOrder.
template <class Target>
void ReadEach(benchmark::State& state, const Target& target,
              const std::vector<std::string>& keys) {
  std::string value;
  ForEachKey(state, keys, [&](const std::string& key, std::size_t) {
    const bool found = target.Get(key, value);
    benchmark::DoNotOptimize(value);
    return found;
  });
}

// Overwrites every key of `keys` with the value of the same index.
template <class Target>
void OverwriteEach(benchmark::State& state, const Target& target,
                   const std::vector<std::string>& keys,
                   const std::vector<std::string>& values) {
  ForEachKey(state, keys, [&](const std::string& key, std::size_t i) {
    const bool stored = target.Set(key, values[i]);
    benchmark::ClobberMemory();
    return stored;
  });
}

// Insertion and removal change the store, so they run in batches of absent
// keys: each iteration inserts (or removes) the whole batch against the
// clock and puts the store back as it was with the clock stopped.
std::size_t BatchSize(std::size_t size) {
  return std::min<std::size_t>(size, 1000);
}

template <class Target>
void InsertBatches(benchmark::State& state, const Target& target,
                   const Store& store) {
  const std::size_t batch = BatchSize(Size(state));
  for (auto _ : state) {
    for (std::size_t i = 0; i < batch; ++i) {
      benchmark::DoNotOptimize(target.Set(store.absent[i], store.values[i]));
      benchmark::ClobberMemory();
    }
    state.PauseTiming();
    for (std::size_t i = 0; i < batch; ++i) {
      target.Unset(store.absent[i]);
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() *
                          static_cast<benchmark::IterationCount>(batch));
}

template <class Target>
void UnsetBatches(benchmark::State& state, const Target& target,
                  const Store& store) {
  const std::size_t batch = BatchSize(Size(state));
  for (std::size_t i = 0; i < batch; ++i) {
    target.Set(store.absent[i], store.values[i]);
  }
  for (auto _ : state) {
    for (std::size_t i = 0; i < batch; ++i) {
      benchmark::DoNotOptimize(target.Unset(store.absent[i]));
    }
    state.PauseTiming();
    for (std::size_t i = 0; i < batch; ++i) {
      target.Set(store.absent[i], store.values[i]);
    }
    state.ResumeTiming();
  }
  for (std::size_t i = 0; i < batch; ++i) {
    target.Unset(store.absent[i]);
  }
  state.SetItemsProcessed(state.iterations() *
                          static_cast<benchmark::IterationCount>(batch));
}

// --- Store -----------------------------------------------------------------

// Which of a store's key lists a read visits.
using KeyList = std::vector<std::string> Store::*;

void StoreGet(benchmark::State& state, Side side, KeyList keys) {
  Store& store = GetStore(Size(state), ValueKind::kText);
  if (side == Side::kLibrary) {
    ReadEach(state, Interface{store.library}, store.*keys);
  } else {
    ReadEach(state, Bare{store.bare}, store.*keys);
  }
}

void StoreSetOverwrite(benchmark::State& state, Side side) {
  Store& store = GetStore(Size(state), ValueKind::kText);
  if (side == Side::kLibrary) {
    OverwriteEach(state, Interface{store.library}, store.present, store.values);
  } else {
    OverwriteEach(state, Bare{store.bare}, store.present, store.values);
  }
}

void StoreSetInsert(benchmark::State& state, Side side) {
  Store& store = GetStore(Size(state), ValueKind::kText);
  if (side == Side::kLibrary) {
    InsertBatches(state, Interface{store.library}, store);
  } else {
    InsertBatches(state, Bare{store.bare}, store);
  }
}

void StoreUnset(benchmark::State& state, Side side) {
  Store& store = GetStore(Size(state), ValueKind::kText);
  if (side == Side::kLibrary) {
    UnsetBatches(state, Interface{store.library}, store);
  } else {
    UnsetBatches(state, Bare{store.bare}, store);
  }
}

// --- Proxies -----------------------------------------------------------------

const char* const kGroupName = "app";
const char* const kGroupSeparator = ".";

// The store holds "app." + key. The library reads the short keys through a
// group proxy; the baseline looks the prefixed keys up in the same
// SettingsMap directly.
void GroupGet(benchmark::State& state, Side side) {
  Store& store = GetStore(Size(state), ValueKind::kText, "app.");
  GroupProxy proxy(&store.library, kGroupName, kGroupSeparator);
  if (side == Side::kLibrary) {
    ReadEach(state, Interface{proxy}, store.present);
  } else {
    ReadEach(state, Interface{store.library}, store.stored);
  }
}

// A read that misses in the cache (which holds a tenth as many other keys)
// and is answered by the provider.
struct Layered {
  Store& provider;
  SettingsMap cache;
  BareMap bareCache;
};

Layered& GetLayered(std::size_t size) {
  static std::map<std::size_t, std::unique_ptr<Layered>> all;
  std::unique_ptr<Layered>& slot = all[size];
  if (!slot) {
    slot.reset(new Layered{GetStore(size, ValueKind::kText), {}, {}});
    for (std::size_t i = 0; i < size / 10 + 1; ++i) {
      const std::string key = MakeKey(20 * i + 1);
      slot->cache.Set(key, MakeTextValue(i));
      slot->bareCache.emplace(key, MakeTextValue(i));
    }
  }
  return *slot;
}

void WriteProxyGet(benchmark::State& state, Side side) {
  Layered& layered = GetLayered(Size(state));
  WriteProxy proxy(&layered.provider.library, &layered.cache);
  if (side == Side::kLibrary) {
    ReadEach(state, Interface{proxy}, layered.provider.present);
  } else {
    ReadEach(state, BareLayers{layered.bareCache, layered.provider.bare},
             layered.provider.present);
  }
}

// --- Typed reads and writes ------------------------------------------------

// What a bare caller does with the text it found (null when absent): the C
// conversion applied to the stored text in place, or the default.
int BareRead(const std::string* text, int defaultValue) {
  return text == nullptr ? defaultValue : std::atoi(text->c_str());
}
long BareRead(const std::string* text, long defaultValue) {
  return text == nullptr ? defaultValue
                         : std::strtol(text->c_str(), nullptr, 0);
}
bool BareRead(const std::string* text, bool defaultValue) {
  return text == nullptr ? defaultValue : std::atoi(text->c_str()) != 0;
}
double BareRead(const std::string* text, double defaultValue) {
  return text == nullptr ? defaultValue : std::strtod(text->c_str(), nullptr);
}
std::string BareRead(const std::string* text, const std::string& defaultValue) {
  return text == nullptr ? defaultValue : *text;
}

// Typed reads of present keys through a Getter, against a find and the
// conversion.
template <class T>
void TypedGet(benchmark::State& state, Side side, ValueKind kind) {
  Store& store = GetStore(Size(state), kind);
  const T defaultValue{};
  if (side == Side::kLibrary) {
    ForEachKey(state, store.present, [&](const std::string& key, std::size_t) {
      return Getter(&store.library).Get(key, defaultValue);
    });
  } else {
    ForEachKey(state, store.present, [&](const std::string& key, std::size_t) {
      const auto found = store.bare.find(key);
      return BareRead(found == store.bare.end() ? nullptr : &found->second,
                      defaultValue);
    });
  }
}

// Typed writes overwrite present keys with numbers of the same kind.
std::vector<int> IntValues(std::size_t count) {
  std::vector<int> numbers(count);
  Random random(99);
  for (int& number : numbers) {
    number = static_cast<int>(random.Below(2000001)) - 1000000;
  }
  return numbers;
}

std::vector<double> DoubleValues(std::size_t count) {
  std::vector<double> numbers(count);
  Random random(77);
  for (double& number : numbers) {
    number = static_cast<double>(random.Below(100000000)) / 1000.0;
  }
  return numbers;
}

void Numbers(std::size_t count, std::vector<int>& numbers) {
  numbers = IntValues(count);
}
void Numbers(std::size_t count, std::vector<double>& numbers) {
  numbers = DoubleValues(count);
}

// What a bare caller writes: snprintf into a stack buffer, then find and
// assign the text.
template <std::size_t kSize, class T>
bool BareFormatSet(BareMap& map, const std::string& key, const char* format,
                   T number) {
  char buffer[kSize];
  const int length = std::snprintf(buffer, sizeof buffer, format, number);
  if (length < 0 || static_cast<std::size_t>(length) >= sizeof buffer) {
    return false;
  }
  const auto place = map.lower_bound(key);
  if (place != map.end() && place->first == key) {
    place->second.assign(buffer, static_cast<std::size_t>(length));
  } else {
    map.emplace_hint(place, key,
                     std::string(buffer, static_cast<std::size_t>(length)));
  }
  return true;
}

// The library's formats and buffer sizes for each number type.
bool BareWrite(BareMap& map, const std::string& key, int number) {
  return BareFormatSet<16>(map, key, "%d", number);
}
bool BareWrite(BareMap& map, const std::string& key, double number) {
  return BareFormatSet<32>(map, key, "%f", number);
}

template <class T>
void TypedSet(benchmark::State& state, Side side, ValueKind kind) {
  Store& store = GetStore(Size(state), kind);
  std::vector<T> numbers;
  Numbers(store.present.size(), numbers);
  if (side == Side::kLibrary) {
    ForEachKey(
        state, store.present, [&](const std::string& key, std::size_t i) {
          const bool stored = Setter(&store.library).Set(key, numbers[i]);
          benchmark::ClobberMemory();
          return stored;
        });
  } else {
    ForEachKey(state, store.present,
               [&](const std::string& key, std::size_t i) {
                 const bool stored = BareWrite(store.bare, key, numbers[i]);
                 benchmark::ClobberMemory();
                 return stored;
               });
  }
}

// --- Loader ------------------------------------------------------------------

// A read-only stream buffer over bytes already in memory, so that no copy
// of the input is made per iteration.
class MemoryBuffer : public std::streambuf {
 public:
  explicit MemoryBuffer(const std::string& bytes) {
    char* begin = const_cast<char*>(bytes.data());
    setg(begin, begin, begin + bytes.size());
  }
};

// A target that takes every write and keeps nothing, so that only the
// loader's own work is measured.
class DiscardingTarget final : public ISettings {
 public:
  bool Get(const std::string&, std::string&) const override { return false; }
  bool Set(const std::string& key, const std::string& value) override {
    bytes_ += key.size() + value.size();
    return true;
  }
  bool Unset(const std::string&) override { return false; }
  std::size_t Bytes() const { return bytes_; }

 private:
  std::size_t bytes_ = 0;
};

// `entries` key=value lines in the styles people write them (spaces or tabs
// around "=", indented, Windows line ends, "=" inside values), with comment
// lines, blank lines and the odd line without "=" between them.
std::string MakeInput(std::size_t entries) {
  std::string input;
  input.reserve(entries * 48);
  Random random(entries);
  std::size_t written = 0;
  while (written < entries) {
    const std::size_t pick = random.Below(100);
    if (pick < 10) {
      input += "# ";
      input += kSections[pick % 8];
      input += " settings: change with care\n";
    } else if (pick < 17) {
      input += '\n';
    } else if (pick < 19) {
      input += "[";
      input += kSections[pick % 8];
      input += "]\n";
    } else {
      const std::size_t n = 2 * random.Below(entries * 4 + 1);
      const std::string key = MakeKey(n);
      const std::string value = MakeTextValue(n);
      switch (pick % 6) {
        case 0:
          input += key + "=" + value + "\n";
          break;
        case 1:
          input += "  " + key + "\t=\t" + value + "\n";
          break;
        case 2:
          input += key + " = " + value + "\r\n";
          break;
        case 3:
          input += key + " = " + value + "; opt=" + std::to_string(pick) + "\n";
          break;
        default:
          input += key + " = " + value + "\n";
          break;
      }
      ++written;
    }
  }
  return input;
}

const std::string& GetInput(std::size_t entries) {
  static std::map<std::size_t, std::string> inputs;
  std::string& input = inputs[entries];
  if (input.empty()) {
    input = MakeInput(entries);
  }
  return input;
}

void SetBytes(benchmark::State& state, const std::string& input) {
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(input.size()));
}

void LoadDiscardLib(benchmark::State& state) {
  const std::string& input = GetInput(Size(state));
  for (auto _ : state) {
    MemoryBuffer buffer(input);
    std::istream in(&buffer);
    DiscardingTarget target;
    benchmark::DoNotOptimize(PlainKVFile::Load(&target, in));
    benchmark::DoNotOptimize(target.Bytes());
  }
  SetBytes(state, input);
}

void LoadMapLib(benchmark::State& state) {
  const std::string& input = GetInput(Size(state));
  for (auto _ : state) {
    auto target = std::make_unique<SettingsMap>();
    MemoryBuffer buffer(input);
    std::istream in(&buffer);
    benchmark::DoNotOptimize(PlainKVFile::Load(target.get(), in));
    benchmark::ClobberMemory();
    state.PauseTiming();
    target.reset();
    state.ResumeTiming();
  }
  SetBytes(state, input);
}

// The baseline of both: reading the same bytes line by line and nothing else.
void LoadBase(benchmark::State& state) {
  const std::string& input = GetInput(Size(state));
  for (auto _ : state) {
    MemoryBuffer buffer(input);
    std::istream in(&buffer);
    std::string line;
    std::size_t bytes = 0;
    while (std::getline(in, line)) {
      bytes += line.size();
    }
    benchmark::DoNotOptimize(bytes);
  }
  SetBytes(state, input);
}

// `entries` lines of MakeInput's styles with nothing a load report would
// note: distinct keys, no line without "=" (comments and blank lines only),
// in ascending key order as PlainKVFile::Save writes them, or shuffled as
// in a file put together by hand.
std::string MakeCleanInput(std::size_t entries, bool sorted) {
  std::vector<std::string> keys;
  keys.reserve(entries);
  for (std::size_t i = 0; i < entries; ++i) {
    keys.push_back(MakeKey(2 * i));
  }
  if (sorted) {
    std::sort(keys.begin(), keys.end());
  } else {
    Shuffle(keys, entries);
  }
  std::string input;
  input.reserve(entries * 48);
  Random random(entries ^ 0x9e37);
  for (std::size_t i = 0; i < entries; ++i) {
    const std::size_t pick = random.Below(100);
    if (pick < 10) {
      input += "# settings: change with care\n";
    } else if (pick < 17) {
      input += '\n';
    }
    const std::string& key = keys[i];
    const std::string value = MakeTextValue(i);
    switch (pick % 4) {
      case 0:
        input += "  " + key + "\t=\t" + value + "\n";
        break;
      case 1:
        input += key + " = " + value + "\r\n";
        break;
      default:
        input += key + " = " + value + "\n";
        break;
    }
  }
  return input;
}

const std::string& GetCleanInput(std::size_t entries, bool sorted) {
  static std::map<std::pair<std::size_t, bool>, std::string> inputs;
  std::string& input = inputs[{entries, sorted}];
  if (input.empty()) {
    input = MakeCleanInput(entries, sorted);
  }
  return input;
}

// Load of a clean file into a SettingsMap (or a discarding target), with a
// load report (the library side) and without (the baseline): what looking
// for findings costs when there are none.
void LoadWithReport(benchmark::State& state, Side side, bool intoMap,
                    bool sorted) {
  const std::string& input = GetCleanInput(Size(state), sorted);
  ZUV::Settings::LoadReport report;
  for (auto _ : state) {
    auto map = intoMap ? std::make_unique<SettingsMap>() : nullptr;
    DiscardingTarget discard;
    ISettings* const target =
        intoMap ? static_cast<ISettings*>(map.get()) : &discard;
    MemoryBuffer buffer(input);
    std::istream in(&buffer);
    if (side == Side::kLibrary) {
      benchmark::DoNotOptimize(PlainKVFile::Load(target, in, report));
      if (!report.Clean()) {
        state.SkipWithError("the clean input has findings");
        break;
      }
    } else {
      benchmark::DoNotOptimize(PlainKVFile::Load(target, in));
    }
    benchmark::ClobberMemory();
    state.PauseTiming();
    map.reset();
    // Freeing the map leaves its nodes in the allocator's fast bins, which
    // the first large allocation afterwards merges: the tail of the
    // destruction, done here, outside the time, for both sides alike. The
    // block is passed through DoNotOptimize: a bare free(malloc(n)) is
    // removed by the compiler, which left the merge to the first large
    // allocation inside the timed load, on the side with a report only.
    void* const large = std::malloc(4096);
    benchmark::DoNotOptimize(large);
    std::free(large);
    state.ResumeTiming();
  }
  SetBytes(state, input);
}

// --- Registration ------------------------------------------------------------

void RegisterAll() {
  const std::vector<std::int64_t> growth = {100, 10000, 1000000};
  const std::vector<std::int64_t> medium = {10000};

  Compare("Store.GetHit/lib", "Store.GetHit/base", TimeAtMost(1.10), growth,
          StoreGet, &Store::present);
  Compare("Store.GetMiss/lib", "Store.GetMiss/base", kNoGoal, growth, StoreGet,
          &Store::absent);
  Compare("Store.SetOverwrite/lib", "Store.SetOverwrite/base", TimeAtMost(1.10),
          growth, StoreSetOverwrite);
  Compare("Store.SetInsert/lib", "Store.SetInsert/base", kNoGoal, growth,
          StoreSetInsert);
  Compare("Store.Unset/lib", "Store.Unset/base", kNoGoal, growth, StoreUnset);

  Compare("GroupProxy.Get/lib", "GroupProxy.Get/base", TimeAtMost(1.20), growth,
          GroupGet);
  Compare("WriteProxy.GetFallThrough/lib", "WriteProxy.GetFallThrough/base",
          kNoGoal, medium, WriteProxyGet);

  Compare("Typed.GetInt/lib", "Typed.GetInt/base", TimeAtMost(1.20), medium,
          TypedGet<int>, ValueKind::kInt);
  Compare("Typed.GetLong/lib", "Typed.GetLong/base", kNoGoal, medium,
          TypedGet<long>, ValueKind::kInt);
  Compare("Typed.GetDouble/lib", "Typed.GetDouble/base", TimeAtMost(1.20),
          medium, TypedGet<double>, ValueKind::kDouble);
  Compare("Typed.GetBool/lib", "Typed.GetBool/base", kNoGoal, medium,
          TypedGet<bool>, ValueKind::kInt);
  Compare("Typed.GetString/lib", "Typed.GetString/base", kNoGoal, medium,
          TypedGet<std::string>, ValueKind::kText);
  Compare("Typed.SetInt/lib", "Typed.SetInt/base", TimeAtMost(1.10), medium,
          TypedSet<int>, ValueKind::kInt);
  Compare("Typed.SetDouble/lib", "Typed.SetDouble/base", TimeAtMost(1.10),
          medium, TypedSet<double>, ValueKind::kDouble);

  // One getline baseline serves both loader benchmarks.
  RecordPair("Loader.Discard/lib", "Loader/base", RateAtLeast(0.80));
  RecordPair("Loader.SettingsMap/lib", "Loader/base", kRateNoGoal);
  for (const std::int64_t size : growth) {
    benchmark::RegisterBenchmark("Loader.Discard/lib", LoadDiscardLib)
        ->Arg(size);
    benchmark::RegisterBenchmark("Loader.SettingsMap/lib", LoadMapLib)
        ->Arg(size);
    benchmark::RegisterBenchmark("Loader/base", LoadBase)->Arg(size);
  }

  // The load report on a file without findings, against the same load
  // without a report: into a SettingsMap, as files are loaded, or into a
  // target that keeps nothing, which leaves the report's own work bare; the
  // keys in the order a save writes them, or shuffled.
  Compare("Loader.Report/lib", "Loader.Report/base", TimeAtMost(1.05), growth,
          LoadWithReport, true, true);
  Compare("Loader.ReportShuffled/lib", "Loader.ReportShuffled/base", kNoGoal,
          growth, LoadWithReport, true, false);
  Compare("Loader.ReportDiscard/lib", "Loader.ReportDiscard/base", kNoGoal,
          growth, LoadWithReport, false, true);
  Compare("Loader.ReportDiscardShuffled/lib",
          "Loader.ReportDiscardShuffled/base", kNoGoal, growth, LoadWithReport,
          false, false);
}

}  // namespace

int main(int argc, char** argv) {
  return ZUV::Settings::Bench::RunBenchmarks(argc, argv, RegisterAll);
}
