// TEST ONLY. Fault injection for MAPI methods: a test makes the Nth call of a named method
// return a given code, to reach failure paths that real files do not produce on demand.
//
//   mapi::testing::FailNthCall("IMAPIFolder::CreateFolder", 2, MAPI_E_CALL_FAILED);
//
// Methods that can fail start with (after clearing their out arguments)
//
//   QUARVEL_MAPI_FAULT_POINT("IMAPIFolder::CreateFolder");
//
// which returns the injected code from the enclosing function.
//
// The names are "Interface::Method" for interface methods and the plain function name
// otherwise ("MAPILogonEx", "MAPIAllocateBuffer", "HrQueryAllRows"). The check costs one atomic
// load while nothing is armed. Production code never arms faults.
#pragma once

#include <string>

#include "platform/win32/win32_types.h"

namespace mapi::testing {

// Arms a fault: counting from now, call number n (1 = the next one) of method returns code;
// the fault then disarms itself. Several faults may be armed, also for the same method.
void FailNthCall(const std::string& method, ULONG n, HRESULT code);
// Like FailNthCall, but every call from the Nth on fails until ClearFaults.
void FailFromNthCall(const std::string& method, ULONG n, HRESULT code);
// Disarms every fault and forgets the call counts.
void ClearFaults();
// Calls of method counted since it was first armed (0 when it never was).
ULONG CallCount(const std::string& method);

}  // namespace mapi::testing

namespace mapi::fault {

// S_OK, or the code of the armed fault that this call of method triggers.
HRESULT Check(const char* method);

}  // namespace mapi::fault

#define QUARVEL_MAPI_FAULT_POINT(method)                                               \
  do {                                                                                 \
    if (const HRESULT quarvelFaultHr = ::mapi::fault::Check(method); FAILED(quarvelFaultHr)) { \
      return quarvelFaultHr;                                                           \
    }                                                                                  \
  } while (false)
