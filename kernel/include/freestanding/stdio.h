// The two names that libc++'s headers need from this header. Nothing defines `remove`.
#pragma once

#define EOF (-1)

extern "C" int remove(const char* path);
