// The four 8-bit translation tables, from a byte to a 16-bit character, and the user's table.

#include "code_page_437.h"
#include "console_core.h"
#include "cpu_board/user_access.h"
#include "unimap.h"

#include <algorithm>

namespace {

// glyph_in takes the low nine bits of a character from 0xf000 to 0xf1ff as the glyph itself,
// without consulting a map.
constexpr u16 DIRECT_TO_FONT = 0xf000;

// The characters of the graphics set from 0x5f to 0x7e.
constexpr u16 graphics_high[32] = {
    0x00a0, 0x25c6, 0x2592, 0x2409, 0x240c, 0x240d, 0x240a, 0x00b0, 0x00b1, 0x2591, 0x240b,
    0x2518, 0x2510, 0x250c, 0x2514, 0x253c, 0xf800, 0xf801, 0x2500, 0xf803, 0xf804, 0x251c,
    0x2524, 0x2534, 0x252c, 0x2502, 0x2264, 0x2265, 0x03c0, 0x2260, 0x00a3, 0x00b7,
};

consteval translation_table_set build_tables()
{
    translation_table_set tables{};
    for (unsigned b = 0; b < 256; ++b) {
        tables[LATIN1_MAP][b] = static_cast<u16>(b);
        tables[GRAPHICS_MAP][b] = static_cast<u16>(b);
        tables[IBMPC_MAP][b] = code_page_437[b];
        // Until a program loads its own table, byte 0x41 becomes 0xf041 and so shows glyph 0x41
        // whatever the console's map holds.
        tables[USER_MAP][b] = static_cast<u16>(DIRECT_TO_FONT + b);
    }
    auto& graphics = tables[GRAPHICS_MAP];
    graphics[0x2b] = 0x2192;
    graphics[0x2c] = 0x2190;
    graphics[0x2d] = 0x2191;
    graphics[0x2e] = 0x2193;
    graphics[0x30] = 0x2588;
    for (unsigned i = 0; i < 32; ++i)
        graphics[0x5f + i] = graphics_high[i];
    return tables;
}

// The table each console selected last; glyph_to_char uses it to pick the inverse that turns
// glyphs back into bytes.
u8 inverse_table_index[MAX_CONSOLES];

// Rebuilds the inverse of the user table for each distinct map, in console order.
void user_maps_rebuild()
{
    const unimap* previous = nullptr;
    for (vc_record* vc : vc_table) {
        if (!vc || !vc->unicode_map || vc->unicode_map == previous)
            continue;
        previous = vc->unicode_map;
        unimap_inverse_build(*vc, *vc->unicode_map, USER_MAP); // may sleep, and free the record
    }
}

} // namespace

constinit translation_table_set translation_tables = build_tables();

const u16* translation_select(unsigned table, unsigned console)
{
    // A number outside the consoles still gets its table, but nothing is remembered for it.
    if (console < MAX_CONSOLES)
        inverse_table_index[console] = static_cast<u8>(table);
    return translation_tables[table].data();
}

unsigned translation_selected(unsigned console)
{
    return inverse_table_index[console];
}

int screen_map_set_old(user_ptr<const u8> map)
{
    // The copy may sleep or fail, so it fills a local buffer before the guard is taken; a bad
    // pointer leaves the table as it was.
    u8 bytes[256];
    if (user_copy_in(bytes, map, sizeof bytes))
        return -EFAULT;
    {
        console_bh_guard held; // echoes read the table
        for (unsigned b = 0; b < 256; ++b)
            translation_tables[USER_MAP][b] = static_cast<u16>(DIRECT_TO_FONT | bytes[b]);
    }
    // Runs after the guard's scope has ended, because building an inverse may sleep in an
    // allocation.
    user_maps_rebuild();
    return 0;
}

int screen_map_get_old(user_ptr<u8> map)
{
    u8 bytes[256];
    for (unsigned b = 0; b < 256; ++b) {
        // Old-style callers get glyph numbers, looked up through the foreground console's map. An
        // entry 0xf041 reads back as 0x41; one with no glyph, or with a glyph above 255 such as
        // 0xf141, reads back as 0.
        int glyph = vc_is_allocated(foreground_console)
                        ? unicode_to_glyph(foreground_vc(), translation_tables[USER_MAP][b])
                        : -1;
        bytes[b] = glyph >= 0 && glyph < 256 ? static_cast<u8>(glyph) : 0;
    }
    return user_copy_out(map, bytes, sizeof bytes) ? -EFAULT : 0;
}

int screen_map_set_new(user_ptr<const u16> map)
{
    u16 codes[256];
    if (user_copy_in(codes, map, sizeof codes))
        return -EFAULT;
    {
        console_bh_guard held;
        // Codes are stored unchecked; one that has no glyph is dealt with at lookup, where
        // glyph_in returns a negative value.
        std::ranges::copy(codes, translation_tables[USER_MAP].begin());
    }
    user_maps_rebuild();
    return 0;
}

int screen_map_get_new(user_ptr<u16> map)
{
    return user_copy_out(map, translation_tables[USER_MAP].data(),
                         sizeof(translation_tables[USER_MAP]))
               ? -EFAULT
               : 0;
}
