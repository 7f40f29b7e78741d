// The one type that libc++'s character traits need from this header.
#pragma once

struct mbstate_t {
    int unused;
};
