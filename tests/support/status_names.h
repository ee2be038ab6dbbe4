// SPDX-License-Identifier: MIT
// Status names for assertions that print names, made from the public headers' status lists:
//   switch (status) { GCI_STATUS_CODES(STATUS_NAME_CASE) default: ... }
#pragma once

#define STATUS_NAME_CASE(name, code) \
  case code:                         \
    return #name;
