// The Unicode maps: from a 16-bit character to a glyph, shared by consoles with equal contents.
#pragma once

#include "console_core.h"

struct unimap {
    static constexpr unsigned directories = 32, rows = 32, entries = 64;
    static constexpr u16 none = 0xffff;
    static constexpr unsigned inverse_size = 512;

    u16** directory[directories];
    int refcount;
    u32 checksum;
    u8* inverse[4];
    bool read_only;
};

// Rebuilds the glyph-to-byte table of one translation table, for reading the screen as text.
void unimap_inverse_build(vc_record& vc, unimap& map, unsigned table);
