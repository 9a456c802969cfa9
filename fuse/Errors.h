// The one table from the machine's Win32 errors to the errno a Linux program expects for the same
// mistake on a local folder. Which call failed is for the operations to know.
#pragma once
#include "win32/win32.h"

namespace bridge
{

// The errno of a Win32 error; EIO for 0 (a failure with no reason) and for anything not listed.
int ErrnoFromWin32(DWORD dwError);

} // namespace bridge
