// Addresses of the Unix-domain family: a path in the file system, or, when the first byte of the
// path is 0, an abstract name whose every byte counts.
#pragma once

#include "abi/socket.h"

constexpr size_t UNIX_PATH_MAX = 108;

struct unix_socket_address {
    u16 family; // AF_UNIX
    char path[UNIX_PATH_MAX];
};
static_assert(sizeof(unix_socket_address) == 110);

// The shortest address that names something: the family and one byte.
constexpr size_t UNIX_ADDRESS_MIN = 3;
