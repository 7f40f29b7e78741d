/*
 * Turns a negative error number into words by a linear search of a constant table keyed by
 * positive numbers. A number the table lacks is formatted into one static buffer instead, so the
 * caller gets a string either way and has nothing to free.
 */
#include "abi/errno.h"
#include "runtime/output.h"

namespace {

constexpr struct {
    int number;
    const char* text;
} errors[] = {
    {EPERM, "Operation not permitted"},
    {ENOENT, "No such file or directory"},
    {ESRCH, "No such process"},
    {EINTR, "Interrupted"},
    {EIO, "Input/output error"},
    {ENXIO, "No such device or address"},
    {E2BIG, "Argument list too long"},
    {ENOEXEC, "Not an executable format"},
    {EBADF, "Bad file descriptor"},
    {ECHILD, "No child processes"},
    {EAGAIN, "Try again"},
    {ENOMEM, "Out of memory"},
    {EACCES, "Permission denied"},
    {EFAULT, "Bad address"},
    {ENOTBLK, "Not a block device"},
    {EBUSY, "Device or resource busy"},
    {EEXIST, "File exists"},
    {EXDEV, "On another file system"},
    {ENODEV, "No such device"},
    {ENOTDIR, "Not a directory"},
    {EISDIR, "Is a directory"},
    {EINVAL, "Invalid argument"},
    {ENFILE, "Too many open files in the system"},
    {EMFILE, "Too many open files"},
    {ENOTTY, "Not a terminal"},
    {ETXTBSY, "Program is running"},
    {EFBIG, "File too large"},
    {ENOSPC, "No space left on device"},
    {ESPIPE, "Cannot seek"},
    {EROFS, "Read-only file system"},
    {EMLINK, "Too many links"},
    {EPIPE, "Broken pipe"},
    {ERANGE, "Out of range"},
    {ENAMETOOLONG, "File name too long"},
    {ELIBBAD, "Damaged shared library"},
    {ENOSYS, "Not implemented"},
    {ELOOP, "Too many symbolic links"},
    {ENOTEMPTY, "Directory not empty"},
    {ENOLCK, "No locks available"},
    {EPROTO, "Protocol error"},
    {EOVERFLOW, "Value too large"},
    {ENOTSOCK, "Not a socket"},
    {EDESTADDRREQ, "Destination address required"},
    {EMSGSIZE, "Message too long"},
    {EPROTOTYPE, "Wrong protocol for the socket"},
    {ENOPROTOOPT, "Protocol option not available"},
    {EPROTONOSUPPORT, "Protocol not supported"},
    {ESOCKTNOSUPPORT, "Socket type not supported"},
    {EOPNOTSUPP, "Operation not supported"},
    {EPFNOSUPPORT, "Protocol family not supported"},
    {EAFNOSUPPORT, "Address family not supported"},
    {EADDRINUSE, "Address in use"},
    {EADDRNOTAVAIL, "Address not available"},
    {ENETDOWN, "Network is down"},
    {ENETUNREACH, "Network is unreachable"},
    {ECONNABORTED, "Connection aborted"},
    {ECONNRESET, "Connection reset by peer"},
    {ENOBUFS, "No buffer space"},
    {EISCONN, "Already connected"},
    {ENOTCONN, "Not connected"},
    {ETIMEDOUT, "Timed out"},
    {ECONNREFUSED, "Connection refused"},
    {EHOSTDOWN, "Host is down"},
    {EHOSTUNREACH, "No route to host"},
    {EALREADY, "Already in progress"},
    {EINPROGRESS, "In progress"},
    {ESTALE, "Stale file handle"},
    {EDQUOT, "Disk quota exceeded"},
};

} // namespace

// The result for a listed number is a literal. For an unlisted one it points at storage shared by
// all calls, which the next unlisted number overwrites, so copy the text if it must outlast
// another call.
const char* error_text(int error)
{
    for (auto [number, text] : errors) {
        // Callers hold results such as -ENOENT while the table holds ENOENT, so the sign is turned
        // before the match.
        if (number == -error)
            return text;
    }
    // Sized for the longest int: six characters of prefix, eleven for the number with its sign and
    // one for the terminator, 18 bytes. It is static because the pointer outlives the call.
    static char unknown[sizeof "Error -2147483648"];
    // An error of -9999 is printed as "Error 9999", and 0, which has no entry, as "Error 0".
    bounded_writer(unknown).print("Error %d", -error);
    return unknown;
}
