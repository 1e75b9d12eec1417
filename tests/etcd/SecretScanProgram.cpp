// Signs in to etcd with a password read from standard input, through an
// EtcdSettings, an EtcdWatcher and an EtcdMirror, destroys them, and then
// searches every writable page of its own memory for the password (for its
// last 16 bytes: freeing a heap string lets the allocator write its own
// bookkeeping over the first 16, which would hide a copy left in freed
// memory from a search for the whole). Prints one line:
// "ok=<1 when every call worked> copies=<places the password was found>".
// Run by EtcdSecretTest; a program of its own so that no other code of the
// test (which builds its requests with copies of the password) has left
// any in its memory.
//
// Arguments: endpoint, CA file, client certificate, client key (the last
// three "-" for none).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "etcd/EtcdSettings.h"

namespace {

// The password is kept only masked: the search must not find its own
// needle.
constexpr unsigned char kMask = 0xA5;
unsigned char masked[256];
std::size_t maskedSize = 0;

// Occurrences of the unmasked needle (the password's last 16 bytes, or all
// of a shorter one) in [begin, end).
std::size_t CountIn(const unsigned char* begin, const unsigned char* end) {
  const std::size_t from = maskedSize > 16 ? maskedSize - 16 : 0;
  const std::size_t size = maskedSize - from;
  std::size_t found = 0;
  const auto first = static_cast<unsigned char>(masked[from] ^ kMask);
  for (const unsigned char* p = begin; p + size <= end; ++p) {
    if (*p != first) continue;
    std::size_t i = 1;
    while (i < size &&
           p[i] == static_cast<unsigned char>(masked[from + i] ^ kMask)) {
      ++i;
    }
    if (i == size) ++found;
  }
  return found;
}

// Every readable and writable private mapping: heap, stacks, the data of
// the program and its libraries, anonymous memory.
std::size_t CountInMemory() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  std::size_t found = 0;
  while (std::getline(maps, line)) {
    unsigned long begin = 0;
    unsigned long end = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &begin, &end, perms) != 3) {
      continue;
    }
    if (perms[0] != 'r' || perms[1] != 'w' ||
        line.find("[vvar]") != std::string::npos ||
        line.find("[vsyscall]") != std::string::npos) {
      continue;
    }
    found += CountIn(reinterpret_cast<const unsigned char*>(begin),
                     reinterpret_cast<const unsigned char*>(end));
  }
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s endpoint ca cert key < password\n",
                 argv[0]);
    return 2;
  }
  bool ok = true;
  {
    ZUV::Settings::EtcdOptions options;
    options.endpoints = {argv[1]};
    const auto file = [](const char* name) {
      return std::strcmp(name, "-") == 0 ? std::string() : std::string(name);
    };
    options.caFile = file(argv[2]);
    options.certFile = file(argv[3]);
    options.keyFile = file(argv[4]);
    options.user = "root";
    {
      char secret[sizeof masked];
      const ssize_t size = ::read(0, secret, sizeof secret);
      if (size <= 0) return 2;
      maskedSize = static_cast<std::size_t>(size);
      for (std::size_t i = 0; i < maskedSize; ++i) {
        masked[i] = static_cast<unsigned char>(secret[i]) ^ kMask;
      }
      options.password.assign(secret, maskedSize);
      explicit_bzero(secret, sizeof secret);
    }
    ZUV::Settings::EtcdSettings store(options);
    ZUV::Settings::EtcdWatcher watcher(options, "scan/",
                                       [](const ZUV::Settings::EtcdEvent&) {});
    ZUV::Settings::EtcdMirror mirror(options, "scan/");
    // The caller's copy is the caller's to wipe.
    explicit_bzero(&options.password[0], options.password.size());
    options.password.clear();
    std::string value;
    ok = store.Set("scan/k", "v") && store.Get("scan/k", value) &&
         value == "v" &&
         watcher.WaitUntilWatching(std::chrono::milliseconds(10000)) &&
         mirror.WaitUntilSynced(std::chrono::milliseconds(10000)) &&
         mirror.Set("m", "w");
  }
  std::printf("ok=%d copies=%zu\n", ok ? 1 : 0, CountInMemory());
  return 0;
}
