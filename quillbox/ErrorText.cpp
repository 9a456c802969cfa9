// The table of error words. A code is looked up by value; the order is the numbers' own.
#include "quillbox/ErrorText.h"

#include "platform/errors.h"
#include "quillbox/Store.h"
#include "win32/win32.h"

#include <cstdio>

namespace quillbox
{

namespace
{

// Turns an error number into the words of a one-line message. ErrorWords and IsKnownError both go
// through KnownWords, whose null marks a code without a row, and ErrorText builds its line on
// ErrorWords. The table is constant and nothing else is kept between calls, so they can come in
// any order. The words are string literals: they last as long as the program and must not be
// freed.
const struct
{
    DWORD dwError;
    const char* pszWords;
} g_aErrors[] = {
    {NO_ERROR, "done"},
    {ERROR_INVALID_FUNCTION, "not something that can be done here"},
    {ERROR_FILE_NOT_FOUND, "file not found"},
    {ERROR_PATH_NOT_FOUND, "path not found"},
    {ERROR_TOO_MANY_OPEN_FILES, "too many open files"},
    {ERROR_ACCESS_DENIED, "access denied"},
    {ERROR_INVALID_HANDLE, "invalid handle"},
    {ERROR_NOT_ENOUGH_MEMORY, "not enough memory"},
    {ERROR_INVALID_ACCESS, "invalid access mode"},
    {ERROR_INVALID_DRIVE, "no such drive"},
    {ERROR_CURRENT_DIRECTORY, "the current folder cannot be removed"},
    {ERROR_NOT_SAME_DEVICE, "not on the same drive"},
    {ERROR_NO_MORE_FILES, "no more files"},
    {ERROR_WRITE_PROTECT, "the disk is write-protected"},
    {ERROR_NOT_READY, "not ready"},
    {ERROR_SEEK, "seek error"},
    {ERROR_WRITE_FAULT, "write fault"},
    {ERROR_READ_FAULT, "read fault"},
    {ERROR_GEN_FAILURE, "general failure"},
    {ERROR_SHARING_VIOLATION, "in use by another program"},
    {ERROR_LOCK_VIOLATION, "part of the file is locked by another program"},
    {ERROR_HANDLE_EOF, "end of file"},
    {ERROR_HANDLE_DISK_FULL, "the disk is full"},
    {ERROR_NOT_SUPPORTED, "not supported"},
    {ERROR_BAD_NETPATH, "network path not found"},
    {ERROR_FILE_EXISTS, "already exists"},
    {ERROR_CANNOT_MAKE, "cannot be made"},
    {ERROR_INVALID_PARAMETER, "invalid parameter"},
    {ERROR_OPEN_FAILED, "open failed"},
    {ERROR_BUFFER_OVERFLOW, "the name is too long for its buffer"},
    {ERROR_DISK_FULL, "the disk is full"},
    {ERROR_CALL_NOT_IMPLEMENTED, "not implemented"},
    {ERROR_INSUFFICIENT_BUFFER, "the buffer is too small"},
    {ERROR_INVALID_NAME, "the name is not valid"},
    {ERROR_NEGATIVE_SEEK, "seek before the start of the file"},
    {ERROR_DIR_NOT_EMPTY, "the folder is not empty"},
    {ERROR_BAD_PATHNAME, "the path is not valid"},
    {ERROR_ALREADY_EXISTS, "already exists"},
    {ERROR_FILENAME_EXCED_RANGE, "the name is too long"},
    {ERROR_DIRECTORY, "not a folder"},
    {ERROR_OPERATION_ABORTED, "interrupted"},
    {ERROR_IO_PENDING, "still in progress"},
    {ERROR_INVALID_FLAGS, "invalid flags"},
    {STORE_ERROR_NO_STORE, "the data files have no store"},
    {STORE_ERROR_FOREIGN_DATA, "the data files belong to another store"},
};

// The words of a code in the table, or null.
const char* KnownWords(DWORD dwError)
{
    // The first row with the code wins, so a second row for the same code would never be reached.
    // Two codes may share their words, as ERROR_FILE_EXISTS and ERROR_ALREADY_EXISTS do; only the
    // number tells them apart.
    for (const auto& row : g_aErrors)
    {
        if (row.dwError == dwError)
        {
            return row.pszWords;
        }
    }
    return nullptr;
}

} // namespace

const char* ErrorWords(DWORD dwError)
{
    const char* pszWords = KnownWords(dwError);
    // The fallback keeps null from callers: ErrorText makes a std::string of the result, which
    // null would break.
    return pszWords ? pszWords : "error";
}

BOOL IsKnownError(DWORD dwError)
{
    // Success counts as known too, since NO_ERROR has a row.
    return KnownWords(dwError) != nullptr;
}

std::string ErrorText(DWORD dwError, BOOL bNumber)
{
    std::string strText = ErrorWords(dwError);
    if (bNumber)
    {
        char szNumber[24];
        // Up to 0xFFFF the number is decimal, above that hexadecimal: 5 gives " (5)", 0x10000
        // gives " (0x10000)". The longest, " (0xFFFFFFFF)", takes 14 bytes with its terminator.
        // The cast matches the l in both formats.
        std::snprintf(szNumber, sizeof(szNumber), dwError > 0xFFFF ? " (0x%lX)" : " (%lu)",
                      (unsigned long) dwError);
        strText += szNumber;
    }
    return strText;
}

} // namespace quillbox
