// SPDX-License-Identifier: MIT
// localnet on Windows (see localnet.h): named pipes in byte mode under the stream core, with
// overlapped I/O so that every wait is on events that a cancel's wake ends.
//
// A channel is a Pipe record. A session waits for bytes with a one-byte overlapped read (the byte
// is the first of the next receive); reads that find bytes waiting take them at once. A send hands
// its bytes to one overlapped write and returns; the next send waits for that write to finish.
// The system cancels the I/O a thread started when the thread ends, so the writes are started by
// a thread of the module's own (an APC to it), which lives from initialise to done: a message sent
// by a thread that ends at once still goes out. A read or a wait for a client cancelled so is
// started again (it took nothing). A listener keeps one instance of the pipe waiting for a client
// (ConnectNamedPipe).
//
// Map:
//   1. names      a GciName as \\.\pipe\NAME
//   2. callers    the user of this program, the lists admitted, the check after accept
//   3. pipes      the Pipe record, its reads and writes
//   4. backend    the core's Backend
#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "backend.h"
#include "resident.h"

namespace localnet {
namespace {

using namespace stream;

constexpr DWORD kBufferSize = 65536;  // each direction's buffer in the system
constexpr DWORD kCloseWriteMs = 1000; // a close lets a write in progress finish this long

// ---- 1. Names ----------------------------------------------------------------------------------

// NAME or @NAME (the abstract form means the same pipe here); paths have no meaning.
uint16_t readName(const GciName& name, std::wstring* pipe) {
  int length = name.length;
  if (length < 1 || length > GCI_NAME_MAX) return LOCALNET_BAD_NAME;
  int start = name.text[0] == '@' ? 1 : 0;
  if (length == start) return LOCALNET_BAD_NAME;
  std::wstring text = L"\\\\.\\pipe\\";
  for (int i = start; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(name.text[i]);
    if (c <= ' ' || c >= 0x7f || c == '\\' || c == '/') return LOCALNET_BAD_NAME;
    text += static_cast<wchar_t>(c);
  }
  *pipe = text;
  return 0;
}

// The pipe's name in an Address: its UTF-16 text, terminated.
bool toAddress(const std::wstring& pipe, Address* address) {
  size_t bytes = (pipe.size() + 1) * sizeof(wchar_t);
  if (bytes > sizeof address->bytes) return false;
  std::memcpy(address->bytes, pipe.c_str(), bytes);
  address->length = static_cast<uint32_t>(bytes);
  return true;
}

const wchar_t* pipeName(const Address& address) { return reinterpret_cast<const wchar_t*>(address.bytes); }

// ---- 2. Callers --------------------------------------------------------------------------------

// A SID as its text (S-1-5-...); empty when it cannot be told.
std::string sidText(PSID sid) {
  LPSTR text = nullptr;
  if (!ConvertSidToStringSidA(sid, &text)) return "";
  std::string result(text);
  LocalFree(text);
  return result;
}

uint32_t lastPart(PSID sid) {
  if (sid == nullptr || !IsValidSid(sid)) return 0;
  UCHAR count = *GetSidSubAuthorityCount(sid);
  return count == 0 ? 0 : *GetSidSubAuthority(sid, count - 1);
}

// A token's user, primary group and groups, as SID texts.
struct Identity {
  std::string user, primaryGroup;
  std::vector<std::string> groups;
  uint32_t uid = 0, gid = 0;
};

std::vector<unsigned char> tokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS kind) {
  DWORD size = 0;
  GetTokenInformation(token, kind, nullptr, 0, &size);
  std::vector<unsigned char> data(size);
  if (size == 0 || !GetTokenInformation(token, kind, data.data(), size, &size)) data.clear();
  return data;
}

bool identityOf(HANDLE token, Identity* out) {
  std::vector<unsigned char> user = tokenInformation(token, TokenUser);
  if (user.empty()) return false;
  PSID userSid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  out->user = sidText(userSid);
  out->uid = lastPart(userSid);
  std::vector<unsigned char> primary = tokenInformation(token, TokenPrimaryGroup);
  if (!primary.empty()) {
    PSID group = reinterpret_cast<TOKEN_PRIMARY_GROUP*>(primary.data())->PrimaryGroup;
    out->primaryGroup = sidText(group);
    out->gid = lastPart(group);
  }
  std::vector<unsigned char> groups = tokenInformation(token, TokenGroups);
  if (!groups.empty()) {
    auto* list = reinterpret_cast<TOKEN_GROUPS*>(groups.data());
    for (DWORD i = 0; i < list->GroupCount; ++i)
      if ((list->Groups[i].Attributes & SE_GROUP_ENABLED) != 0) out->groups.push_back(sidText(list->Groups[i].Sid));
  }
  return !out->user.empty();
}

const char* const kAdministrators = "S-1-5-32-544";

struct Allowed {
  bool lists = false;
  std::vector<std::string> users, groups;  // SID texts
  std::string own;                         // this program's user
  void swap(Allowed& other) {
    std::swap(lists, other.lists);
    users.swap(other.users);
    groups.swap(other.groups);
    own.swap(other.own);
  }
};
std::mutex allowedLock;
Allowed& allowed() {  // in the module's storage, never destroyed; emptied by cleanup
  static constinit stream::Resident<Allowed> resident;
  return resident.get();
}

// An account name or a SID text as a SID text; empty when it is not known.
std::string accountSid(const std::string& item) {
  PSID sid = nullptr;
  if (item.rfind("S-", 0) == 0 && ConvertStringSidToSidA(item.c_str(), &sid)) {
    std::string text = sidText(sid);
    LocalFree(sid);
    return text;
  }
  unsigned char buffer[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof buffer;
  char domain[256];
  DWORD domainSize = sizeof domain;
  SID_NAME_USE use;
  if (!LookupAccountNameA(nullptr, item.c_str(), buffer, &size, domain, &domainSize, &use)) return "";
  return sidText(buffer);
}

bool readList(const char* variable, std::vector<std::string>* out, bool* set) {
  char value[4096];
  DWORD length = GetEnvironmentVariableA(variable, value, sizeof value);
  if (length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return true;
  if (length >= sizeof value) return false;
  *set = true;
  std::string text(value, length);
  size_t at = 0;
  while (at <= text.size()) {
    size_t comma = text.find(',', at);
    if (comma == std::string::npos) comma = text.size();
    std::string item = text.substr(at, comma - at);
    at = comma + 1;
    if (item.empty()) continue;
    std::string sid = accountSid(item);
    if (sid.empty()) return false;
    out->push_back(sid);
  }
  return true;
}

bool listed(const std::vector<std::string>& list, const std::string& sid) {
  for (const std::string& entry : list)
    if (entry == sid) return true;
  return false;
}

bool admitted(const Identity& caller) {
  std::lock_guard<std::mutex> hold(allowedLock);
  const Allowed& a = allowed();
  if (!a.lists) return caller.user == a.own || listed(caller.groups, kAdministrators);
  if (listed(a.users, caller.user) || listed(a.groups, caller.primaryGroup)) return true;
  for (const std::string& group : caller.groups)
    if (listed(a.groups, group)) return true;
  return false;
}

// The pipe's security descriptor: this user and the administrators, or the users and groups
// listed (and this user, who made the pipe).
bool makeSecurity(SECURITY_ATTRIBUTES* attributes) {
  std::string sddl = "D:P";
  {
    std::lock_guard<std::mutex> hold(allowedLock);
    const Allowed& a = allowed();
    sddl += "(A;;GA;;;" + a.own + ")";
    if (!a.lists) sddl += "(A;;GA;;;BA)";
    for (const std::string& sid : a.users) sddl += "(A;;GRGW;;;" + sid + ")";
    for (const std::string& sid : a.groups) sddl += "(A;;GRGW;;;" + sid + ")";
  }
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
    return false;
  attributes->nLength = sizeof *attributes;
  attributes->lpSecurityDescriptor = descriptor;
  attributes->bInheritHandle = FALSE;
  return true;
}

void traceRefused(const LocalnetPeer& peer, const std::string& user, const GciName* name) {
  char file[MAX_PATH];
  DWORD length = GetEnvironmentVariableA("LOCALNET_TRACE", file, sizeof file);
  if (length == 0 || length >= sizeof file) return;
  char line[240];
  int nameLength = name != nullptr && name->length > 0 && name->length <= GCI_NAME_MAX ? name->length : 0;
  int size = std::snprintf(line, sizeof line, "localnet: refused uid %u gid %u pid %u on %.*s (%s)\r\n", peer.uid,
                           peer.gid, peer.pid, nameLength, name != nullptr ? name->text : "", user.c_str());
  HANDLE out = CreateFileA(file, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(out, line, static_cast<DWORD>(size), &written, nullptr);
  CloseHandle(out);
}

// ---- 3. Pipes ----------------------------------------------------------------------------------

struct Operation {
  OVERLAPPED overlapped{};
  bool pending = false;
  Operation() { overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
  ~Operation() {
    if (overlapped.hEvent != nullptr) CloseHandle(overlapped.hEvent);
  }
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;
  bool ready() const { return overlapped.hEvent != nullptr; }
  void restart() {
    HANDLE event = overlapped.hEvent;
    overlapped = OVERLAPPED{};
    overlapped.hEvent = event;
  }
};

struct Pipe {
  HANDLE handle = INVALID_HANDLE_VALUE;
  std::atomic<bool> issued{true};  // the write thread has started the last write
  DWORD writeError = 0;            // the write could not start (set by the write thread)
  bool listener = false;
  // A listener: its name and security, and whether the instance's client has come.
  std::wstring name;
  SECURITY_ATTRIBUTES security{};
  bool connected = false;
  Operation connect;
  // A session: the one-byte read that waits for data, and the write in progress.
  Operation read;
  unsigned char ahead = 0;
  bool haveAhead = false;
  bool ended = false;  // the partner closed: every byte it sent is read
  Operation write;
  std::vector<unsigned char> out;
  bool failed = false;  // a write failed: the partner has gone
};

Pipe* pipeOf(Channel channel) { return reinterpret_cast<Pipe*>(channel); }

bool isGoneError(DWORD error) {
  return error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA || error == ERROR_PIPE_NOT_CONNECTED ||
         error == ERROR_OPERATION_ABORTED;
}

IoError translate(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return IoError::Refused;
    case ERROR_ACCESS_DENIED: return IoError::Unreachable;  // localnet's "not permitted"
    case ERROR_PIPE_BUSY:
    case ERROR_SEM_TIMEOUT: return IoError::TimedOut;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES: return IoError::NoMemory;
    default: return isGoneError(error) ? IoError::Reset : IoError::Other;
  }
}

// A pending operation's end, if it has ended: true with its result in *error and *bytes.
bool finished(Pipe& pipe, Operation& operation, DWORD* bytes, DWORD* error) {
  if (!HasOverlappedIoCompleted(&operation.overlapped)) return false;
  *bytes = 0;
  *error = GetOverlappedResult(pipe.handle, &operation.overlapped, bytes, FALSE) ? 0 : GetLastError();
  operation.pending = false;
  return true;
}

// Takes the result of the one-byte read if it has come.
void settleRead(Pipe& pipe) {
  DWORD bytes, error;
  if (!pipe.read.pending || !finished(pipe, pipe.read, &bytes, &error)) return;
  if (error == 0 && bytes == 1) pipe.haveAhead = true;
  else if (error != 0 && error != ERROR_OPERATION_ABORTED) pipe.ended = true;  // aborted: its thread ended
}

// Starts the one-byte read that waits for data: false when it has ended at once (a byte came, or
// the partner has gone), so that there is nothing to wait for.
bool startRead(Pipe& pipe) {
  if (pipe.read.pending) return true;
  if (pipe.haveAhead || pipe.ended) return false;
  pipe.read.restart();
  DWORD bytes = 0;
  if (ReadFile(pipe.handle, &pipe.ahead, 1, &bytes, &pipe.read.overlapped)) {
    pipe.haveAhead = bytes == 1;
    if (bytes == 0) pipe.ended = true;
    return false;
  }
  DWORD error = GetLastError();
  if (error == ERROR_IO_PENDING) {
    pipe.read.pending = true;
    return true;
  }
  pipe.ended = true;
  return false;
}

// Bytes waiting in the pipe, without waiting: -1 when the partner has gone and none are left.
long waiting(Pipe& pipe) {
  DWORD available = 0;
  if (!PeekNamedPipe(pipe.handle, nullptr, 0, nullptr, &available, nullptr)) return -1;
  return static_cast<long>(available);
}

void settleWrite(Pipe& pipe) {
  if (!pipe.write.pending || WaitForSingleObject(pipe.write.overlapped.hEvent, 0) != WAIT_OBJECT_0) return;
  pipe.write.pending = false;
  DWORD bytes = 0;
  if (pipe.writeError != 0 || !GetOverlappedResult(pipe.handle, &pipe.write.overlapped, &bytes, FALSE))
    pipe.failed = true;
}

// The thread that starts the writes: it waits alertably, and each write is an APC to it.
struct WriteThread {
  HANDLE thread = nullptr;
  std::atomic<bool> stopping{false};
};
WriteThread& writer() {
  static constinit stream::Resident<WriteThread> resident;
  return resident.get();
}

DWORD WINAPI writeThreadRun(void*) {
  while (!writer().stopping.load()) SleepEx(INFINITE, TRUE);
  return 0;
}

void CALLBACK nothing(ULONG_PTR) {}

void CALLBACK startWrite(ULONG_PTR parameter) {
  Pipe& pipe = *reinterpret_cast<Pipe*>(parameter);
  DWORD written = 0;
  if (!WriteFile(pipe.handle, pipe.out.data(), static_cast<DWORD>(pipe.out.size()), &written, &pipe.write.overlapped)) {
    DWORD error = GetLastError();
    if (error != ERROR_IO_PENDING) {
      pipe.writeError = error;
      SetEvent(pipe.write.overlapped.hEvent);
    }
  }
  pipe.issued.store(true);
}

bool writerStart() {
  WriteThread& w = writer();
  if (w.thread != nullptr) return true;
  w.stopping.store(false);
  w.thread = CreateThread(nullptr, 64 * 1024, writeThreadRun, nullptr, 0, nullptr);
  return w.thread != nullptr;
}

void writerStop() {
  WriteThread& w = writer();
  if (w.thread == nullptr) return;
  w.stopping.store(true);
  QueueUserAPC(nothing, w.thread, 0);
  WaitForSingleObject(w.thread, INFINITE);
  CloseHandle(w.thread);
  w.thread = nullptr;
}

// A new instance of the listener's pipe, waiting for its client.
IoError startInstance(Pipe& listener, bool first) {
  DWORD open = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  DWORD mode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
  HANDLE handle = CreateNamedPipeW(listener.name.c_str(), open, mode, PIPE_UNLIMITED_INSTANCES, kBufferSize,
                                   kBufferSize, 0, &listener.security);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    return first && (error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY) ? IoError::AddressInUse
                                                                               : translate(error);
  }
  // The first instance must be the only one: where the system lets a first instance join a pipe
  // another program made (Wine), the count of instances tells.
  DWORD instances = 0;
  if (first && GetNamedPipeHandleStateW(handle, nullptr, &instances, nullptr, nullptr, nullptr, 0) && instances > 1) {
    CloseHandle(handle);
    return IoError::AddressInUse;
  }
  listener.handle = handle;
  listener.connected = false;
  listener.connect.restart();
  if (ConnectNamedPipe(handle, &listener.connect.overlapped)) {
    listener.connected = true;
  } else {
    DWORD error = GetLastError();
    if (error == ERROR_PIPE_CONNECTED) listener.connected = true;  // the client came first
    else if (error == ERROR_IO_PENDING) listener.connect.pending = true;
    else if (error == ERROR_NO_DATA) listener.connected = true;  // came and went: a session that ends at once
    else return translate(error);
  }
  return IoError::None;
}

// Ends what is in progress on the handle and closes it; the record goes too.
void closePipe(Pipe* pipe) {
  if (pipe->handle != INVALID_HANDLE_VALUE) {
    // The bytes of the last send reach the partner if it reads them soon.
    if (pipe->write.pending) WaitForSingleObject(pipe->write.overlapped.hEvent, kCloseWriteMs);
    while (!pipe->issued.load()) Sleep(1);  // the write thread is about to start it
    CancelIoEx(pipe->handle, nullptr);
    DWORD bytes;
    for (Operation* operation : {&pipe->connect, &pipe->read})
      if (operation->pending) GetOverlappedResult(pipe->handle, &operation->overlapped, &bytes, TRUE);
    if (pipe->write.pending) WaitForSingleObject(pipe->write.overlapped.hEvent, INFINITE);
    CloseHandle(pipe->handle);
  }
  if (pipe->security.lpSecurityDescriptor != nullptr) LocalFree(pipe->security.lpSecurityDescriptor);
  delete pipe;
}

// ---- 4. Backend --------------------------------------------------------------------------------

class PipeBackend final : public Backend {
 public:
  PipeBackend() : Backend(false) {}

  uint16_t loadSettings(bool /*first: read at every initialise*/) override { return readSettings(); }
  bool startup() override { return writerStart(); }
  void cleanup() override {
    writerStop();
    std::lock_guard<std::mutex> hold(allowedLock);
    Allowed().swap(allowed());
  }
  uint16_t checkName(const GciName& name) override {
    std::wstring pipe;
    return readName(name, &pipe);
  }
  uint16_t resolve(const GciName& name, bool /*forListener*/, Address* addresses, int* count,
                   const Patience* /*patience: a pipe name needs no lookup*/) override {
    *count = 0;
    std::wstring pipe;
    if (uint16_t status = readName(name, &pipe)) return status;
    if (!toAddress(pipe, &addresses[0])) return LOCALNET_BAD_NAME;
    *count = 1;
    return 0;
  }

  IoError listen(const Address& address, Channel* listener) override {
    *listener = kNoChannel;
    auto* pipe = new (std::nothrow) Pipe;
    if (pipe == nullptr) return IoError::NoMemory;
    pipe->listener = true;
    pipe->name = pipeName(address);
    if (!pipe->connect.ready() || !makeSecurity(&pipe->security)) {
      closePipe(pipe);
      return IoError::Other;
    }
    IoError error = startInstance(*pipe, true);
    if (error != IoError::None) {
      closePipe(pipe);
      return error;
    }
    *listener = reinterpret_cast<Channel>(pipe);
    return IoError::None;
  }
  IoError accept(Channel listener, Channel* session) override {
    *session = kNoChannel;
    Pipe& l = *pipeOf(listener);
    DWORD bytes, error;
    // The last accept could not make the next instance: try again (the listen fails without it).
    if (l.handle == INVALID_HANDLE_VALUE && startInstance(l, false) != IoError::None) return IoError::Other;
    if (!l.connected) {
      if (!l.connect.pending || !finished(l, l.connect, &bytes, &error)) return IoError::WouldBlock;
      if (error == ERROR_OPERATION_ABORTED) {  // the thread that started the wait ended: wait again
        l.connect.restart();
        if (ConnectNamedPipe(l.handle, &l.connect.overlapped)) l.connected = true;
        else if (GetLastError() == ERROR_IO_PENDING) l.connect.pending = true;
        else l.connected = true;  // a client came meanwhile (or came and went): accept sees it
        if (!l.connected) return IoError::WouldBlock;
      }
      l.connected = true;  // a client that came and went is a session that ends at once
    }
    auto* pipe = new (std::nothrow) Pipe;
    if (pipe == nullptr || !pipe->read.ready() || !pipe->write.ready()) {
      delete pipe;
      return IoError::NoMemory;
    }
    pipe->handle = l.handle;
    l.handle = INVALID_HANDLE_VALUE;
    // Without a next instance the listener's waits are ready at once, and its accept tries again.
    if (startInstance(l, false) != IoError::None) {
      if (l.handle != INVALID_HANDLE_VALUE) CloseHandle(l.handle);
      l.handle = INVALID_HANDLE_VALUE;
      l.connect.pending = false;
    }
    *session = reinterpret_cast<Channel>(pipe);
    return IoError::None;
  }
  IoError connectStart(const Address& address, Channel* session) override {
    *session = kNoChannel;
    HANDLE handle = INVALID_HANDLE_VALUE;
    // Every instance busy: the listener is making the next; a short bounded wait for it.
    for (int attempt = 0;; ++attempt) {
      handle = CreateFileW(pipeName(address), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
      if (handle != INVALID_HANDLE_VALUE) break;
      DWORD error = GetLastError();
      // Busy still: no instance waits for a client, which a listener always keeps but while it
      // makes the next (or after its name was deleted, while its sessions hold the pipe).
      if (error == ERROR_PIPE_BUSY && attempt >= 40) return IoError::Refused;
      if (error != ERROR_PIPE_BUSY) return translate(error);
      WaitNamedPipeW(pipeName(address), 5);
    }
    auto* pipe = new (std::nothrow) Pipe;
    if (pipe == nullptr || !pipe->read.ready() || !pipe->write.ready()) {
      delete pipe;
      CloseHandle(handle);
      return IoError::NoMemory;
    }
    pipe->handle = handle;
    *session = reinterpret_cast<Channel>(pipe);
    return IoError::None;
  }
  IoError connectResult(Channel /*session: connects end in connectStart*/) override { return IoError::None; }

  IoError send(Channel session, const void* first, size_t firstLength, const void* second, size_t secondLength,
               size_t* sent) override {
    *sent = 0;
    Pipe& pipe = *pipeOf(session);
    settleWrite(pipe);
    if (pipe.failed) return IoError::Reset;
    if (pipe.write.pending) return IoError::WouldBlock;
    try {
      pipe.out.resize(firstLength + secondLength);
    } catch (...) {
      return IoError::NoMemory;
    }
    if (firstLength > 0) std::memcpy(pipe.out.data(), first, firstLength);
    if (secondLength > 0) std::memcpy(pipe.out.data() + firstLength, second, secondLength);
    pipe.write.restart();
    ResetEvent(pipe.write.overlapped.hEvent);
    pipe.writeError = 0;
    pipe.issued.store(false);
    pipe.write.pending = true;
    if (!QueueUserAPC(startWrite, writer().thread, reinterpret_cast<ULONG_PTR>(&pipe))) {
      pipe.issued.store(true);
      pipe.write.pending = false;
      return IoError::Other;
    }
    *sent = pipe.out.size();  // the bytes are the write's now: taken
    return IoError::None;
  }
  IoError receive(Channel session, void* buffer, size_t length, size_t* received) override {
    *received = 0;
    Pipe& pipe = *pipeOf(session);
    settleRead(pipe);
    auto* out = static_cast<unsigned char*>(buffer);
    size_t got = 0;
    if (pipe.haveAhead && length > 0) {
      out[got++] = pipe.ahead;
      pipe.haveAhead = false;
    }
    if (pipe.read.pending) {  // the first byte goes to that read
      *received = got;
      return got > 0 ? IoError::None : IoError::WouldBlock;
    }
    long available = waiting(pipe);
    if (available > 0 && got < length) {
      DWORD take = static_cast<DWORD>(std::min<size_t>(length - got, static_cast<size_t>(available)));
      DWORD bytes = 0;
      pipe.read.restart();
      if (!ReadFile(pipe.handle, out + got, take, &bytes, &pipe.read.overlapped)) {
        if (GetLastError() != ERROR_IO_PENDING || !GetOverlappedResult(pipe.handle, &pipe.read.overlapped, &bytes, TRUE))
          bytes = 0;
      }
      got += bytes;
    }
    *received = got;
    if (got > 0) return IoError::None;
    if (available < 0 || pipe.ended) return IoError::None;  // the end of the stream
    return IoError::WouldBlock;
  }
  IoError receiveTimed(Channel session, void* buffer, size_t length, size_t* received) override {
    return receive(session, buffer, length, received);  // never called: no timed receive here
  }
  void shutdownWrite(Channel /*session*/) override {
    // A pipe has no half close: the partner sees the end when the handle closes, which follows
    // once no command holds the session.
  }
  void close(Channel channel) override {
    if (channel != kNoChannel) closePipe(pipeOf(channel));
  }

  WaitResult wait(const Channel* channels, int count, WaitFor purpose, Wake wake, int32_t timeoutMs) override {
    HANDLE events[MAXIMUM_WAIT_OBJECTS];
    DWORD used = 0;
    for (int i = 0; i < count && used + 1 < MAXIMUM_WAIT_OBJECTS; ++i) {
      Pipe& pipe = *pipeOf(channels[i]);
      if (pipe.listener) {
        if (pipe.connected || !pipe.connect.pending || pipe.handle == INVALID_HANDLE_VALUE) return WaitResult::Ready;
        events[used++] = pipe.connect.overlapped.hEvent;
      } else if (purpose == WaitFor::Read) {
        settleRead(pipe);
        if (pipe.haveAhead || pipe.ended || (!pipe.read.pending && waiting(pipe) != 0)) return WaitResult::Ready;
        if (!startRead(pipe)) return WaitResult::Ready;
        events[used++] = pipe.read.overlapped.hEvent;
      } else {
        settleWrite(pipe);
        if (!pipe.write.pending) return WaitResult::Ready;
        events[used++] = pipe.write.overlapped.hEvent;
      }
    }
    DWORD wakeIndex = used;
    if (wake != kNoWake) events[used++] = reinterpret_cast<HANDLE>(wake);
    DWORD result = WaitForMultipleObjects(used, events, FALSE, timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));
    if (result == WAIT_TIMEOUT) return WaitResult::TimedOut;
    if (result >= WAIT_OBJECT_0 + used) return WaitResult::Failed;
    if (wake != kNoWake && result - WAIT_OBJECT_0 == wakeIndex) return WaitResult::Woken;
    return WaitResult::Ready;
  }
  IoError wakeCreate(Wake* wake) override {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    *wake = event == nullptr ? kNoWake : reinterpret_cast<Wake>(event);
    return event == nullptr ? translate(GetLastError()) : IoError::None;
  }
  void wakeSignal(Wake wake) override { SetEvent(reinterpret_cast<HANDLE>(wake)); }
  void wakeDrain(Wake wake) override { ResetEvent(reinterpret_cast<HANDLE>(wake)); }
  void wakeClose(Wake wake) override {
    if (wake != kNoWake) CloseHandle(reinterpret_cast<HANDLE>(wake));
  }

  uint16_t admit(Channel session, void* context) override {
    auto* admission = static_cast<Admission*>(context);
    LocalnetPeer peer{};
    Identity caller;
    if (!peerIdentity(session, &peer, &caller)) return LOCALNET_SYSTEM_ERROR;  // unknown: not admitted
    if (!admitted(caller)) {
      traceRefused(peer, caller.user, admission != nullptr ? admission->name : nullptr);
      return LOCALNET_NOT_PERMITTED;
    }
    if (admission != nullptr) {
      admission->peer = peer;
      admission->known = true;
    }
    return 0;
  }

  // The client's process and its token's user and groups; on the caller's side, the server's.
  static bool peerIdentity(Channel session, LocalnetPeer* peer, Identity* identity) {
    Pipe& pipe = *pipeOf(session);
    ULONG pid = 0;
    if (!GetNamedPipeClientProcessId(pipe.handle, &pid) || pid == GetCurrentProcessId()) {
      if (!GetNamedPipeServerProcessId(pipe.handle, &pid) && pid == 0) return false;
    }
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) return false;
    HANDLE token = nullptr;
    bool known = OpenProcessToken(process, TOKEN_QUERY, &token) && identityOf(token, identity);
    if (token != nullptr) CloseHandle(token);
    CloseHandle(process);
    if (!known) return false;
    peer->uid = identity->uid;
    peer->gid = identity->gid;
    peer->pid = pid;
    return true;
  }
};

}  // namespace

Backend& backend() {
  static constinit stream::Resident<PipeBackend> resident;
  return resident.get();
}

uint16_t readSettings() {
  Allowed fresh;
  if (!readList("LOCALNET_ALLOW_USERS", &fresh.users, &fresh.lists) ||
      !readList("LOCALNET_ALLOW_GROUPS", &fresh.groups, &fresh.lists))
    return LOCALNET_BAD_SETTING;
  HANDLE token = nullptr;
  Identity own;
  bool known = OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) && identityOf(token, &own);
  if (token != nullptr) CloseHandle(token);
  if (!known) return LOCALNET_SYSTEM_ERROR;
  fresh.own = own.user;
  std::lock_guard<std::mutex> hold(allowedLock);
  allowed().swap(fresh);
  return 0;
}

bool peerOf(Channel session, LocalnetPeer* peer) {
  Identity identity;
  return PipeBackend::peerIdentity(session, peer, &identity);
}

}  // namespace localnet
