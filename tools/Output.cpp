/*
 * Carries bytes between the commands and the standard streams or files. Output collects in stdio's
 * buffer for stdout, whose error flag stays set after a failed write, so a caller may ignore a
 * result of WriteOut if it ends with FinishOutput.
 */
#include "Output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace ZUV {
namespace Settings {
namespace Tool {

bool WriteOut(const std::string& bytes) {
  return bytes.empty() ||
         std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size();
}

bool WriteOutNow(const std::string& bytes) {
  return WriteOut(bytes) && std::fflush(stdout) == 0;
}

bool FinishOutput() {
  // Cleared so that a failure known only from the flag, left by an earlier write, is not given an
  // unrelated reason.
  errno = 0;
  if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) {
    return true;
  }
  const int error = errno;
  PrintError(std::string("cannot write to standard output") +
             (error != 0 ? std::string(": ") + std::strerror(error) : ""));
  return false;
}

void PrintError(const std::string& message) {
  // Keeps earlier output ahead of the message when both streams go to one terminal.
  std::fflush(stdout);
  std::fputs("zuv-settings: ", stderr);
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
}

bool ReadStandardInput(std::string& bytes) {
  bytes.clear();
  char buffer[65536];
  for (;;) {
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, stdin);
    bytes.append(buffer, got);
    // fread comes up short only at end of input or on an error; exactly 65536 bytes take a second
    // pass that gets 0.
    if (got < sizeof buffer) {
      return std::ferror(stdin) == 0;
    }
  }
}

bool ReadWholeFile(const std::string& path, std::string& bytes,
                   std::string& error) {
  bytes.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      error = "cannot read " + path + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (got == 0) {
      break;
    }
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  // What the buffer held of the file is not left on the stack.
  volatile char* const wiped = buffer;
  for (std::size_t i = 0; i < sizeof buffer; ++i) {
    wiped[i] = '\0';
  }
  ::close(fd);
  return true;
}

void Wipe(std::string& secret) {
  // Volatile keeps the compiler from dropping these writes as dead; clear() comes last because the
  // loop needs size().
  volatile char* bytes = secret.data();
  for (std::size_t i = 0; i < secret.size(); ++i) {
    bytes[i] = '\0';
  }
  secret.clear();
}

}  // namespace Tool
}  // namespace Settings
}  // namespace ZUV
