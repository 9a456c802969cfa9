// The words for every error code the system returns (the Win32 and DOS numbers of the machine and
// the store's own refusals), for one-line messages of the shell and the command line. One table;
// nothing else spells an error.
#pragma once
#include "platform/basetypes.h"

#include <string>

#ifndef ERROR_OPERATION_ABORTED
// An operation stopped at a safe point because the user asked (Ctrl-C).
#define ERROR_OPERATION_ABORTED 995
#endif

namespace quillbox
{

// "access denied", "file not found", "the folder is not empty", ...; "error" for a code no
// table row names.
const char* ErrorWords(DWORD dwError);
// Whether the table names the code.
BOOL IsKnownError(DWORD dwError);
// The words, with the number after them ("access denied (5)") unless bNumber is FALSE.
std::string ErrorText(DWORD dwError, BOOL bNumber = TRUE);

} // namespace quillbox
