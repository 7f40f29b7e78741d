// Whatever brings libc++'s <cerrno> in would replace our error numbers with macros of its own.
#error "the error numbers are in abi/errno.h; include nothing that needs <cerrno>"
