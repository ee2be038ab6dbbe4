/* VADEVEV caller interface: the records of a session call, the status codes and the exports.
 * Plain C, usable from C and C++. Every export uses the Windows standard calling convention on
 * 32-bit Windows (GCI_CALL) and returns a 16-bit status, 0 for success. */
#ifndef VADEVEV_GCI_H
#define VADEVEV_GCI_H

#include <stdint.h>

#if defined(_WIN32) && !defined(_WIN64)
#define GCI_CALL __stdcall
#else
#define GCI_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The interface version that gciGetVersion reports. */
#define GCI_VERSION 102

/* Stores the interface version (102) and returns 0. */
uint16_t GCI_CALL gciGetVersion(uint16_t* version);

#ifdef __cplusplus
}
#endif

#endif
