/* SPDX-License-Identifier: MIT */
/* A plain C caller of the shipped library: the public headers compile as C, and the exports link
 * through the import library (Windows) or the shared library (Linux) with their calling
 * convention. It configures loopnet in a DVR.INI of its own, opens a session both ways, sends,
 * receives and hangs up, synchronously and with nowait and an event, and exits 0. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "gci.h"
#include "gcitransport.h"

#if defined(_WIN32)
#include <windows.h>
/* An auto-reset event: a successful wait clears it, so one event can serve the listen, the receive
   and the hangup in turn. */
static uintptr_t eventCreate(void) { return (uintptr_t)CreateEventA(NULL, FALSE, FALSE, NULL); }
static int eventWait(uintptr_t event) { return WaitForSingleObject((HANDLE)event, 5000) == WAIT_OBJECT_0; }
static void eventClose(uintptr_t event) { CloseHandle((HANDLE)event); }
static int setDirectory(const char* dir) {
  static char setting[700];
  snprintf(setting, sizeof setting, "DOVRANE=%s", dir);
  return _putenv(setting);
}
/* GetTempPathA returns the size it needs when the buffer is too small, so a result not below size
   means there is no path to use. */
static const char* tempDirectory(char* buffer, size_t size) {
  DWORD n = GetTempPathA((DWORD)size, buffer);
  return n > 0 && n < size ? buffer : ".\\";
}
#else
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
static uintptr_t eventCreate(void) { return (uintptr_t)eventfd(0, EFD_CLOEXEC); }
/* The read sets the counter back to zero, so the same event can be waited on again, as with the
   auto-reset event on Windows. Without a signal the poll gives up after 5 seconds. */
static int eventWait(uintptr_t event) {
  struct pollfd p = {(int)event, POLLIN, 0};
  uint64_t value;
  return poll(&p, 1, 5000) == 1 && read((int)event, &value, sizeof value) == sizeof value;
}
static void eventClose(uintptr_t event) { close((int)event); }
static int setDirectory(const char* dir) { return setenv("DOVRANE", dir, 1); }
static const char* tempDirectory(char* buffer, size_t size) {
  const char* t = getenv("TMPDIR");
  snprintf(buffer, size, "%s/", t != NULL && t[0] != '\0' ? t : "/tmp");
  return buffer;
}
#endif

#if defined(_WIN32)
static void pause1ms(void) { Sleep(1); }
#else
static void pause1ms(void) { usleep(1000); }
#endif

static int failures = 0;
/* A failure is printed and counted, and the run goes on; main turns the count into the exit
   status. */
static void check(int ok, const char* what, unsigned status) {
  if (!ok) {
    printf("FAILED: %s (status %u)\n", what, status);
    ++failures;
  }
}

int main(void) {
  uint16_t version = 0, count = 0, status;
  GciBlock listener, caller, block, sendBlock;
  GciName name;
  char text[32], path[1200], dir[600];
  uint32_t received = 0;
  uintptr_t event;
  FILE* file;

  status = gciGetVersion(&version);
  check(status == 0 && version == GCI_VERSION && GCI_VERSION == 102, "gciGetVersion", status);
  check(sizeof(GciBlock) == 16 && sizeof(TransportInfo) == 128, "record sizes", 0);

  /* path is only scratch space here: dir has its own copy before path is reused for the command
     and the file name. The cap of 500 characters keeps the whole name within dir's 600 bytes. */
  snprintf(dir, sizeof dir, "%.500svadevev-c-caller-%u", tempDirectory(path, sizeof path), (unsigned)rand());
#if defined(_WIN32)
  CreateDirectoryA(dir, NULL);
  snprintf(path, sizeof path, "%s\\DVR.INI", dir);
#else
  snprintf(path, sizeof path, "mkdir -p '%s'", dir);
  if (system(path) != 0) return 2;
  snprintf(path, sizeof path, "%s/DVR.INI", dir);
#endif
  file = fopen(path, "w");
  if (file == NULL) return 2;
  fputs("[CCALLER.DLL]\nCOMDLL=loopnet\n", file);
  fclose(file);
  /* DVR.INI is written and DOVRANE set before gciSubInit, which is given the section's name
     without .DLL. */
  setDirectory(dir);

  status = gciSubInit("CCALLER");
  check(status == 0, "gciSubInit", status);
  status = gciGetNumInst(&count);
  check(status == 0 && count == 1, "gciGetNumInst", status);

  event = eventCreate();
  /* The length travels with the name, so the six bytes are copied without a terminator. */
  name.length = 6;
  memcpy(name.text, "c-side", 6);
  status = gciListen(&listener, "LOOPNET", 0, &name, 1, event);
  check(status == GCI_PENDING || status == 0, "gciListen nowait", status);
  /* The listen waits inside loopnet on its worker; a call pairs with it. */
  for (int i = 0; i < 500; ++i) {
    /* The listen may not be waiting yet, so a failed call is tried again: up to 500 times with 10
       ms between, about 5 seconds. */
    status = gciCall(&caller, "loopnet", 0, &name, 0, 0);
    if (status == 0) break;
#if defined(_WIN32)
    Sleep(10);
#else
    usleep(10000);
#endif
  }
  check(status == 0, "gciCall", status);
  check(eventWait(event), "listen notified", 0);
  check(gciTest(&listener) == 0, "listen completed", gciTest(&listener));

  status = gciSend(&caller, "sync", 4, 0, 0);
  check(status == 0, "gciSend sync", status);
  memset(text, 0, sizeof text);
  status = gciReceive(&listener, text, sizeof text, &received, 0, 0);
  check(status == 0 && received == 4 && memcmp(text, "sync", 4) == 0, "gciReceive sync", status);

  /* A nowait command reports through the block it was started with. The copies carry the same
     session, so listener and caller stay as they are for the hangups below. */
  block = listener;
  status = gciReceive(&block, text, sizeof text, &received, 1, event);
  check(status == GCI_PENDING, "gciReceive nowait", status);
  sendBlock = caller;
  status = gciSend(&sendBlock, "async", 5, 1, 0);
  check(status == GCI_PENDING, "gciSend nowait", status);
  check(eventWait(event), "receive notified", 0);
  check(gciTest(&block) == 0 && received == 5 && memcmp(text, "async", 5) == 0, "receive completed", gciTest(&block));
  /* The send is complete only once its own block says so (it has no event). */
  for (int i = 0; i < 5000 && gciTest(&sendBlock) == GCI_PENDING; ++i) pause1ms();
  check(gciTest(&sendBlock) == 0, "send completed", gciTest(&sendBlock));

  status = gciHangup(&caller, 1, event);
  check(status == GCI_PENDING, "gciHangup nowait", status);
  check(eventWait(event), "hangup notified", 0);
  /* The listener still hangs up its own side with status 0, although the caller's hangup came
     first. */
  status = gciHangup(&listener, 0, 0);
  check(status == 0, "gciHangup sync", status);
  check(gciSend(&caller, "x", 1, 0, 0) == GCI_NO_SESSION, "no session after hangup", 0);
  /* The hangup was the last command on this block and has completed, so there is nothing left to
     cancel. */
  check(gciCancel(&caller) == GCI_NOTHING_PENDING, "gciCancel", 0);

  /* The library is ended before the event it was given is closed. */
  gciDone();
  eventClose(event);
  remove(path);
  printf("%s\n", failures == 0 ? "C caller: all calls passed" : "C caller: failures");
  return failures == 0 ? 0 : 1;
}
