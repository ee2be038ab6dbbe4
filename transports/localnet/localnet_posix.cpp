// SPDX-License-Identifier: MIT
// localnet on POSIX (see localnet.h): Unix domain stream sockets under the stream core. Sends,
// receives, waits and wakes are the stream core's socket services (they work on any stream
// socket); the names, the socket files, the listeners, connects and the callers admitted are here.
//
// Map:
//   1. names      reading a GciName, localnet's directory, the socket address
//   2. files      the directory check, stale socket files, removing a listener's file
//   3. callers    the lists of admitted users and groups, the check after accept, the trace
//   4. backend    the core's Backend
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "backend.h"
#include "resident.h"
#include "sockets.h"

namespace localnet {
namespace {

using namespace stream;

// ---- 1. Names ----------------------------------------------------------------------------------

enum class Kind : uint8_t { Path, Abstract, Relative };

struct Name {
  Kind kind;
  char text[GCI_NAME_MAX + 1];  // terminated; the abstract name without its "@"
};

uint16_t readName(const GciName& name, Name* out) {
  int length = name.length;
  if (length < 1 || length > GCI_NAME_MAX) return LOCALNET_BAD_NAME;
  for (int i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(name.text[i]);
    if (c <= ' ' || c >= 0x7f) return LOCALNET_BAD_NAME;
  }
  const char* text = name.text;
  int start = 0;
  if (text[0] == '@') {
    out->kind = Kind::Abstract;
    start = 1;
    if (length == 1) return LOCALNET_BAD_NAME;
  } else if (text[0] == '/') {
    out->kind = Kind::Path;
    if (length == 1 || text[length - 1] == '/') return LOCALNET_BAD_NAME;  // a directory, not a file
  } else {
    out->kind = Kind::Relative;
    // One file in localnet's directory, never a way out of it.
    if (std::memchr(text, '/', static_cast<size_t>(length)) != nullptr) return LOCALNET_BAD_NAME;
    if ((length == 1 && text[0] == '.') || (length == 2 && text[0] == '.' && text[1] == '.')) return LOCALNET_BAD_NAME;
  }
  std::memcpy(out->text, text + start, static_cast<size_t>(length - start));
  out->text[length - start] = '\0';
  return 0;
}

// localnet's directory for relative names: $XDG_RUNTIME_DIR/vadevev, else /tmp/vadevev-UID.
std::string baseDirectory() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/vadevev";
  return "/tmp/vadevev-" + std::to_string(static_cast<unsigned long>(geteuid()));
}

// The path of a path or relative name (empty for an abstract one).
std::string pathOf(const Name& name) {
  if (name.kind == Kind::Path) return name.text;
  if (name.kind == Kind::Relative) return baseDirectory() + "/" + name.text;
  return "";
}

uint16_t addressOf(const Name& name, const std::string& path, Address* address) {
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  size_t length;
  if (name.kind == Kind::Abstract) {
    size_t textLength = std::strlen(name.text);
    un.sun_path[0] = '\0';  // the abstract namespace: the bytes after it, no terminator
    std::memcpy(un.sun_path + 1, name.text, textLength);
    length = offsetof(sockaddr_un, sun_path) + 1 + textLength;
  } else {
    if (path.size() >= sizeof un.sun_path) return LOCALNET_BAD_NAME;  // a long XDG_RUNTIME_DIR
    std::memcpy(un.sun_path, path.c_str(), path.size() + 1);
    length = offsetof(sockaddr_un, sun_path) + path.size() + 1;
  }
  static_assert(sizeof un <= sizeof address->bytes, "a socket address fits an Address");
  std::memcpy(address->bytes, &un, sizeof un);
  address->length = static_cast<uint32_t>(length);
  return 0;
}

const sockaddr_un& unixAddress(const Address& address) {
  return *reinterpret_cast<const sockaddr_un*>(address.bytes);
}

bool isAbstract(const Address& address) { return unixAddress(address).sun_path[0] == '\0'; }

// ---- 2. Files ----------------------------------------------------------------------------------

std::string directoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The directory holds the socket file: it must be a directory of this user or root that no
// other user may write to (else another could replace the file). Localnet's own is made when
// missing.
uint16_t checkDirectory(const std::string& directory, bool makeIt) {
  struct stat info{};
  if (lstat(directory.c_str(), &info) != 0) {
    if (errno != ENOENT || !makeIt) return LOCALNET_BIND_FAILED;
    if (mkdir(directory.c_str(), 0750) != 0 && errno != EEXIST) return LOCALNET_BIND_FAILED;
    if (lstat(directory.c_str(), &info) != 0) return LOCALNET_BIND_FAILED;
  }
  if (!S_ISDIR(info.st_mode)) return LOCALNET_UNSAFE_DIRECTORY;
  if (info.st_uid != geteuid() && info.st_uid != 0) return LOCALNET_UNSAFE_DIRECTORY;
  if ((info.st_mode & S_IWOTH) != 0) return LOCALNET_UNSAFE_DIRECTORY;
  return 0;
}

// What the system's table of Unix sockets says of a path: 1 listened on, 0 not, -1 unknown.
int listedAsListening(const char* path) {
  FILE* table = std::fopen("/proc/net/unix", "re");
  if (table == nullptr) return -1;
  char line[512];
  int found = 0;
  if (std::fgets(line, sizeof line, table) == nullptr) found = -1;  // the heading
  while (found == 0 && std::fgets(line, sizeof line, table) != nullptr) {
    unsigned long flags = 0;
    int pathAt = 0;
    // The kernel's own table: a line whose flags are not a number is passed over.
    if (std::sscanf(line, "%*s %*s %*s %lx %*s %*s %*s %n", &flags, &pathAt) < 1 ||  // NOLINT(cert-err34-c)
        pathAt == 0)
      continue;
    char* text = line + pathAt;
    text[std::strcspn(text, "\n")] = '\0';
    if ((flags & 0x10000) != 0 && std::strcmp(text, path) == 0) found = 1;  // __SO_ACCEPTCON
  }
  std::fclose(table);
  return found;
}

// Whether some program listens on the socket file at the address. The system's table answers
// without touching the listener; only where it cannot (or the listener is of another network
// namespace) a connect tries, which a live listener would see as a caller that leaves at once.
bool isLive(const Address& address) {
  if (listedAsListening(unixAddress(address).sun_path) == 1) return true;
  int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (probe < 0) return true;  // cannot tell: leave it alone
  int result = connect(probe, reinterpret_cast<const sockaddr*>(address.bytes), address.length);
  int error = errno;
  close(probe);
  // Refused: nobody listens. EAGAIN: a listener whose queue is full, alive.
  return result == 0 || (error != ECONNREFUSED && error != ENOENT);
}

// The socket files of this module's listeners, removed when the listener closes: by descriptor,
// with the file's identity (removed only while it is still the file made).
struct SocketFile {
  int listener;
  dev_t device;
  ino_t inode;
  std::string path;
};
// In the module's storage and never destroyed (closes may come at exit); emptied of its memory
// by cleanup, so that loads again and again keep nothing.
std::mutex filesLock;
std::vector<SocketFile>& files() {
  static constinit stream::Resident<std::vector<SocketFile>> resident;
  return resident.get();
}

void removeFileOf(int listener) {
  SocketFile file;
  {
    std::lock_guard<std::mutex> hold(filesLock);
    std::vector<SocketFile>& list = files();
    auto found = list.begin();
    while (found != list.end() && found->listener != listener) ++found;
    if (found == list.end()) return;
    file = std::move(*found);
    list.erase(found);
  }
  struct stat info{};
  if (lstat(file.path.c_str(), &info) == 0 && info.st_dev == file.device && info.st_ino == file.inode)
    (void)unlink(file.path.c_str());
}

IoError translate(int error) {
  switch (error) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINTR: return IoError::WouldBlock;
    case ECONNREFUSED:
    case ENOENT: return IoError::Refused;
    case ECONNRESET:
    case EPIPE: return IoError::Reset;
    case EADDRINUSE: return IoError::AddressInUse;
    case ENOMEM:
    case ENOBUFS: return IoError::NoMemory;
    default: return IoError::Other;
  }
}

// A connected session: blocking, with the bound of a timed receive as its receive time-out (the
// stream core's socket services pass MSG_DONTWAIT everywhere else).
void makeSession(int socket) {
  timeval bound{0, suseconds_t{Backend::kTimedReceiveMs} * 1000};
  if (setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) != 0) return;
  int flags = fcntl(socket, F_GETFL);
  if (flags != -1) (void)fcntl(socket, F_SETFL, flags & ~O_NONBLOCK);
}

IoError bindAndListen(int socket, const Address& address) {
  const sockaddr* where = reinterpret_cast<const sockaddr*>(address.bytes);
  // The file takes the socket's mode less the umask: 0660 from the start, never wider.
  if (!isAbstract(address)) (void)fchmod(socket, 0660);
  if (bind(socket, where, address.length) != 0) {
    if (errno != EADDRINUSE || isAbstract(address)) return translate(errno);
    const char* path = unixAddress(address).sun_path;
    struct stat info{};
    // A socket file nobody listens on is left by a program that ended: replace it. Anything
    // else stays.
    if (lstat(path, &info) != 0 || !S_ISSOCK(info.st_mode) || isLive(address)) return IoError::AddressInUse;
    if (unlink(path) != 0 || bind(socket, where, address.length) != 0) return translate(errno);
  }
  if (listen(socket, SOMAXCONN) != 0) return translate(errno);
  if (isAbstract(address)) return IoError::None;
  const char* path = unixAddress(address).sun_path;
  (void)chmod(path, 0660);  // a umask may have taken the group's bits
  struct stat info{};
  if (lstat(path, &info) != 0) return IoError::Other;
  try {
    std::lock_guard<std::mutex> hold(filesLock);
    files().push_back({socket, info.st_dev, info.st_ino, path});
  } catch (...) {
    (void)unlink(path);
    return IoError::NoMemory;
  }
  return IoError::None;
}

// ---- 3. Callers --------------------------------------------------------------------------------

struct Allowed {
  bool lists = false;  // either variable set: only what they list
  std::vector<uint32_t> users, groups;
  void swap(Allowed& other) {
    std::swap(lists, other.lists);
    users.swap(other.users);
    groups.swap(other.groups);
  }
};
std::mutex allowedLock;
Allowed& allowed() {  // as files()
  static constinit stream::Resident<Allowed> resident;
  return resident.get();
}

// Reads one list of names or numbers; false when a name is not known.
bool readList(const char* variable, bool users, std::vector<uint32_t>* out, bool* set) {
  const char* value = std::getenv(variable);
  if (value == nullptr) return true;
  *set = true;
  std::string text(value);
  size_t at = 0;
  while (at <= text.size()) {
    size_t comma = text.find(',', at);
    if (comma == std::string::npos) comma = text.size();
    std::string item = text.substr(at, comma - at);
    at = comma + 1;
    if (item.empty()) continue;
    char* end = nullptr;
    errno = 0;
    unsigned long number = std::strtoul(item.c_str(), &end, 10);
    if (errno == 0 && *end == '\0' && item[0] != '-') {
      out->push_back(static_cast<uint32_t>(number));
      continue;
    }
    char buffer[4096];
    if (users) {
      passwd entry{}, *found = nullptr;
      if (getpwnam_r(item.c_str(), &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) return false;
      out->push_back(found->pw_uid);
    } else {
      group entry{}, *found = nullptr;
      if (getgrnam_r(item.c_str(), &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) return false;
      out->push_back(found->gr_gid);
    }
  }
  return true;
}

bool listed(const std::vector<uint32_t>& list, uint32_t id) {
  for (uint32_t entry : list)
    if (entry == id) return true;
  return false;
}

// Whether a user of the groups admitted is the caller's user's member (its other groups).
bool memberOfListed(const std::vector<uint32_t>& groups, uint32_t uid, uint32_t gid) {
  char buffer[4096];
  passwd entry{}, *found = nullptr;
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) return false;
  gid_t list[256];
  int count = 256;
  if (getgrouplist(found->pw_name, gid, list, &count) < 0) return false;
  for (int i = 0; i < count; ++i)
    if (listed(groups, list[i])) return true;
  return false;
}

bool admitted(const LocalnetPeer& peer) {
  std::lock_guard<std::mutex> hold(allowedLock);
  const Allowed& a = allowed();
  if (!a.lists) return peer.uid == geteuid() || peer.uid == 0;
  if (listed(a.users, peer.uid) || listed(a.groups, peer.gid)) return true;
  return !a.groups.empty() && memberOfListed(a.groups, peer.uid, peer.gid);
}

void traceRefused(const LocalnetPeer& peer, const GciName* name) {
  const char* file = std::getenv("LOCALNET_TRACE");
  if (file == nullptr || file[0] == '\0') return;
  char line[160];
  int length = name != nullptr && name->length > 0 && name->length <= GCI_NAME_MAX ? name->length : 0;
  int size = std::snprintf(line, sizeof line, "localnet: refused uid %u gid %u pid %u on %.*s\n", peer.uid,
                           peer.gid, peer.pid, length, name != nullptr ? name->text : "");
  int out = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (out < 0) return;
  (void)!write(out, line, static_cast<size_t>(size));  // one write: lines of threads stay whole
  close(out);
}

// ---- 4. Backend --------------------------------------------------------------------------------

class UnixBackend final : public Backend {
 public:
  UnixBackend() : Backend(sockHasTimedReceive()) {}

  uint16_t loadSettings(bool /*first: read at every initialise*/) override { return readSettings(); }
  bool startup() override { return true; }
  void cleanup() override {
    // done has closed every listener: their records' memory goes too, and the settings'.
    {
      std::lock_guard<std::mutex> hold(filesLock);
      std::vector<SocketFile>().swap(files());
    }
    std::lock_guard<std::mutex> hold(allowedLock);
    Allowed().swap(allowed());
  }
  uint16_t checkName(const GciName& name) override {
    Name parsed;
    return readName(name, &parsed);
  }
  uint16_t resolve(const GciName& name, bool forListener, Address* addresses, int* count,
                   const Patience* /*patience: a local name needs no lookup*/) override {
    *count = 0;
    Name parsed;
    if (uint16_t status = readName(name, &parsed)) return status;
    std::string path = pathOf(parsed);
    if (uint16_t status = addressOf(parsed, path, &addresses[0])) return status;
    if (!path.empty()) {
      if (forListener) {
        if (uint16_t status = checkDirectory(directoryOf(path), parsed.kind == Kind::Relative)) return status;
      } else if (access(path.c_str(), W_OK) != 0) {
        // Connecting needs the right to write the socket file.
        if (errno == EACCES || errno == EPERM) return LOCALNET_NOT_PERMITTED;
        if (errno == ENOENT || errno == ENOTDIR) return LOCALNET_REFUSED;
      }
    }
    *count = 1;
    return 0;
  }

  IoError listen(const Address& address, Channel* listener) override {
    *listener = kNoChannel;
    int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (socket < 0) return translate(errno);
    IoError error = bindAndListen(socket, address);
    if (error != IoError::None) {
      ::close(socket);
      return error;
    }
    *listener = static_cast<Channel>(socket);
    return IoError::None;
  }
  IoError accept(Channel listener, Channel* session) override {
    *session = kNoChannel;
    int socket = accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (socket < 0) return errno == ECONNABORTED ? IoError::Reset : translate(errno);
    makeSession(socket);
    *session = static_cast<Channel>(socket);
    return IoError::None;
  }
  IoError connectStart(const Address& address, Channel* session) override {
    *session = kNoChannel;
    int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (socket < 0) return translate(errno);
    // A Unix socket connects at once or not at all; EAGAIN is a listener whose queue is full,
    // which a short while of retries gives room to (a bounded 200 ms).
    for (int attempt = 0;; ++attempt) {
      if (connect(socket, reinterpret_cast<const sockaddr*>(address.bytes), address.length) == 0) {
        makeSession(socket);
        *session = static_cast<Channel>(socket);
        return IoError::None;
      }
      int error = errno;
      if ((error == EAGAIN || error == EINTR) && attempt < 40) {
        usleep(5000);
        continue;
      }
      ::close(socket);
      if (error == EAGAIN) return IoError::TimedOut;
      if (error == EACCES || error == EPERM) return IoError::Unreachable;  // localnet's "not permitted"
      return translate(error);
    }
  }
  IoError connectResult(Channel /*session: connects end in connectStart*/) override { return IoError::None; }
  IoError send(Channel session, const void* first, size_t firstLength, const void* second, size_t secondLength,
               size_t* sent) override {
    return sockSend(session, first, firstLength, second, secondLength, sent);
  }
  IoError receive(Channel session, void* buffer, size_t length, size_t* received) override {
    return sockReceive(session, buffer, length, received);
  }
  IoError receiveTimed(Channel session, void* buffer, size_t length, size_t* received) override {
    return sockReceiveTimed(session, buffer, length, received);
  }
  void shutdownWrite(Channel session) override { sockShutdownWrite(session); }
  void close(Channel channel) override {
    if (channel == kNoChannel) return;
    removeFileOf(static_cast<int>(channel));  // a listener's socket file goes before its descriptor
    sockClose(channel);
  }
  WaitResult wait(const Channel* channels, int count, WaitFor purpose, Wake wake, int32_t timeoutMs) override {
    return sockWait(channels, count, purpose, wake, timeoutMs);
  }
  IoError wakeCreate(Wake* wake) override { return stream::wakeCreate(wake); }
  void wakeSignal(Wake wake) override { stream::wakeSignal(wake); }
  void wakeDrain(Wake wake) override { stream::wakeDrain(wake); }
  void wakeClose(Wake wake) override { stream::wakeClose(wake); }

  uint16_t admit(Channel session, void* context) override {
    auto* admission = static_cast<Admission*>(context);
    LocalnetPeer peer{};
    if (!peerOf(session, &peer)) return LOCALNET_SYSTEM_ERROR;  // unknown callers are not admitted
    if (!admitted(peer)) {
      traceRefused(peer, admission != nullptr ? admission->name : nullptr);
      return LOCALNET_NOT_PERMITTED;
    }
    if (admission != nullptr) {
      admission->peer = peer;
      admission->known = true;
    }
    return 0;
  }
};

}  // namespace

Backend& backend() {
  static constinit stream::Resident<UnixBackend> resident;
  return resident.get();
}

uint16_t readSettings() {
  Allowed fresh;
  if (!readList("LOCALNET_ALLOW_USERS", true, &fresh.users, &fresh.lists) ||
      !readList("LOCALNET_ALLOW_GROUPS", false, &fresh.groups, &fresh.lists))
    return LOCALNET_BAD_SETTING;
  std::lock_guard<std::mutex> hold(allowedLock);
  allowed().swap(fresh);
  return 0;
}

bool peerOf(Channel session, LocalnetPeer* peer) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (getsockopt(static_cast<int>(session), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  peer->uid = credentials.uid;
  peer->gid = credentials.gid;
  peer->pid = static_cast<uint32_t>(credentials.pid);
  return true;
}

}  // namespace localnet
