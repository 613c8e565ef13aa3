#include <windows.h>

#include "base/handle.h"

namespace corvane::base {

void NativeHandleTraits::free(NativeHandle h) { ::CloseHandle(reinterpret_cast<HANDLE>(h)); }

}  // namespace corvane::base
