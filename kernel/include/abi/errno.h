// Error numbers. Kernel routines return them negated.
#pragma once

// Gives each failure a positive number, which routines return negated so that one value can carry
// either a result or an error. The numbering is that of Linux on MIPS, which differs from other
// machines from the thirties on, so values must not be copied from another port. The last few
// codes are internal, and is_error separates both sorts from valid results by a single bound,
// MAX_ERRNO.
constexpr int EPERM = 1;
constexpr int ENOENT = 2;
constexpr int ESRCH = 3;
constexpr int EINTR = 4;
constexpr int EIO = 5;
constexpr int ENXIO = 6;
constexpr int E2BIG = 7;
constexpr int ENOEXEC = 8;
constexpr int EBADF = 9;
constexpr int ECHILD = 10;
constexpr int EAGAIN = 11;
constexpr int ENOMEM = 12;
constexpr int EACCES = 13;
constexpr int EFAULT = 14;
constexpr int ENOTBLK = 15;
constexpr int EBUSY = 16;
constexpr int EEXIST = 17;
constexpr int EXDEV = 18;
constexpr int ENODEV = 19;
constexpr int ENOTDIR = 20;
constexpr int EISDIR = 21;
constexpr int EINVAL = 22;
constexpr int ENFILE = 23;
constexpr int EMFILE = 24;
constexpr int ENOTTY = 25;
constexpr int ETXTBSY = 26;
constexpr int EFBIG = 27;
constexpr int ENOSPC = 28;
constexpr int ESPIPE = 29;
constexpr int EROFS = 30;
constexpr int EMLINK = 31;
constexpr int EPIPE = 32;
constexpr int ERANGE = 34;
constexpr int ENOMSG = 35;
constexpr int EIDRM = 36;
constexpr int EDEADLK = 45;
constexpr int ENOLCK = 46;
constexpr int ENONET = 64;
constexpr int ENOPKG = 65;
constexpr int EPROTO = 71;
constexpr int ENAMETOOLONG = 78;
constexpr int EOVERFLOW = 79;
constexpr int ELIBBAD = 84;
constexpr int ENOSYS = 89;
constexpr int ELOOP = 90;
constexpr int ENOTEMPTY = 93;
constexpr int ENOTSOCK = 95;
constexpr int EDESTADDRREQ = 96;
constexpr int EMSGSIZE = 97;
constexpr int EPROTOTYPE = 98;
constexpr int ENOPROTOOPT = 99;
constexpr int EPROTONOSUPPORT = 120;
constexpr int ESOCKTNOSUPPORT = 121;
constexpr int EOPNOTSUPP = 122;
constexpr int EPFNOSUPPORT = 123;
constexpr int EAFNOSUPPORT = 124;
constexpr int EADDRINUSE = 125;
constexpr int EADDRNOTAVAIL = 126;
constexpr int ENETDOWN = 127;
constexpr int ENETUNREACH = 128;
constexpr int ECONNABORTED = 130;
constexpr int ECONNRESET = 131;
constexpr int ENOBUFS = 132;
constexpr int EISCONN = 133;
constexpr int ENOTCONN = 134;
constexpr int ETIMEDOUT = 145;
constexpr int ECONNREFUSED = 146;
constexpr int EHOSTDOWN = 147;
constexpr int EHOSTUNREACH = 148;
constexpr int EALREADY = 149;
constexpr int EINPROGRESS = 150;
constexpr int ESTALE = 151;
// Far above the others, and the reason why the bound below must exceed 1000.
constexpr int EDQUOT = 1133;

// These never leave the kernel.
constexpr int ERESTARTSYS = 512;    // restart, unless a handler without SA_RESTART runs
constexpr int ERESTARTNOINTR = 513; // always restart
constexpr int ERESTARTNOHAND = 514; // restart, unless a handler runs
// Lies below MAX_ERRNO like the restart codes, so is_error accepts all four.
constexpr int ENOIOCTLCMD = 515;    // not this layer's request

// Must not be less than any code above, or is_error would take that code, negated, for a result.
constexpr int MAX_ERRNO = 1134;

// Tells an error from a result that only looks negative, such as a high address.
constexpr bool is_error(unsigned long result)
{
    // With a 32-bit long the bound is 0xfffffb92. So -EPERM, 0xffffffff, is an error, while 0 and
    // an address such as 0x80001000 are not.
    return result >= static_cast<unsigned long>(-MAX_ERRNO);
}
