// What the tests of Unix-domain sockets share: names, messages with control data, and the check
// that a case leaves no socket, sock or buffer behind. The counters come from the module
// "socket_family", which the test loads first.
#pragma once

#include "abi/unix.h"
#include "support/harness.h"
#include "support/socket_family.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace unix_test {

constexpr const char* SOCK_TABLE = "/proc/net/unix";

inline long counter(const char* label)
{
    return number_after(file_text(TEST_FAMILY_COUNTERS), label);
}

// Lines of /proc/net/unix after its header.
inline long listed_socks()
{
    std::string_view text = file_text(SOCK_TABLE);
    return std::ranges::count(text, '\n') - 1;
}

// Socks whose destruction waits for a timer are freed within the delete delay and one retry.
inline void wait_for_socks(long expected)
{
    constexpr int most_seconds = 25;
    for (int second = 0; second < most_seconds && listed_socks() > expected; ++second)
        sleep_ms(1000);
}

// Every socket, buffer and sock that a case makes is gone when it ends.
struct nothing_left : pinned {
    long sockets = counter("sockets: used ");
    long buffers = counter("buffers: ");
    long socks = listed_socks();

    ~nothing_left()
    {
        CHECK_EQ(counter("sockets: used "), sockets);
        CHECK_EQ(counter("buffers: "), buffers);
        wait_for_socks(socks);
        CHECK_EQ(listed_socks(), socks);
    }
};

struct name {
    unix_socket_address address = {.family = AF_UNIX, .path = {}};
    int length = sizeof(u16);

    // A path, or with a leading '@' an abstract name.
    explicit name(const char* text)
    {
        size_t size = std::strlen(text);
        std::memcpy(address.path, text, size);
        if (text[0] == '@')
            address.path[0] = '\0';
        length = sizeof(u16) + size + (text[0] == '@' ? 0 : 1);
    }
    name() = default;

    const void* get() const { return &address; }
};

// Both ends closed at the end of the scope.
struct socket_pair : pinned {
    explicit socket_pair(int type) { REQUIRE_EQ(sys::socketpair(AF_UNIX, type, 0, ends), 0); }
    ~socket_pair()
    {
        for (int end : ends)
            if (end >= 0)
                sys::close(end);
    }

    void close(int which) { sys::close(std::exchange(ends[which], -1)); }

    int ends[2];
};

// A message with one piece of data, and a control area if given.
struct message : pinned {
    explicit message(void* data, size_t size, void* control = nullptr, u32 control_size = 0)
        : piece{address_of(data), size}
    {
        header.iov = address_of(&piece);
        header.iov_count = 1;
        header.control = address_of(control);
        header.control_len = control_size;
    }

    iovec piece;
    msghdr header = {};
};

// One control message of descriptors, as a sender lays it out.
template <size_t Count>
struct passed_files {
    explicit passed_files(std::initializer_list<int> descriptors)
    {
        std::ranges::copy(descriptors, files);
    }
    template <size_t N>
    explicit passed_files(const int (&descriptors)[N])
    {
        std::ranges::copy(descriptors, files);
    }

    cmsghdr header = {.cmsg_len = sizeof(cmsghdr) + Count * sizeof(int),
                      .cmsg_level = SOL_SOCKET,
                      .cmsg_type = SCM_RIGHTS};
    int files[Count] = {};
};

template <size_t Count>
long send_files(int descriptor, passed_files<Count>& control, unsigned flags = 0)
{
    char byte = 'f';
    message sent{&byte, 1, &control, sizeof control};
    return sys::sendmsg(descriptor, &sent.header, flags);
}

// Whether the write ends of the pipe are closed everywhere.
inline bool reads_end_of_file(int reader)
{
    char byte;
    return sys::read(reader, &byte, 1) == 0;
}

inline int set_option(int descriptor, int option, int value)
{
    return sys::setsockopt(descriptor, SOL_SOCKET, option, &value, sizeof value);
}

inline void write_setting(const char* path, const char* value)
{
    REQUIRE_EQ(write_file(path, value), 0, "%s", path);
}

} // namespace unix_test
