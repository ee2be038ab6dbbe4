// The library's exports. None lets a raise or an exception out.
#include "gci.h"

extern "C" uint16_t GCI_CALL gciGetVersion(uint16_t* version) {
  if (version != nullptr) *version = GCI_VERSION;
  return 0;
}
