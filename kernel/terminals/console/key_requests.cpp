// The requests on key maps, function-key strings and accents.
//
// The function strings lie end to end in function order in one area, so that replacing one moves
// those after it. The area is changed with interrupts masked, as the keyboard reads it.

#include "abi/capability.h"
#include "console_core.h"
#include "core/task.h"
#include "cpu_board/user_access.h"
#include "lib/string.h"
#include "memory/slab.h"

#include <algorithm>

namespace {

constexpr u16 FREE_MAP = 0x27f;  // at index 0: frees the map
constexpr u16 NO_SYMBOL = 0x200; // what a missing map reads as
constexpr u16 MAP_ALLOCATED_HERE = 0xf27e;
constexpr u16 HOLE = 0xf200;
constexpr u16 SECURE_ATTENTION = 0x20f;
constexpr unsigned FIRST_IGNORED_TYPE = 14;
constexpr u8 type_limits[FIRST_IGNORED_TYPE] = {255, 255, 19, 19, 5,   255, 3,
                                                8,   255, 25, 7,  255, 7,   255};
constexpr unsigned KEY_TYPE_SHIFT = 7;
constexpr size_t FIRST_AREA = 256;

bool in_unicode(const vc_record& vc)
{
    return kbd_of(vc).mode() == kbd_state::unicode;
}

int get_entry(vc_record& vc, unsigned long argument)
{
    user_ptr<kbentry> user{argument};
    kbentry entry;
    if (user_read_value(entry, user))
        return -EFAULT;
    if (entry.index >= KEYS_PER_MAP)
        return -EINVAL;
    const u16* map = key_map_table[entry.table];
    u16 value;
    if (!map) {
        value = entry.index ? NO_SYMBOL : FREE_MAP;
    } else {
        value = map[entry.index] ^ 0xf000;
        if (!in_unicode(vc) && (value >> 8) >= FIRST_IGNORED_TYPE)
            value = NO_SYMBOL;
    }
    return user_write_value(value, user.field(&kbentry::value));
}

int free_map(unsigned table)
{
    u16* map = key_map_table[table];
    if (table == 0 || !map)
        return 0;
    key_map_table[table] = nullptr;
    if (map[0] == MAP_ALLOCATED_HERE) {
        kfree(map);
        --key_map_count;
    }
    return 0;
}

int set_entry(vc_record& vc, unsigned long argument)
{
    kbentry entry;
    if (user_read_value(entry, user_ptr<const kbentry>{argument}))
        return -EFAULT;
    if (entry.index >= KEYS_PER_MAP)
        return -EINVAL;
    if (entry.index == 0 && entry.value == FREE_MAP)
        return free_map(entry.table);
    unsigned type = entry.value >> 8;
    if (type < FIRST_IGNORED_TYPE) {
        if ((entry.value & 0xff) > type_limits[type])
            return -EINVAL;
    } else if (!in_unicode(vc)) {
        return -EINVAL;
    }
    if (entry.index == 0)
        return 0;

    u16*& map = key_map_table[entry.table];
    if (!map) {
        if (key_map_count >= KEY_MAP_SLOTS && !capable(capability::sys_resource))
            return -EPERM;
        auto* fresh = static_cast<u16*>(kmalloc(KEYS_PER_MAP * sizeof(u16), ALLOC_KERNEL));
        if (!fresh)
            return -ENOMEM;
        if (map) { // another task made it while this one slept
            kfree(fresh);
        } else {
            fresh[0] = MAP_ALLOCATED_HERE;
            std::fill_n(fresh + 1, KEYS_PER_MAP - 1, HOLE);
            map = fresh;
            ++key_map_count;
        }
    }
    u16 old = map[entry.index] ^ 0xf000;
    if (old == entry.value)
        return 0;
    if ((old == SECURE_ATTENTION || entry.value == SECURE_ATTENTION) &&
        !capable(capability::sys_admin))
        return -EPERM;
    map[entry.index] = entry.value ^ 0xf000;
    if (entry.table == 0 && ((old >> 8) == KEY_TYPE_SHIFT || type == KEY_TYPE_SHIFT))
        kbd_compute_shift_state();
    return 0;
}

int get_string(unsigned long argument)
{
    user_ptr<kbsentry> user{argument};
    u8 function;
    if (user_read_value(function, user.as<const u8>()))
        return -EFAULT;
    user_ptr<u8> out = user.as<u8>() + 1;
    const u8* text = function_key_strings[function];
    size_t length = text ? strlen(reinterpret_cast<const char*>(text)) : 0;
    size_t copied = std::min(length, kbsentry::string_size - 1);
    if (copied && user_copy_out(out, text, copied))
        return -EFAULT;
    if (user_write_value(u8{0}, out + copied))
        return -EFAULT;
    return length > copied ? -EOVERFLOW : 0;
}

// The first byte that no string uses.
u8* first_free()
{
    return function_string_area + (function_string_area_size - function_string_bytes_left);
}

// Moves the strings from function `j` on by `delta` within the area, which has room.
void shift_in_place(unsigned j, u8* j_start, long delta)
{
    u8* end = first_free();
    memmove(j_start + delta, j_start, static_cast<size_t>(end - j_start));
    for (unsigned k = j; k < FUNCTION_STRINGS; ++k)
        if (function_key_strings[k])
            function_key_strings[k] += delta;
}

// Copies the strings into a new area of `size` bytes, leaving `delta` bytes more before `j`.
void move_to_new_area(u8* area, size_t size, unsigned j, u8* j_start, long delta)
{
    u8* old_area = function_string_area;
    size_t before = static_cast<size_t>(j_start - old_area);
    size_t after = static_cast<size_t>(first_free() - j_start);
    memcpy(area, old_area, before);
    memcpy(area + before + delta, j_start, after);
    for (unsigned k = 0; k < FUNCTION_STRINGS; ++k) {
        if (!function_key_strings[k])
            continue;
        long offset = function_key_strings[k] - old_area;
        function_key_strings[k] = area + offset + (k >= j ? delta : 0);
    }
    size_t old_size = function_string_area_size;
    function_string_bytes_left =
        function_string_bytes_left - static_cast<size_t>(delta) + size - old_size;
    function_string_area = area;
    function_string_area_size = size;
    if (old_area != builtin_function_strings)
        kfree(old_area);
}

int set_string(unsigned long argument)
{
    kbsentry entry;
    if (user_copy_in(&entry, user_ptr<const kbsentry>{argument}, sizeof entry))
        return -EFAULT;
    // The user's terminator is not trusted: the last byte is always one.
    entry.string[kbsentry::string_size - 1] = 0;
    unsigned i = entry.function;
    const u8* text = entry.string;
    size_t new_length = strlen(reinterpret_cast<const char*>(text));

    u8* area = nullptr;
    size_t area_size = 0;
    for (;;) {
        // Worked out afresh after the allocation, in which another request may have run.
        u8* old = function_key_strings[i];
        long old_length = old ? static_cast<long>(strlen(reinterpret_cast<const char*>(old))) : -1;
        long delta = static_cast<long>(new_length) - old_length;
        unsigned j = i + 1;
        while (j < FUNCTION_STRINGS && !function_key_strings[j])
            ++j;
        u8* j_start = j < FUNCTION_STRINGS ? function_key_strings[j] : first_free();
        size_t used = function_string_area_size - function_string_bytes_left;

        if (delta <= static_cast<long>(function_string_bytes_left)) {
            {
                interrupt_guard masked;
                shift_in_place(j, j_start, delta);
                if (!old)
                    function_key_strings[i] = j_start;
                function_string_bytes_left -= static_cast<size_t>(delta);
                memcpy(function_key_strings[i], text, new_length + 1);
            }
            kfree(area);
            return 0;
        }
        if (area && area_size >= used + static_cast<size_t>(delta)) {
            interrupt_guard masked;
            long j_offset = j_start - function_string_area;
            move_to_new_area(area, area_size, j, j_start, delta);
            if (!old)
                function_key_strings[i] = area + j_offset;
            memcpy(function_key_strings[i], text, new_length + 1);
            return 0;
        }
        kfree(area);
        area_size = FIRST_AREA;
        while (area_size < used + static_cast<size_t>(delta))
            area_size *= 2;
        area = static_cast<u8*>(kmalloc(area_size, ALLOC_KERNEL));
        if (!area)
            return -ENOMEM;
    }
}

int get_accents(unsigned long argument)
{
    user_ptr<u32> count{argument};
    if (user_write_value(u32{accent_count}, count))
        return -EFAULT;
    return user_copy_out((count + 1).as<void>(), accent_table, accent_count * sizeof(kbdiacr))
               ? -EFAULT
               : 0;
}

int set_accents(unsigned long argument)
{
    user_ptr<const u32> user{argument};
    u32 count;
    if (user_read_value(count, user))
        return -EFAULT;
    if (count > ACCENT_ENTRIES)
        return -EINVAL;
    static kbdiacr entries[ACCENT_ENTRIES]; // copied whole before the table changes
    if (user_copy_in(entries, (user + 1).as<const void>(), count * sizeof(kbdiacr)))
        return -EFAULT;
    std::copy_n(entries, count, accent_table);
    accent_count = count;
    return 0;
}

} // namespace

int key_map_request(tty_record&, vc_record& vc, unsigned request, unsigned long argument,
                    bool permitted)
{
    switch (request) {
    case console_request::get_key_entry:
        return get_entry(vc, argument);
    case console_request::set_key_entry:
        return permitted ? set_entry(vc, argument) : -EPERM;
    case console_request::get_key_string:
        return get_string(argument);
    case console_request::set_key_string:
        return permitted ? set_string(argument) : -EPERM;
    case console_request::get_accents:
        return get_accents(argument);
    case console_request::set_accents:
        return permitted ? set_accents(argument) : -EPERM;
    default:
        return -ENOIOCTLCMD;
    }
}
