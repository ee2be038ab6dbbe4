/* SPDX-License-Identifier: MIT */
/* declining: a transport whose initialise entry declines with 9271, so the library drops it and
 * goes on loading. Every other entry is present and never called. */
#include "gcitransport.h"

#define DECLINED 9271

uint16_t GCI_CALL decliningVersion(uint16_t* version) {
  *version = GCI_TRANSPORT_VERSION;
  return 0;
}
uint16_t GCI_CALL decliningInitialise(uint16_t two, TransportInfo* info) {
  (void)two, (void)info;
  return DECLINED;
}
uint16_t GCI_CALL decliningDone(void) { return 0; }
uint16_t GCI_CALL decliningSend(TransportBlock* block, void* buffer, uint16_t length) {
  (void)block, (void)buffer, (void)length;
  return DECLINED;
}
uint16_t GCI_CALL decliningReceive(TransportBlock* block, void* buffer, uint16_t buflen, uint32_t* received) {
  (void)block, (void)buffer, (void)buflen, (void)received;
  return DECLINED;
}
uint16_t GCI_CALL decliningCapabilities(uint8_t* area) {
  (void)area;
  return DECLINED;
}
uint16_t GCI_CALL decliningReserved(void) { return 0; }

/* The entries that take a block and a name (call, listen, add and delete name), and those that
 * take a block alone (hangup, cancel). */
#define NAME_ENTRY(name)                                                      \
  uint16_t GCI_CALL name(TransportBlock* block, uint16_t stype, GciName* n) { \
    (void)block, (void)stype, (void)n;                                        \
    return DECLINED;                                                          \
  }
#define BLOCK_ENTRY(name)                          \
  uint16_t GCI_CALL name(TransportBlock* block) { \
    (void)block;                                   \
    return DECLINED;                               \
  }
NAME_ENTRY(decliningCall)
NAME_ENTRY(decliningListen)
NAME_ENTRY(decliningAddName)
NAME_ENTRY(decliningDeleteName)
BLOCK_ENTRY(decliningHangup)
BLOCK_ENTRY(decliningCancel)

GCI_TRANSPORT_ORDINAL(1, decliningVersion)
GCI_TRANSPORT_ORDINAL(2, decliningInitialise)
GCI_TRANSPORT_ORDINAL(3, decliningDone)
GCI_TRANSPORT_ORDINAL(4, decliningCall)
GCI_TRANSPORT_ORDINAL(5, decliningSend)
GCI_TRANSPORT_ORDINAL(6, decliningReceive)
GCI_TRANSPORT_ORDINAL(7, decliningHangup)
GCI_TRANSPORT_ORDINAL(8, decliningCancel)
GCI_TRANSPORT_ORDINAL(9, decliningListen)
GCI_TRANSPORT_ORDINAL(10, decliningAddName)
GCI_TRANSPORT_ORDINAL(11, decliningDeleteName)
GCI_TRANSPORT_ORDINAL(12, decliningCapabilities)
GCI_TRANSPORT_ORDINAL(13, decliningReserved)
