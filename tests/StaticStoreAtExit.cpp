// A store that lives in a static object and is still read and written while
// the program ends: after the main thread's own thread_local objects are
// gone, from the destructor of another static object, and from a thread
// that reads it and ends first. Exits with 0 when every read saw the value
// last written; a fault at exit shows as a crash or a sanitizer report.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "settings/Settings.h"

namespace {

using ZUV::Settings::SharedSettingsMap;

void Expect(const SharedSettingsMap& store, const char* key,
            const std::string& expected, const char* when) {
  std::string value;
  if (!store.Get(key, value) || value != expected) {
    std::fprintf(stderr, "%s: %s is '%s', expected '%s'\n", when, key,
                 value.c_str(), expected.c_str());
    std::_Exit(1);
  }
}

// Read on the main thread (and on another) before exit.
SharedSettingsMap readStore;
// Never read on the main thread before exit: first read from a destructor.
SharedSettingsMap unreadStore;

// Destroyed before both stores (it is made after them), after the main
// thread's own thread_local objects.
struct ReaderAtExit {
  ~ReaderAtExit() {
    Expect(readStore, "a", "2", "read at exit");
    readStore.Set("a", "3");
    Expect(readStore, "a", "3", "read after a write at exit");
    if (readStore.View()->Size() != 1) {
      std::fprintf(stderr, "view at exit: wrong size\n");
      std::_Exit(1);
    }
    unreadStore.Set("b", "1");
    Expect(unreadStore, "b", "1", "first read at exit");
  }
} readerAtExit;

}  // namespace

int main() {
  readStore.Set("a", "1");
  Expect(readStore, "a", "1", "read in main");
  std::thread reader([] { Expect(readStore, "a", "1", "read on a thread"); });
  reader.join();
  readStore.Set("a", "2");
  Expect(readStore, "a", "2", "read after a write in main");
  std::puts("ok");
  return 0;
}
