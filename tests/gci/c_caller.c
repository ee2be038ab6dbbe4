/* A plain C caller of the shipped library: the public header compiles as C and the export links
 * through the import library (Windows) or the shared library (Linux) with its calling convention. */
#include <stdio.h>

#include "gci.h"

int main(void) {
  uint16_t version = 0;
  uint16_t status = gciGetVersion(&version);
  printf("gciGetVersion: status %u, version %u\n", (unsigned)status, (unsigned)version);
  return status == 0 && version == GCI_VERSION && GCI_VERSION == 102 ? 0 : 1;
}
