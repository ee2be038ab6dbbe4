/* SPDX-License-Identifier: MIT */
/* A C program built against an installed VADEVEV: it starts the library from its section of
 * DVR.INI (CALLER.DLL), registers a name on the loopnet transport and removes it again.
 * Prints one line and exits 0 when every call succeeded. */
#include <stdio.h>
#include <string.h>

#include <gci.h>

static int failed(const char* what, unsigned status) {
  printf("caller: %s failed with %u\n", what, status);
  return 1;
}

int main(void) {
  uint16_t version = 0, count = 0, status;
  GciBlock block;
  GciName name;
  if ((status = gciGetVersion(&version)) != 0) return failed("gciGetVersion", status);
  if ((status = gciSubInit("CALLER")) != 0) return failed("gciSubInit", status);
  if ((status = gciGetNumInst(&count)) != 0) return failed("gciGetNumInst", status);
  memset(&block, 0, sizeof block);
  name.length = 6;
  memcpy(name.text, "CALLER", 6);
  if ((status = gciAddName(&block, "LOOPNET", 0, &name, 0, 0)) != 0) return failed("gciAddName", status);
  if ((status = gciDelName(&block, "LOOPNET", 0, &name, 0, 0)) != 0) return failed("gciDelName", status);
  gciDone();
  printf("caller: interface version %u, %u transport(s), a name added and deleted on LOOPNET\n", version, count);
  return 0;
}
