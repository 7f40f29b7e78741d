// Font requests, carried between a program and the display through a kernel buffer.
//
// The buffer is filled or emptied while the console bottom half runs freely; only the display's
// own operation runs with it held off.

#include "console_core.h"
#include "cpu_board/user_access.h"
#include "memory/slab.h"

namespace {

constexpr unsigned MAX_GLYPHS = 512;
constexpr unsigned MAX_GLYPH_SIZE = 32;
constexpr size_t MAX_FONT_BYTES = 65536;
constexpr unsigned OLD_STYLE_WIDTH = 8;
constexpr unsigned ROWS = console_font_request::rows_per_glyph;

// A glyph takes ROWS rows in the buffer whatever its real height, and a row is rounded up to whole
// bytes: a width of 9 needs 2 bytes a row.
size_t font_bytes(u32 width, u32 count)
{
    return size_t{(width + 7) / 8} * count * ROWS;
}

// The height that old-style data uses: the lowest row with a set bit in any glyph, counted from 1.
int measure_height(user_ptr<const u8> data, u32 width, u32 count)
{
    size_t row_bytes = (width + 7) / 8;
    // Searches from the bottom row up across all glyphs, so the first byte with a set bit settles
    // the height. If the lowest mark is in row 13, counted from 0, the result is 14. A font with
    // no marks is refused.
    for (unsigned height = ROWS; height > 0; --height)
        for (u32 glyph = 0; glyph < count; ++glyph)
            for (size_t column = 0; column < row_bytes; ++column) {
                u8 byte;
                if (user_read_value(byte,
                                    data + ((glyph * ROWS + height - 1) * row_bytes + column)))
                    return -EFAULT;
                if (byte)
                    return static_cast<int>(height);
            }
    return -EINVAL;
}

int prepare_set(console_font_request& request, owned<u8>& buffer)
{
    if (!request.data || request.count > MAX_GLYPHS)
        return -EINVAL;
    user_ptr<const u8> data{request.data};
    if (!request.height) {
        // Only old-style data may leave the height out. The width is checked here as well, because
        // the measuring uses it before the common check below.
        if (!(request.flags & console_font_request::old_style) || request.width > MAX_GLYPH_SIZE)
            return -EINVAL;
        int height = measure_height(data, request.width, request.count);
        if (height < 0)
            return height;
        request.height = static_cast<u32>(height);
    }
    if (request.width > MAX_GLYPH_SIZE || request.height > MAX_GLYPH_SIZE)
        return -EINVAL;
    size_t size = font_bytes(request.width, request.count);
    if (size > MAX_FONT_BYTES)
        return -ENOSPC;
    buffer = make_owned_array<u8>(ALLOC_KERNEL, size);
    if (!buffer)
        return -ENOMEM;
    return user_copy_in(buffer.get(), data, size) ? -EFAULT : 0;
}

int check_reply(const console_font_request& asked, const console_font_request& reply)
{
    // The count matters only when glyphs were asked for; a request without data can learn of a
    // larger font.
    if (asked.data && reply.count > asked.count)
        return -ENOSPC;
    if (asked.flags & console_font_request::old_style) {
        // Old-style replies have a fixed width, and an asked height of 0 sets no limit of its own.
        if (reply.width != OLD_STYLE_WIDTH)
            return -EIO;
        if ((asked.height && reply.height > asked.height) || reply.height > MAX_GLYPH_SIZE)
            return -ENOSPC;
    } else if (reply.width > asked.width || reply.height > asked.height) {
        return -ENOSPC;
    }
    return 0;
}

} // namespace

int console_font_op(vc_record& vc, console_font_request& request)
{
    if (vt_of(vc).mode == display_mode::graphics)
        return -EINVAL;
    unsigned console = vc.number;
    owned<u8> buffer;
    // The request is overwritten by prepare_set and by the display, so the caller's limits are
    // kept for check_reply.
    console_font_request asked = request;
    if (request.op == console_font_request::set) {
        if (int error = prepare_set(request, buffer))
            return error;
    } else if (request.op == console_font_request::get && request.data) {
        // The font's size is known only from the reply, so the buffer has the largest size
        // allowed.
        buffer = make_owned_array<u8>(ALLOC_KERNEL, MAX_FONT_BYTES);
        if (!buffer)
            return -ENOMEM;
    } else if (request.op != console_font_request::get) {
        // Operations other than set and get use no buffer here and go straight to the display.
        console_bh_guard held;
        return vc.ops->font_op(vc, request);
    }

    // Filling the buffer may have slept, and the console gone meanwhile, or into graphics.
    u32 user_data = request.data;
    request.data = buffer ? static_cast<u32>(address_of(buffer.get())) : 0;
    int result;
    {
        console_bh_guard held;
        // Looked up again by number, since the record passed in may no longer exist.
        vc_record* now = vc_of(console);
        if (!now)
            result = -ENXIO;
        else if (vt_of(*now).mode == display_mode::graphics)
            result = -EINVAL;
        else
            result = now->ops->font_op(*now, request);
    }
    // Put back on success and failure alike, so the caller does not see the kernel buffer's
    // address.
    request.data = user_data;
    if (result || request.op != console_font_request::get)
        return result;
    if (int error = check_reply(asked, request))
        return error;
    // Copies only the size that the reply describes, after check_reply has compared it with the
    // request. Without a data address, the measurements alone are returned.
    if (user_data && user_copy_out(user_ptr<void>{user_data}, buffer.get(),
                                   font_bytes(request.width, request.count)))
        return -EFAULT;
    return 0;
}
