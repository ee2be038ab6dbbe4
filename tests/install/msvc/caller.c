/* SPDX-License-Identifier: MIT */
/* A caller built the way an MSVC toolchain builds one: compiled for i686-pc-windows-msvc and
 * linked with lld-link against VADEVEV.lib (the import library made from the .def) with /safeseh.
 * There is no MSVC C run-time here, so it has an entry of its own and uses only kernel32 and the
 * library: it starts the library from its section (CALLER.DLL), registers a name on loopnet and
 * removes it again, writes one line and exits 0 when every call succeeded. */
#include <gci.h>

__declspec(dllimport) void __stdcall ExitProcess(unsigned code);
__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* data, unsigned long size,
                                              unsigned long* written, void* overlapped);

static void say(const char* text) {
  unsigned long length = 0, written = 0;
  while (text[length] != '\0') ++length;
  WriteFile(GetStdHandle((unsigned long)-11), text, length, &written, 0);
}

static char digit(unsigned value) { return (char)('0' + value % 10); }

void __cdecl start(void) {
  uint16_t version = 0, count = 0;
  GciBlock block;
  GciName name;
  static char line[] = "msvc caller: interface version 000, transports 0, a name added and deleted on LOOPNET\n";
  unsigned i;
  unsigned char* bytes = (unsigned char*)&block;
  for (i = 0; i < sizeof block; ++i) bytes[i] = 0;
  name.length = 6;
  for (i = 0; i < 6; ++i) name.text[i] = "CALLER"[i];
  if (gciGetVersion(&version) != 0 || gciSubInit("CALLER") != 0 || gciGetNumInst(&count) != 0 ||
      gciAddName(&block, "LOOPNET", 0, &name, 0, 0) != 0 || gciDelName(&block, "LOOPNET", 0, &name, 0, 0) != 0) {
    say("msvc caller: a call failed\n");
    ExitProcess(1);
  }
  gciDone();
  line[31] = digit(version / 100);
  line[32] = digit(version / 10);
  line[33] = digit(version);
  line[47] = digit(count);
  say(line);
  ExitProcess(0);
}
