// Attribute bytes: from the colour and the renditions, for colour and for monochrome displays.

#include "console_core.h"

namespace {

constexpr u8 half = 0, normal = 1, bold = 2;

} // namespace

u8 compose_attribute(vc_record& vc, u8 colour, u8 intensity, bool blink, bool underline,
                     bool reverse)
{
    if (vc.ops->build_attr)
        return vc.ops->build_attr(vc, colour, intensity, blink, underline, reverse);
    if (!vc.can_do_colour())
        return static_cast<u8>(intensity | (underline ? 4 : 0) | (reverse ? 8 : 0) |
                               (blink ? 0x80 : 0));
    u8 a = colour;
    if (underline)
        a = static_cast<u8>((a & 0xf0) | vc.underline_colour);
    else if (intensity == half)
        a = static_cast<u8>((a & 0xf0) | vc.half_colour);
    if (reverse)
        a = static_cast<u8>((a & 0x88) | ((a >> 4 | a << 4) & 0x77));
    if (blink)
        a ^= 0x80;
    if (intensity == bold)
        a ^= 0x08;
    if (vc.high_font_mask)
        a = static_cast<u8>(a << 1);
    return a;
}

void refresh_attributes(vc_record& vc)
{
    vc.attr = compose_attribute(vc, vc.colour, static_cast<u8>(vc.intensity()),
                                vc.has(vc_mode::blink), vc.has(vc_mode::underline),
                                vc.has(vc_mode::reverse) != vc.has(vc_mode::reverse_screen));
    u8 blank =
        compose_attribute(vc, vc.colour, normal, false, false, vc.has(vc_mode::reverse_screen));
    vc.erase_cell = static_cast<u16>(blank << 8 | ' ');
}

void screen_attributes_rebase(vc_record& vc, u16)
{
    u16 glyph_bits = static_cast<u16>(vc.high_font_mask | 0xff);
    for (u16* cell = vc.origin; cell < vc.screen_end; ++cell)
        *cell = static_cast<u16>((*cell & glyph_bits) | (vc.erase_cell & ~glyph_bits));
}
