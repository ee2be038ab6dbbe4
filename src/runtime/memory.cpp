// The validating allocator. Every live block sits on one list, newest first; a free walks the
// list comparing addresses only, so a pointer that was never handed out is never read through.
#include "runtime/memory.h"

#include <cstring>

#include "platform/platform.h"
#include "runtime/fatal.h"

namespace {

constexpr uint32_t kHeaderSize = sizeof(MemBlockHeader);

PlCriticalSection memoryLock;
bool lockReady = false;          // the memory lock is initialised
MemBlockHeader* liveHead = nullptr;  // guarded by memoryLock
uint32_t serialCounter = 0;          // guarded by memoryLock

void ensureReady() {
  if (!lockReady) {
    plLockInit(&memoryLock);
    lockReady = true;
  }
}

constexpr const char* kInvalidFree =
    "A fatal memory management error has occurred. The ERROR.DVR error code is 1902 (SYS SNA). "
    "The process will exit now.";
// Any fixed caption will do: nothing in the library supplies one.
constexpr const char* kInvalidFreeCaption = "Dovrane Memory Manager";

[[noreturn]] void invalidFree() {
  char text[RT_REPORT_TEXT_MAX + 1];
  std::strncpy(text, kInvalidFree, sizeof text - 1);
  text[sizeof text - 1] = '\0';
  for (char* c = text; *c != '\0'; ++c)
    if (*c == '\t') *c = ' ';
  ReportMessage(1, 0, 1, 0, RT_STYLE_FATAL, text, kInvalidFreeCaption);
  rtExit(-2);
}

}  // namespace

void memProcessAttach() { ensureReady(); }

void memProcessDetach() {
  if (lockReady) {
    plLockDelete(&memoryLock);
    lockReady = false;
  }
}

void* memAlloc(int32_t size) {
  ensureReady();
  if (size < 0 || static_cast<uint32_t>(size) > 0xFFFFFFFFu - kHeaderSize) return nullptr;
  auto* header = static_cast<MemBlockHeader*>(plHeapAlloc(static_cast<size_t>(size) + kHeaderSize));
  if (header == nullptr) return nullptr;
  header->size = static_cast<uint32_t>(size) + kHeaderSize;
  plLockEnter(&memoryLock);
  header->serial = ++serialCounter;
  header->link = liveHead;
  liveHead = header;
  plLockLeave(&memoryLock);
  return reinterpret_cast<char*>(header) + kHeaderSize;
}

int memFree(void* block) {
  if (block == nullptr) return 0;
  ensureReady();
  // The header's address is computed as an integer: the pointer is not trusted until found.
  uintptr_t target = reinterpret_cast<uintptr_t>(block) - kHeaderSize;
  plLockEnter(&memoryLock);
  for (MemBlockHeader** link = &liveHead; *link != nullptr; link = &(*link)->link) {
    if (reinterpret_cast<uintptr_t>(*link) == target) {
      MemBlockHeader* header = *link;
      *link = header->link;
      plLockLeave(&memoryLock);
      plHeapFree(header);
      return 0;
    }
  }
  plLockLeave(&memoryLock);
  invalidFree();
}

int memLiveCount() {
  int count = 0;
  memVisitLive([](const MemBlockHeader*, void* user) {
    ++*static_cast<int*>(user);
    return true;
  }, &count);
  return count;
}

void memVisitLive(bool (*visit)(const MemBlockHeader* header, void* user), void* user) {
  ensureReady();
  plLockEnter(&memoryLock);
  for (const MemBlockHeader* h = liveHead; h != nullptr; h = h->link)
    if (!visit(h, user)) break;
  plLockLeave(&memoryLock);
}
