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
// Stored in entry 0, which no key press reads, as key code 0 is dropped before translation.
constexpr u16 MAP_ALLOCATED_HERE = 0xf27e;
constexpr u16 HOLE = 0xf200;
constexpr u16 SECURE_ATTENTION = 0x20f;
// A high byte of 14 or more, as requests see it, is an ignored type or a symbol stored below
// 0xf000, which is a Unicode character.
constexpr unsigned FIRST_IGNORED_TYPE = 14;
// The highest value each type may have. The handlers of types 3, 4 and 6 index their character
// arrays without a check, so these limits have to follow those arrays: 6 dead characters allow 0
// to 5.
constexpr u8 type_limits[FIRST_IGNORED_TYPE] = {255, 255, 19, 19, 5,   255, 3,
                                                8,   255, 25, 7,  255, 7,   255};
constexpr unsigned KEY_TYPE_SHIFT = 7;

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
        // Entry 0 tells a caller that the map is missing, as FREE_MAP is never stored there.
        value = entry.index ? NO_SYMBOL : FREE_MAP;
    } else {
        // Requests see symbols with the top four bits flipped: 0xf01b reads as 0x001b, and the
        // character 0x20ac as 0xd0ac. The same flip on setting undoes it.
        value = map[entry.index] ^ 0xf000;
        if (!in_unicode(vc) && (value >> 8) >= FIRST_IGNORED_TYPE)
            value = NO_SYMBOL;
    }
    return user_write_value(value, user.field(&kbentry::value));
}

int free_map(unsigned table)
{
    u16* map = key_map_table[table];
    // The plain map stays, as the modifiers are recounted from it; the request still succeeds.
    if (table == 0 || !map)
        return 0;
    // Cleared before the memory goes, so that a key press in between finds no map, not a freed
    // one.
    key_map_table[table] = nullptr;
    // A built-in map is a static array without the mark: it only leaves the table.
    if (map[0] == MAP_ALLOCATED_HERE) {
        kfree(map);
        --key_map_count;
    }
    return 0;
}

// A new map of holes in an empty slot, unless another task made one while this one slept.
int make_map(u16*& map)
{
    if (key_map_count >= KEY_MAP_SLOTS && !capable(capability::sys_resource))
        return -EPERM;
    auto* fresh = static_cast<u16*>(kmalloc(KEYS_PER_MAP * sizeof(u16), ALLOC_KERNEL));
    if (!fresh)
        return -ENOMEM;
    if (map) {
        kfree(fresh);
        return 0;
    }
    fresh[0] = MAP_ALLOCATED_HERE;
    std::fill_n(fresh + 1, KEYS_PER_MAP - 1, HOLE);
    // Linked only when filled, since a key press may read the slot from then on.
    map = fresh;
    ++key_map_count;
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
    // Other values for entry 0 are accepted and dropped, which keeps the allocation mark intact.
    if (entry.index == 0)
        return 0;

    u16*& map = key_map_table[entry.table];
    if (!map)
        if (int error = make_map(map))
            return error;
    u16 old = map[entry.index] ^ 0xf000;
    if (old == entry.value)
        return 0;
    // The capability is needed to take the symbol off a key as well as to put it on one.
    if ((old == SECURE_ATTENTION || entry.value == SECURE_ATTENTION) &&
        !capable(capability::sys_admin))
        return -EPERM;
    map[entry.index] = entry.value ^ 0xf000;
    // A held key whose plain symbol changes would release something other than it pressed, leaving
    // a modifier stuck, so the held keys are counted again.
    if (entry.table == 0 && ((old >> 8) == KEY_TYPE_SHIFT || type == KEY_TYPE_SHIFT))
        kbd_compute_shift_state();
    return 0;
}

int get_string(unsigned long argument)
{
    user_ptr<kbsentry> user{argument};
    u8 function;
    // Only the first byte, the function's number, is read; the text goes out from the byte after
    // it.
    if (user_read_value(function, user.as<const u8>()))
        return -EFAULT;
    user_ptr<u8> out = user.as<u8>() + 1;
    const u8* text = function_strings.strings[function];
    size_t length = text ? strlen(reinterpret_cast<const char*>(text)) : 0;
    size_t copied = std::min(length, kbsentry::string_size - 1);
    if (copied && user_copy_out(out, text, copied))
        return -EFAULT;
    if (user_write_value(u8{0}, out + copied))
        return -EFAULT;
    // The shortened, terminated text has been written even when the error is returned.
    return length > copied ? -EOVERFLOW : 0;
}

int set_string(unsigned long argument)
{
    kbsentry entry;
    if (user_copy_in(&entry, user_ptr<const kbsentry>{argument}, sizeof entry))
        return -EFAULT;
    // The user's terminator is not trusted: the last byte is always one.
    entry.string[kbsentry::string_size - 1] = 0;
    size_t length = strlen(reinterpret_cast<const char*>(entry.string));
    return function_strings.replace<interrupt_guard>(
        entry.function, entry.string, length,
        [](size_t size) { return static_cast<u8*>(kmalloc(size, ALLOC_KERNEL)); },
        [](u8* area) { kfree(area); });
}

int get_accents(unsigned long argument)
{
    user_ptr<u32> count{argument};
    // The count goes first, in a word of its own, and the entries follow it.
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
    // Also bounds the size computed for the copies below. A count of 0 passes and empties the
    // table.
    if (count >= ACCENT_ENTRIES)
        return -EINVAL;
    // Copied whole before the table changes, into a buffer of this request's own, since the
    // copy may sleep while another request sets the table.
    owned<kbdiacr> entries = make_owned_array<kbdiacr>(ALLOC_KERNEL, count ? count : 1);
    if (!entries)
        return -ENOMEM;
    if (user_copy_in(entries.get(), (user + 1).as<const void>(), count * sizeof(kbdiacr)))
        return -EFAULT;
    std::copy_n(entries.get(), count, accent_table);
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
        // Tells the caller that the request is not one of these, as distinct from one that failed.
        return -ENOIOCTLCMD;
    }
}
