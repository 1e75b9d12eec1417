/*
 * Runs real etcd members as child processes on loopback ports for tests, and talks to them over
 * their HTTP gateway with libcurl, independently of the client under test. Start makes a temporary
 * directory, optional certificates and a password, then spawns the members, waits until they
 * report healthy and turns authentication on last. A member's pid is the shared state: positive
 * from the fork until a waitpid here reaps the child, and the signalling, waiting and request
 * methods depend on it. Members stopped by Pause are also kept in a set, because waiting on them
 * or asking them anything needs special care. Small loopback sockets and servers, and helpers that
 * report figures, complete the fixture.
 */
#include "EtcdCluster.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

namespace ZUV {
namespace Settings {
namespace Testing {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// EtcdAvailable checks this same path that Spawn executes, so etcd is not searched for in PATH,
// unlike openssl.
constexpr const char kEtcdPath[] = "/usr/bin/etcd";

bool Executable(const char* path) { return ::access(path, X_OK) == 0; }

// Returns the first executable match in PATH order, or an empty string. Empty PATH entries are
// skipped rather than read as the current directory: for "/a::/b" only /a and /b are tried.
std::string FindInPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  // With "/a:/b" (5 characters) the entries end at 2 and 5, so start goes 0, 3, 6 and the loop
  // ends after the last entry, which has no colon behind it.
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (end > start && Executable(candidate.c_str())) return candidate;
    start = end + 1;
  }
  return std::string();
}

// Ports handed out by this process, so that two members never get the same
// one even before either has bound it.
std::mutex portMutex;
// Entries are never taken out, so a port stays reserved for the whole life of the process, even
// after its cluster is gone.
std::set<int> portsHandedOut;

// True when `port` (0: any) can be bound on the loopback address now;
// `bound` receives the port.
bool TryBind(int port, int& bound) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t length = sizeof address;
  bool ok =
      ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  // The descriptor is closed right after this, so the result only says that the port was free a
  // moment ago; nothing holds it until the member binds it.
  bound = ok ? ntohs(address.sin_port) : 0;
  ::close(fd);
  return ok && bound != 0;
}

// The lowest port the kernel hands out on its own (to bind(0) and to the
// local end of outgoing connections), or 0 when unknown.
int EphemeralLow() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  int high = 0;
  return (in >> low >> high) ? low : 0;
}

// A port that is free now. Taken below the kernel's ephemeral range where
// there is room: a port there is never given to an outgoing connection, so
// a member killed and restarted finds its ports still free (other test
// processes pick at random from thousands of them).
int FreePort() {
  // The range is read once per process. The generator below is shared state too, and is only used
  // while portMutex is held.
  static const int ephemeralLow = EphemeralLow();
  static std::mt19937 random{std::random_device{}()};
  std::lock_guard<std::mutex> lock(portMutex);
  for (int tries = 0; tries < 200; ++tries) {
    int port = 0;
    // The first 150 tries pick from 10000 up to the port just below the ephemeral range, for
    // example 10000 to 32767 when that range starts at 32768. The last 50, or all 200 when the
    // range starts at 12000 or lower or is unknown, let the kernel choose.
    if (ephemeralLow > 12000 && tries < 150) {
      std::uniform_int_distribution<int> pick(10000, ephemeralLow - 1);
      if (!TryBind(pick(random), port)) continue;
    } else if (!TryBind(0, port)) {
      continue;
    }
    // A port that binds but was handed out before is refused here and another one is tried.
    // Running out of tries gives 0, which StartOnce reports as an error.
    if (portsHandedOut.insert(port).second) return port;
  }
  return 0;
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  // A non-zero result would end the walk, so an entry that cannot be removed does not keep the
  // others from being removed.
  return 0;
}

// FTW_DEPTH visits the contents before their directory, which must be empty to be removed, and
// FTW_PHYS keeps the walk from following symbolic links out of the tree. The path is empty when
// Start never got as far as making the directory.
void RemoveTree(const std::string& path) {
  if (!path.empty())
    ::nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

// Closes every descriptor above stderr in a freshly forked child, so that a
// member does not keep the test's own sockets open.
void CloseInheritedDescriptors() {
#ifdef SYS_close_range
  // A kernel without this call returns an error, and the loop below does the work instead.
  if (::syscall(SYS_close_range, 3U, ~0U, 0U) == 0) return;
#endif
  // The limit can be unknown or huge, and closing that many numbers one by one would delay each
  // start, so the loop stops at 65536.
  long max = ::sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (int fd = 3; fd < max; ++fd) ::close(fd);
}

// Forks and executes `argv[0]` with stdout and stderr appended to
// `logFile` and stdin from /dev/null. The child is killed when the thread
// that started it ends. Returns the child's pid, or -1.
pid_t SpawnProcess(const std::vector<std::string>& args,
                   const std::string& logFile) {
  // The argument array is built before the fork, because allocating memory in the child of a
  // process with several threads can deadlock. The pointers refer to the strings in args, which
  // must not change until exec.
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  // The parent returns here with the child's pid or -1. A failed exec is not visible yet: the pid
  // is still positive, and the caller learns of it only when it waits for the child, which exits
  // with 127.
  if (pid != 0) return pid;
  // In the child: only async-signal-safe calls until exec.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // If the parent ended between the fork and the prctl call, the death signal would never come.
  // The parent's pid was noted before the fork so that the child can tell and leave.
  if (::getppid() != parent) ::_exit(127);
  int in = ::open("/dev/null", O_RDONLY);
  int out = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (in < 0 || out < 0) ::_exit(127);
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(out, 2);
  // This comes after the dup2 calls, since it also closes the original descriptors of /dev/null
  // and the log; their copies at 0, 1 and 2 stay open across exec.
  CloseInheritedDescriptors();
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

// Runs a command to its end; true when it exited with status 0.
bool RunCommand(const std::vector<std::string>& args,
                const std::string& logFile) {
  // Blocks without a time limit, so it suits commands that end on their own, such as openssl. A
  // command killed by a signal counts as failed, just like one with a non-zero exit status.
  pid_t pid = SpawnProcess(args, logFile);
  if (pid < 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Reads the file from the start but holds no more than the last `lines` lines and the one just
// read, so a long log does not fill memory. A file that cannot be opened gives an empty string.
std::string Tail(const std::string& path, std::size_t lines) {
  std::ifstream in(path);
  std::deque<std::string> last;
  std::string line;
  while (std::getline(in, line)) {
    last.push_back(line);
    if (last.size() > lines) last.pop_front();
  }
  std::string text;
  for (const std::string& l : last) text += l + "\n";
  return text;
}

// Gives two digits per byte, so RandomHex(8) is 16 characters long.
std::string RandomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  std::ifstream urandom("/dev/urandom", std::ios::binary);
  urandom.read(&raw[0], static_cast<std::streamsize>(bytes));
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (char c : raw) {
    // Where char is signed, a byte from 0x80 up would be negative and its shifted value would
    // index outside the digits. As unsigned, 0xA7 gives 10 and 7, hence "a7".
    const auto byte = static_cast<unsigned char>(c);
    hex += digits[byte >> 4];
    hex += digits[byte & 0xF];
  }
  return hex;
}

// Returns an empty string for malformed input as well as for empty input, so a caller cannot tell
// the two apart.
std::string Base64Decode(const std::string& text) {
  if (text.empty()) return std::string();
  // Every 4 characters decode to 3 bytes. For "TWE=" EVP_DecodeBlock returns 3, and the one
  // padding character brings the size down to 2, which leaves "Ma".
  std::string out(3 * (text.size() / 4) + 3, '\0');
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                      reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size()));
  if (n < 0) return std::string();
  std::size_t size = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts the padding as data bytes.
  if (text.size() >= 1 && text[text.size() - 1] == '=') --size;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --size;
  out.resize(size);
  return out;
}

// Takes a number in either form and gives 0 for anything else, including the null that callers
// pass when the field is absent. PutRaw and Revision use 0 as their sign of failure too.
std::int64_t JsonInt(const nlohmann::json& value) {
  // The gateway writes 64-bit integers as strings.
  if (value.is_string())
    return std::strtoll(value.get<std::string>().c_str(), nullptr, 10);
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return 0;
}

// libcurl may call this several times for one response, so the pieces are appended. Returning
// anything other than the number of bytes received would make it abort the transfer.
std::size_t CollectBody(char* data, std::size_t size, std::size_t count,
                        void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Perform keeps one of these as a function-local static, so the global initialisation runs exactly
// once, before the first handle is made, even when several threads send requests.
struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

}  // namespace

// The parts of one HTTP request the fixture sends, with short bounds.
struct HttpRequest {
  std::string url;
  std::string body;  // POST when not empty or `post`
  bool post = false;
  std::string caFile;
  std::string certFile;
  std::string keyFile;
  // Sent as it stands in the Authorization header; no header is added when it is empty.
  std::string token;
  // Off only for members whose certificate names another host: the chain
  // is still verified.
  bool verifyHost = true;
  // Bounds the whole request, including connecting, so that a member that is stopped or hung
  // cannot block a test for long.
  long timeoutMs = 2000;
};

std::string Base64Encode(const std::string& data) {
  // Three bytes, or a started group of three, become 4 characters, and one more place takes the
  // zero that EVP_EncodeBlock writes at the end. For 2 bytes that is 4 * 1 + 1 = 5; the resize
  // then cuts it to the 4 characters returned.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                      reinterpret_cast<const unsigned char*>(data.data()),
                      static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

namespace {

// One HTTP request; true on status 200.
bool Perform(const HttpRequest& request, std::string& response) {
  static CurlGlobal global;
  // The body is collected whatever the status turns out to be, so after a failure `response` may
  // hold the server's error text; EnableAuth puts it in its message.
  response.clear();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return false;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  std::string authorization;
  if (!request.token.empty()) {
    authorization = "Authorization: " + request.token;
    headers = curl_slist_append(headers, authorization.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  // Keeps libcurl from using signals for its timeouts, which is not safe in a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 500L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, request.timeoutMs);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
  if (request.post || !request.body.empty()) {
    // libcurl keeps only the pointer to the body, so the request must stay unchanged until the
    // transfer is over. The size is given explicitly, so it is not measured up to the first zero
    // byte.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
  }
  if (!request.caFile.empty())
    curl_easy_setopt(curl, CURLOPT_CAINFO, request.caFile.c_str());
  // Only the comparison of the host name is dropped; verification of the certificate chain keeps
  // its default, which is on.
  if (!request.verifyHost) curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  if (!request.certFile.empty()) {
    curl_easy_setopt(curl, CURLOPT_SSLCERT, request.certFile.c_str());
    curl_easy_setopt(curl, CURLOPT_SSLKEY, request.keyFile.c_str());
  }
  long status = 0;
  const bool ok =
      curl_easy_perform(curl) == CURLE_OK &&
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
      status == 200;
  // The list is used during the transfer and is not owned by the handle, so it is freed here,
  // after the request, on success and failure alike.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return ok;
}

}  // namespace

bool EtcdAvailable() {
  // Checked once and remembered for the process. Missing openssl makes the fixture unavailable
  // even to a cluster without TLS.
  static const bool available =
      Executable(kEtcdPath) && !FindInPath("openssl").empty();
  return available;
}

// Prints the figure for whoever reads the output and records the same text as a property in
// GoogleTest's report; 12.34 appears as "12.3 ms" in both. Flushing at once gets the line out even
// if the test crashes later.
void ReportFigure(const std::string& name, double milliseconds) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f ms", milliseconds);
  std::printf("[  FIGURE  ] %s: %s\n", name.c_str(), text);
  std::fflush(stdout);
  ::testing::Test::RecordProperty(name, text);
}

void ReportCount(const std::string& name, long long count) {
  const std::string text = std::to_string(count);
  std::printf("[  FIGURE  ] %s: %s\n", name.c_str(), text.c_str());
  std::fflush(stdout);
  ::testing::Test::RecordProperty(name, text);
}

double MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start)
      .count();
}

namespace {

// A TCP socket on a free loopback port, listening when `listening`; closed
// on exec, so that a member or script started later does not hold it open.
int LoopbackSocket(int& port, bool listening) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port in the zeroed address is 0, so the kernel picks a free one and getsockname reads back
  // which. Unlike FreePort, the socket stays bound, so nobody else can take the port meanwhile.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      (listening && ::listen(fd, 16) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

int ListenOnLoopback(int& port) { return LoopbackSocket(port, true); }

// The port is held but nothing listens on it, so a connection attempt is refused for as long as
// the descriptor stays open.
int BindOnLoopback(int& port) { return LoopbackSocket(port, false); }

// Accepts connections on a thread of its own and passes each to `serve` with a number counted from
// 0, so a test can answer the first differently from later ones. If no socket can be opened, no
// thread starts and the destructor has nothing to stop.
LoopbackServer::LoopbackServer(Serve serve) : serve_(std::move(serve)) {
  fd_ = ListenOnLoopback(port_);
  if (fd_ < 0) {
    return;
  }
  thread_ = std::thread([this] {
    for (std::size_t number = 0;; ++number) {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) {
        return;
      }
      // Connections are served one after another: the next waits in the backlog until this call
      // returns. The descriptor is closed here afterwards, so `serve` must not close it itself.
      serve_(client, number);
      ::close(client);
    }
  });
}

// The order matters: shutdown makes the blocked accept fail, which ends the loop, and the
// descriptor is closed only after the join, so its number cannot be reused while the thread may
// still accept on it. The join also waits for a `serve` call in progress, which therefore has to
// return.
LoopbackServer::~LoopbackServer() {
  if (fd_ >= 0) {
    ::shutdown(fd_, SHUT_RDWR);  // wakes the accept
  }
  if (thread_.joinable()) {
    thread_.join();
  }
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

std::string LoopbackServer::Url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

// Only the exact value "true" counts; "1" or "TRUE" does not.
bool RunningInCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// The random token goes to every member as --initial-cluster-token, which keeps clusters of
// separate tests apart. Nothing is started or written to disk until Start.
EtcdCluster::EtcdCluster(const EtcdClusterOptions& options)
    : options_(options), token_("zuv-test-" + RandomHex(8)) {}

EtcdCluster::~EtcdCluster() {
  // The members must be gone before their directory is removed, since they keep writing data and
  // logs into it.
  StopAll();
  RemoveTree(tempDir_);
}

// Gives true only once every member is healthy and, if asked for, authentication is on. On failure
// error_ holds the reason and no member is left running; the temporary directory stays until the
// destructor.
bool EtcdCluster::Start() {
  error_.clear();
  if (!EtcdAvailable()) {
    error_ = kEtcdInstallHint;
    return false;
  }
  if (options_.members == 0) {
    error_ = "a cluster needs at least one member";
    return false;
  }
  if (tempDir_.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the six X characters in place, so
    // `pattern` holds the real name afterwards.
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
        "/zuv-etcd-XXXXXX";
    if (::mkdtemp(&pattern[0]) == nullptr) {
      error_ = "cannot create a temporary directory";
      return false;
    }
    tempDir_ = pattern;
  }
  if (options_.tls && !MakeCertificates()) return false;
  if (options_.auth) rootPassword_ = RandomHex(16);
  // A port found free may be taken by someone else before the member binds
  // it: start again on new ports then.
  for (int tries = 0; tries < 3; ++tries) {
    if (StartOnce()) {
      if (!options_.auth || EnableAuth()) return true;
      StopAll();
      return false;
    }
    bool exited = false;
    // This has to be read before StopAll, which resets the pids of the members it reaps. A pid
    // that is no longer positive means that a member ended or could not be forked, as happens when
    // its port was taken, and new ports may help.
    for (const Member& m : members_) exited = exited || m.pid <= 0;
    StopAll();
    if (!exited) return false;  // hung or unhealthy: trying again won't help
  }
  return false;
}

// Makes one attempt with fresh ports and directories, and leaves members that did start running
// when it fails, so Start must call StopAll. The old member records are dropped first, and with
// them the pids, so no member may still be running on entry.
bool EtcdCluster::StartOnce() {
  ++attempt_;
  members_.clear();
  members_.resize(options_.members);
  for (std::size_t i = 0; i < members_.size(); ++i) {
    Member& m = members_[i];
    m.name = "m" + std::to_string(i);
    // The attempt number keeps a retry away from data written by an earlier one: member 0 uses
    // m0-1.data at first and m0-2.data on the second attempt.
    m.dataDir =
        tempDir_ + "/" + m.name + "-" + std::to_string(attempt_) + ".data";
    m.logFile =
        tempDir_ + "/" + m.name + "-" + std::to_string(attempt_) + ".log";
    m.clientPort = FreePort();
    m.peerPort = FreePort();
    if (m.clientPort == 0 || m.peerPort == 0) {
      error_ = "no free loopback port";
      return false;
    }
  }
  // Spawning waits until every port is known, because each member's command line lists the peer
  // URLs of all of them.
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (!Spawn(i)) {
      error_ = "cannot start " + std::string(kEtcdPath);
      return false;
    }
  }
  if (WaitAllHealthy(options_.startTimeout)) return true;
  std::ostringstream why;
  why << "etcd did not become healthy within " << options_.startTimeout.count()
      << " ms";
  for (std::size_t i = 0; i < members_.size(); ++i) {
    why << "\n--- log of member " << i << " (" << members_[i].logFile << "):\n"
        << LogTail(i);
  }
  error_ = why.str();
  return false;
}

// An index out of range throws std::out_of_range, here and in PeerUrl. Only client traffic uses
// TLS; the peer URLs are plain http in every configuration.
std::string EtcdCluster::ClientUrl(std::size_t member) const {
  return std::string(options_.tls ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(members_.at(member).clientPort);
}

std::string EtcdCluster::PeerUrl(std::size_t member) const {
  return "http://127.0.0.1:" + std::to_string(members_.at(member).peerPort);
}

std::vector<std::string> EtcdCluster::ClientUrls() const {
  std::vector<std::string> urls;
  for (std::size_t i = 0; i < members_.size(); ++i)
    urls.push_back(ClientUrl(i));
  return urls;
}

// Describes the cluster as a client has to see it: all endpoints in member order, with the
// certificates and root login that the options call for.
EtcdOptions EtcdCluster::Options() const {
  EtcdOptions options;
  options.endpoints = ClientUrls();
  if (options_.tls) {
    options.caFile = CaFile();
    if (options_.clientCertAuth) {
      options.certFile = ClientCertFile();
      options.keyFile = ClientKeyFile();
    }
  }
  if (options_.auth) {
    options.user = "root";
    options.password = rootPassword_;
  }
  return options;
}

EtcdOptions EtcdCluster::MemberOptions(std::size_t member) const {
  EtcdOptions options = Options();
  options.endpoints = {ClientUrl(member)};
  return options;
}

EtcdOptions EtcdCluster::OptionsWithFirst(std::size_t first) const {
  EtcdOptions options = Options();
  // Moves the members before `first` to the end and keeps the order otherwise: with three members
  // and first = 1 the endpoints are 1, 2, 0. `first` must not exceed the number of members.
  std::rotate(options.endpoints.begin(),
              options.endpoints.begin() + static_cast<std::ptrdiff_t>(first),
              options.endpoints.end());
  return options;
}

// Gives the lowest index that differs, so 0 leads to 1 and 2 leads to 0. In a cluster of one there
// is no other, and the argument itself comes back.
std::size_t EtcdCluster::OtherMember(std::size_t member) const {
  for (std::size_t i = 0; i < Size(); ++i) {
    if (i != member) {
      return i;
    }
  }
  return member;
}

// This and the paths below must match the names that MakeCertificates passes to openssl. The
// methods only build names; the files exist only when TLS is on.
std::string EtcdCluster::CaFile() const { return tempDir_ + "/ca.crt"; }
// This authority signs none of the certificates made here, so a client that trusts only this one
// must reject the members.
std::string EtcdCluster::OtherCaFile() const {
  return tempDir_ + "/other-ca.crt";
}
std::string EtcdCluster::ClientCertFile() const {
  return tempDir_ + "/client.crt";
}
std::string EtcdCluster::ClientKeyFile() const {
  return tempDir_ + "/client.key";
}

// Writes one openssl configuration with a section per kind of certificate, then makes two
// authorities and three leaf certificates with it. All commands append to one log, whose end goes
// into error_ if a step fails.
bool EtcdCluster::MakeCertificates() {
  const std::string dir = tempDir_ + "/";
  const std::string config = dir + "openssl.cnf";
  {
    // The inner scope closes the stream, which flushes the configuration to disk before openssl
    // reads it.
    std::ofstream out(config);
    out << "[req]\ndistinguished_name = dn\nprompt = no\n"
           "[dn]\nCN = unused\n"
           "[ca]\nbasicConstraints = critical, CA:TRUE\n"
           "keyUsage = critical, keyCertSign, cRLSign\n"
           "subjectKeyIdentifier = hash\n"
           // The gateway inside etcd connects to its own gRPC port with the
           // server certificate, so that one is a client certificate too.
           "[server]\nbasicConstraints = critical, CA:FALSE\n"
           "keyUsage = critical, digitalSignature, keyEncipherment\n"
           "extendedKeyUsage = serverAuth, clientAuth\n"
           "subjectAltName = IP:127.0.0.1, DNS:localhost\n"
           "[other]\nbasicConstraints = critical, CA:FALSE\n"
           "keyUsage = critical, digitalSignature, keyEncipherment\n"
           "extendedKeyUsage = serverAuth, clientAuth\n"
           "subjectAltName = DNS:other.example\n"
           "[client]\nbasicConstraints = critical, CA:FALSE\n"
           "keyUsage = critical, digitalSignature, keyEncipherment\n"
           "extendedKeyUsage = clientAuth\n";
    if (!out) {
      error_ = "cannot write " + config;
      return false;
    }
  }
  const std::string openssl = FindInPath("openssl");
  const std::string log = dir + "openssl.log";
  // Makes a P-256 key along with each certificate or request. -nodes leaves the key unencrypted,
  // as etcd and libcurl have to load it without a passphrase.
  const std::vector<std::string> newKey = {
      "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  auto makeCa = [&](const std::string& name, const std::string& subject) {
    std::vector<std::string> args = {openssl,
                                     "req",
                                     "-x509",
                                     "-config",
                                     config,
                                     "-extensions",
                                     "ca",
                                     "-days",
                                     "2",
                                     "-subj",
                                     subject,
                                     "-keyout",
                                     dir + name + ".key",
                                     "-out",
                                     dir + name + ".crt"};
    // Position 2 is right behind "openssl req", so the key options land among the options of the
    // subcommand.
    args.insert(args.begin() + 2, newKey.begin(), newKey.end());
    return RunCommand(args, log);
  };
  auto makeLeaf = [&](const std::string& name, const std::string& subject,
                      const std::string& extensions) {
    std::vector<std::string> request = {openssl,
                                        "req",
                                        "-new",
                                        "-config",
                                        config,
                                        "-subj",
                                        subject,
                                        "-keyout",
                                        dir + name + ".key",
                                        "-out",
                                        dir + name + ".csr"};
    request.insert(request.begin() + 2, newKey.begin(), newKey.end());
    // Turns the request into a certificate signed by "ca", so that authority must be made first.
    // The extensions come from the named section of the configuration, and the random serial keeps
    // certificates of the same authority distinct.
    return RunCommand(request, log) &&
           RunCommand(
               {openssl, "x509", "-req", "-in", dir + name + ".csr", "-CA",
                dir + "ca.crt", "-CAkey", dir + "ca.key", "-set_serial",
                "0x" + RandomHex(8), "-days", "2", "-extfile", config,
                "-extensions", extensions, "-out", dir + name + ".crt"},
               log);
  };
  if (!makeCa("ca", "/CN=ZUV test CA") ||
      !makeCa("other-ca", "/CN=ZUV unrelated CA") ||
      !makeLeaf("server", "/CN=localhost", "server") ||
      !makeLeaf("other", "/CN=other.example", "other") ||
      // No common name: with authentication on, etcd's gateway refuses a
      // client certificate that carries one (it would not map it to a user).
      !makeLeaf("client", "/O=ZUV test client", "client")) {
    error_ = "openssl could not make the test certificates:\n" + Tail(log, 30);
    return false;
  }
  return true;
}

// Builds the whole command line from the member's record, so a restart gets the same ports, data
// directory and log. True means only that the fork worked; WaitHealthy tells whether etcd really
// came up.
bool EtcdCluster::Spawn(std::size_t member) {
  Member& m = members_.at(member);
  std::string initialCluster;
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (i != 0) initialCluster += ",";
    initialCluster += members_[i].name + "=" + PeerUrl(i);
  }
  const std::string clientUrl = ClientUrl(member);
  const std::string peerUrl = PeerUrl(member);
  std::vector<std::string> args = {kEtcdPath,
                                   "--name",
                                   m.name,
                                   "--data-dir",
                                   m.dataDir,
                                   "--listen-client-urls",
                                   clientUrl,
                                   "--advertise-client-urls",
                                   clientUrl,
                                   "--listen-peer-urls",
                                   peerUrl,
                                   "--initial-advertise-peer-urls",
                                   peerUrl,
                                   "--initial-cluster",
                                   initialCluster,
                                   "--initial-cluster-state",
                                   "new",
                                   "--initial-cluster-token",
                                   token_,
                                   "--heartbeat-interval",
                                   std::to_string(options_.heartbeatIntervalMs),
                                   "--election-timeout",
                                   std::to_string(options_.electionTimeoutMs)};
  if (options_.tls) {
    const std::string cert =
        options_.serverCertificate == ServerCertificate::Localhost ? "server"
                                                                   : "other";
    args.insert(args.end(), {"--cert-file", tempDir_ + "/" + cert + ".crt",
                             "--key-file", tempDir_ + "/" + cert + ".key"});
    // Nested in the TLS case on purpose: without TLS there is no client certificate to ask for, so
    // the option has no effect then.
    if (options_.clientCertAuth) {
      args.insert(args.end(),
                  {"--trusted-ca-file", CaFile(), "--client-cert-auth"});
    }
  }
  // Here and below, a value of 0 leaves the flag out and etcd's own default in force.
  if (options_.auth && options_.authTokenTtlSeconds > 0) {
    args.insert(args.end(), {"--auth-token", "simple", "--auth-token-ttl",
                             std::to_string(options_.authTokenTtlSeconds)});
  }
  if (options_.maxRequestBytes > 0) {
    args.insert(args.end(), {"--max-request-bytes",
                             std::to_string(options_.maxRequestBytes)});
  }
  m.pid = SpawnProcess(args, m.logFile);
  return m.pid > 0;
}

// Means started and not yet reaped. A paused member counts as running, and so does one that ended
// by itself until a wait here notices it.
bool EtcdCluster::Running(std::size_t member) const {
  return member < members_.size() && members_[member].pid > 0;
}

pid_t EtcdCluster::Pid(std::size_t member) const {
  return member < members_.size() ? members_[member].pid : -1;
}

bool EtcdCluster::Signal(std::size_t member, int signal) const {
  // The check is essential: kill with pid -1 would signal every process the user may signal, and
  // that is the value of a member that has ended.
  return Running(member) && ::kill(members_[member].pid, signal) == 0;
}

// Polls every 5 ms until the child is reaped, and gives true at once for a member that is already
// gone. A timeout of zero still checks once.
bool EtcdCluster::WaitExit(std::size_t member, milliseconds timeout) {
  Member& m = members_.at(member);
  if (m.pid <= 0) return true;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(m.pid, &status, WNOHANG);
    // ECHILD means that there is no such child left to wait for, so the member is treated as ended
    // as well. Forgetting the pid matters because the system may give it to another process.
    if (r == m.pid || (r < 0 && errno == ECHILD)) {
      m.pid = -1;
      paused_.erase(member);
      return true;
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
}

bool EtcdCluster::Kill(std::size_t member) {
  // SIGKILL also ends a stopped process, so a paused member needs no SIGCONT first.
  if (!Signal(member, SIGKILL)) return false;
  return WaitExit(member, milliseconds(5000));
}

bool EtcdCluster::Terminate(std::size_t member) {
  // A paused member is woken first, because a stopped process does not act on SIGTERM until it
  // continues. If it has not ended after 5 seconds it is killed.
  if (!Running(member)) return false;
  ::kill(members_[member].pid, SIGCONT);
  ::kill(members_[member].pid, SIGTERM);
  if (WaitExit(member, milliseconds(5000))) return true;
  return Kill(member);
}

// Blocks without a time limit until the child reports the wanted change, so call it only when a
// signal that causes the change has just been sent. `options` selects the reports that waitpid
// gives in addition to the child's end.
bool EtcdCluster::WaitStateChange(std::size_t member, int options,
                                  bool (*reached)(int status)) {
  Member& m = members_.at(member);
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(m.pid, &status, options);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      // It died instead: it has been reaped here, so forget its pid.
      m.pid = -1;
      paused_.erase(member);
      return false;
    }
    if (reached(status)) return true;
  }
}

bool EtcdCluster::Pause(std::size_t member) {
  // A second SIGSTOP would cause no new report, and the wait below would hang, so a member already
  // paused returns early.
  if (paused_.count(member) != 0) return Running(member);
  if (!Signal(member, SIGSTOP)) return false;
  // The signal is only queued when kill returns: wait until every thread
  // of the member has stopped, or it would still answer a request or two.
  if (!WaitStateChange(member, WUNTRACED,
                       [](int status) { return WIFSTOPPED(status); })) {
    return false;
  }
  paused_.insert(member);
  return true;
}

bool EtcdCluster::Continue(std::size_t member) {
  // A member that Pause did not stop reports no continuation, so this only sends the signal and
  // does not wait for one.
  if (paused_.count(member) == 0) return Signal(member, SIGCONT);
  if (!Signal(member, SIGCONT)) return false;
  paused_.erase(member);
  return WaitStateChange(member, WCONTINUED,
                         [](int status) { return WIFCONTINUED(status); });
}

// Only for a member that has ended, say after Kill or Terminate. It comes back with its old data
// and ports, and the caller still has to wait until it is healthy.
bool EtcdCluster::Restart(std::size_t member) {
  if (member >= members_.size() || Running(member)) return false;
  return Spawn(member);
}

void EtcdCluster::StopAll() {
  // Signal every member first so that they shut down side by side. A
  // member of a cluster that lost others may spend seconds trying to hand
  // its leadership over: after a short grace time it is killed.
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (Running(i)) {
      ::kill(members_[i].pid, SIGCONT);
      ::kill(members_[i].pid, SIGTERM);
    }
  }
  // One deadline serves all members: if the first takes 700 ms to end, the second has 300 ms left.
  // Once it has passed, the time left is raised to 0, so each remaining member is still checked
  // once before it is killed.
  const auto deadline = Clock::now() + milliseconds(1000);
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (!Running(i)) continue;
    const auto left =
        std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (!WaitExit(i, std::max(left, milliseconds(0)))) {
      ::kill(members_[i].pid, SIGKILL);
      WaitExit(i, milliseconds(5000));
    }
  }
}

// Leaves the request untouched without TLS. With the certificate for another host the name check
// has to go, or the fixture could not reach its own members at 127.0.0.1.
void EtcdCluster::SetTls(HttpRequest& request) const {
  if (options_.tls) {
    request.caFile = CaFile();
    request.verifyHost =
        options_.serverCertificate == ServerCertificate::Localhost;
    if (options_.clientCertAuth) {
      request.certFile = ClientCertFile();
      request.keyFile = ClientKeyFile();
    }
  }
}

bool EtcdCluster::Healthy(std::size_t member) const {
  if (!Running(member)) return false;
  HttpRequest request;
  request.url = ClientUrl(member) + "/health";
  request.timeoutMs = 1000;
  SetTls(request);
  std::string response;
  if (!Perform(request, response)) return false;
  // With exceptions switched off, text that is not JSON gives a discarded value, which is not an
  // object and so counts as unhealthy. The other parse calls here work the same way.
  const nlohmann::json body = nlohmann::json::parse(response, nullptr, false);
  return body.is_object() && body.value("health", "") == "true";
}

// Adds up every metric line that starts with the prefix, so a name without labels sums over all
// label sets: lines ending in 2 and 3 give 5. The prefix also matches longer names that begin with
// it. `value` keeps its old content when nothing matches.
bool EtcdCluster::Metric(std::size_t member, const std::string& linePrefix,
                         double& value) const {
  if (member >= members_.size() || !Running(member)) return false;
  HttpRequest request;
  request.url = ClientUrl(member) + "/metrics";
  SetTls(request);
  std::string response;
  if (!Perform(request, response)) return false;
  bool found = false;
  double sum = 0;
  std::size_t start = 0;
  while (start < response.size()) {
    std::size_t end = response.find('\n', start);
    if (end == std::string::npos) end = response.size();
    const std::string line = response.substr(start, end - start);
    start = end + 1;
    if (line.compare(0, linePrefix.size(), linePrefix) != 0) continue;
    // The value follows the last blank, which still holds when a label contains blanks itself.
    const std::size_t blank = line.rfind(' ');
    if (blank == std::string::npos) continue;
    sum += std::strtod(line.c_str() + blank + 1, nullptr);
    found = true;
  }
  if (found) value = sum;
  return found;
}

bool EtcdCluster::WaitHealthy(std::size_t member, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (!Running(member)) return false;
    int status = 0;
    // A member that has ended is noticed here at once rather than after the full timeout, and the
    // pid reset tells Start that new ports are worth a try.
    if (::waitpid(members_[member].pid, &status, WNOHANG) ==
        members_[member].pid) {
      members_[member].pid = -1;  // exited on its own (a port taken?)
      paused_.erase(member);
      return false;
    }
    if (Healthy(member)) return true;
    // The deadline is checked after the request, so even a timeout of zero makes one attempt, and
    // a slow answer can overrun the deadline by up to the request's one second.
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
}

// Waits for the members in turn against a single deadline. They start side by side, so the time
// spent on one also counts for the others.
bool EtcdCluster::WaitAllHealthy(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (std::size_t i = 0; i < members_.size(); ++i) {
    const auto left =
        std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (!WaitHealthy(i, std::max(left, milliseconds(0)))) return false;
  }
  return true;
}

// Sends a JSON body to one given member, with no fallback to another, so a test can see how that
// member behaves. Once authentication is on, each call makes two requests to it. False covers a
// refused login as well as any status other than 200.
bool EtcdCluster::Post(std::size_t member, const std::string& path,
                       const std::string& jsonBody,
                       std::string& response) const {
  if (member >= members_.size()) return false;
  HttpRequest request;
  request.post = true;
  SetTls(request);
  if (authEnabled_) {
    // Tokens may be short-lived in these tests: fetch one per request.
    request.url = ClientUrl(member) + "/v3/auth/authenticate";
    request.body =
        nlohmann::json{{"name", "root"}, {"password", rootPassword_}}.dump();
    std::string answer;
    if (!Perform(request, answer)) return false;
    const nlohmann::json body = nlohmann::json::parse(answer, nullptr, false);
    if (!body.is_object() || !body.contains("token") ||
        !body["token"].is_string()) {
      return false;
    }
    request.token = body["token"].get<std::string>();
  }
  // The same request object is used again, so its TLS settings and the POST flag carry over and
  // the token just fetched goes along.
  request.url = ClientUrl(member) + path;
  request.body = jsonBody;
  return Perform(request, response);
}

bool EtcdCluster::EnableAuth() {
  std::string response;
  // The order is fixed: etcd refuses to enable authentication before a root user with the root
  // role exists. One member is enough, since the cluster replicates users and roles.
  const bool ok =
      Post(0, "/v3/auth/user/add",
           nlohmann::json{{"name", "root"}, {"password", rootPassword_}}.dump(),
           response) &&
      Post(0, "/v3/auth/user/grant", R"({"user":"root","role":"root"})",
           response) &&
      Post(0, "/v3/auth/enable", "{}", response);
  if (!ok) {
    error_ = "cannot enable authentication: " + response;
    return false;
  }
  // Set only after all three calls, because until authentication is enabled Post must not try to
  // log in.
  authEnabled_ = true;
  return true;
}

// Returns the store revision after the write, or 0 on failure. Key and value travel as base64,
// since the gateway's JSON carries bytes that way, so they may hold any bytes.
std::int64_t EtcdCluster::PutRaw(std::size_t member, const std::string& key,
                                 const std::string& value) const {
  std::string response;
  if (!Post(member, "/v3/kv/put",
            nlohmann::json{{"key", Base64Encode(key)},
                           {"value", Base64Encode(value)}}
                .dump(),
            response)) {
    return 0;
  }
  const nlohmann::json body = nlohmann::json::parse(response, nullptr, false);
  if (!body.is_object() || !body.contains("header")) return 0;
  return JsonInt(body["header"].value("revision", nlohmann::json()));
}

// False means either that the key does not exist or that the request failed; `value` is unchanged
// in both cases.
bool EtcdCluster::GetRaw(std::size_t member, const std::string& key,
                         std::string& value) const {
  std::string response;
  if (!Post(member, "/v3/kv/range",
            nlohmann::json{{"key", Base64Encode(key)}}.dump(), response)) {
    return false;
  }
  const nlohmann::json body = nlohmann::json::parse(response, nullptr, false);
  if (!body.is_object() || !body.contains("kvs") || !body["kvs"].is_array() ||
      body["kvs"].empty()) {
    return false;
  }
  // A missing "value" field is taken as an empty value, so a key stored with an empty string is
  // still found.
  value = Base64Decode(body["kvs"][0].value("value", ""));
  return true;
}

// Reads only the revision in the response header, so it does not matter whether the requested key
// exists. Gives 0 on failure.
std::int64_t EtcdCluster::Revision(std::size_t member) const {
  std::string response;
  if (!Post(member, "/v3/kv/range", R"({"key":"AA==","limit":"1"})", response))
    return 0;
  const nlohmann::json body = nlohmann::json::parse(response, nullptr, false);
  if (!body.is_object() || !body.contains("header")) return 0;
  return JsonInt(body["header"].value("revision", nlohmann::json()));
}

bool EtcdCluster::Compact(std::size_t member, std::int64_t revision) const {
  std::string response;
  return Post(
      member, "/v3/kv/compaction",
      nlohmann::json{{"revision", std::to_string(revision)}, {"physical", true}}
          .dump(),
      response);
}

// Asks the running members in order and returns the first whose own id equals the leader id it
// reports. Gives nothing while no member that answers claims to lead, as during an election.
std::optional<std::size_t> EtcdCluster::Leader() const {
  for (std::size_t i = 0; i < members_.size(); ++i) {
    // A paused member would accept the connection but never answer, and cost the full request
    // timeout.
    if (!Running(i) || paused_.count(i) != 0) continue;
    std::string response;
    if (!Post(i, "/v3/maintenance/status", "{}", response)) continue;
    const nlohmann::json body = nlohmann::json::parse(response, nullptr, false);
    if (!body.is_object() || !body.contains("header")) continue;
    // Member ids are unsigned 64-bit numbers, written as strings.
    const std::string self = body["header"].value("member_id", "");
    const std::string leader = body.value("leader", "");
    // The ids are compared as text, so there is no conversion that could overflow. The check for
    // an empty id keeps two absent fields from looking like a match.
    if (!self.empty() && self == leader) return i;
  }
  return std::nullopt;
}

// Asks every 20 ms, and at least once even with a timeout of zero. The time limit is checked only
// between rounds, so a slow round can run past it.
std::optional<std::size_t> EtcdCluster::WaitForLeader(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (auto leader = Leader()) return leader;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(milliseconds(20));
  }
}

// Reads the log of the latest start attempt. Restarts append to the same file, so the end may hold
// lines from before a restart.
std::string EtcdCluster::LogTail(std::size_t member, std::size_t lines) const {
  if (member >= members_.size()) return std::string();
  return Tail(members_[member].logFile, lines);
}

}  // namespace Testing
}  // namespace Settings
}  // namespace ZUV
