// Palettes: each console's own, loaded into the display, and the default colour map.

#include "console_core.h"
#include "cpu_board/user_access.h"

namespace {

constexpr unsigned COLOURS = 16;
constexpr unsigned MAP_BYTES = 3 * COLOURS;

} // namespace

void palette_apply(vc_record& vc)
{
    if (vt_states[vc.number] && vt_of(vc).mode == display_mode::graphics)
        return;
    vc.ops->set_palette(vc, color_table);
}

void palette_reset(vc_record& vc)
{
    for (unsigned i = 0; i < COLOURS; ++i) {
        vc.palette[3 * i] = static_cast<u8>(default_red[i]);
        vc.palette[3 * i + 1] = static_cast<u8>(default_grn[i]);
        vc.palette[3 * i + 2] = static_cast<u8>(default_blu[i]);
    }
    palette_apply(vc);
}

int colour_map_get(user_ptr<u8> map)
{
    u8 bytes[MAP_BYTES];
    for (unsigned i = 0; i < COLOURS; ++i) {
        bytes[3 * i] = static_cast<u8>(default_red[i]);
        bytes[3 * i + 1] = static_cast<u8>(default_grn[i]);
        bytes[3 * i + 2] = static_cast<u8>(default_blu[i]);
    }
    return user_copy_out(map, bytes, sizeof bytes) ? -EFAULT : 0;
}

// All 48 bytes are read before any is stored, so a bad pointer changes nothing.
int colour_map_set(user_ptr<const u8> map)
{
    u8 bytes[MAP_BYTES];
    if (user_copy_in(bytes, map, sizeof bytes))
        return -EFAULT;
    for (unsigned i = 0; i < COLOURS; ++i) {
        default_red[i] = bytes[3 * i];
        default_grn[i] = bytes[3 * i + 1];
        default_blu[i] = bytes[3 * i + 2];
    }
    console_bh_guard held; // a switch loads the palette of the console it shows
    for (vc_record* vc : vc_table)
        if (vc)
            palette_reset(*vc);
    return 0;
}
