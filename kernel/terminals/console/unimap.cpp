// Unicode maps: lookups, changes with copy on write, sharing by contents, and the default map.
//
// The console write path reads a console's map from the console bottom half too (echoes), so
// blocks are linked and unlinked with that bottom half held off, and freed only once unlinked.
//
// A map's reference count is the number of consoles that use it, plus the tasks that hold it while
// they sleep. A change to a shared map first gives the console a private copy; after a change a map
// that equals another console's is merged into it. Runs in tasks; lookups also run in the console
// write path.
//
// Allocations and user copies may sleep, and meanwhile the console may be freed or given another
// map. So a task that changes a map holds a reference to it across every sleep, and looks the
// console up again afterwards instead of keeping its record.

#include "unimap.h"
#include "code_page_437.h"
#include "cpu_board/user_access.h"
#include "lib/error_or.h"
#include "lib/string.h"
#include "memory/slab.h"

#include <algorithm>

namespace {

constexpr s32 REPLACEMENT_CHARACTER = 0xfffd;
constexpr unsigned GLYPHS = 512;
constexpr unsigned PAIR_PIECE = 32;

struct extra_characters {
    u8 glyph;
    u16 first, last;
};

// What the default font shows beyond code page 437.
constexpr extra_characters default_font_extras[] = {
    {4, 0x25c6, 0x25c6},   {16, 0x25b6, 0x25b6},  {17, 0x25c0, 0x25c0},  {34, 0x00a8, 0x00a8},
    {44, 0x00b8, 0x00b8},  {45, 0x00ad, 0x00ad},  {65, 0x00c0, 0x00c3},  {67, 0x00a9, 0x00a9},
    {69, 0x00c8, 0x00c8},  {69, 0x00ca, 0x00cb},  {73, 0x00cc, 0x00cf},  {75, 0x212a, 0x212a},
    {79, 0x00d2, 0x00d5},  {82, 0x00ae, 0x00ae},  {85, 0x00d9, 0x00db},  {89, 0x00dd, 0x00dd},
    {95, 0xf804, 0xf804},  {97, 0x00e3, 0x00e3},  {111, 0x00f5, 0x00f5}, {120, 0x00d7, 0x00d7},
    {121, 0x00fd, 0x00fd}, {124, 0x00a5, 0x00a5}, {143, 0x212b, 0x212b}, {225, 0x03b2, 0x03b2},
    {230, 0x03bc, 0x03bc}, {232, 0x00d8, 0x00d8}, {234, 0x2126, 0x2126}, {237, 0x00f8, 0x00f8},
    {254, 0xfffd, 0xfffd},
};

unimap* default_unimap;

unimap* unimap_new()
{
    auto* map = static_cast<unimap*>(kmalloc(sizeof(unimap), ALLOC_KERNEL));
    if (map) {
        memset(map, 0, sizeof(unimap));
        map->refcount = 1;
    }
    return map;
}

void unimap_empty(unimap& map)
{
    console_bh_guard held;
    for (u16**& directory : map.directory) {
        u16** rows = std::exchange(directory, nullptr);
        if (!rows)
            continue;
        for (unsigned r = 0; r < unimap::rows; ++r)
            kfree(rows[r]);
        kfree(rows);
    }
    map.checksum = 0;
}

void unimap_release(unimap* map)
{
    unimap_empty(*map);
    for (u8* inverse : map->inverse)
        kfree(inverse);
    if (default_unimap == map)
        default_unimap = nullptr;
    kfree(map);
}

void unimap_put(unimap* map)
{
    if (map && --map->refcount == 0)
        unimap_release(map);
}

// Keeps a map alive for a scope in which the task may sleep.
class [[nodiscard]] map_hold : pinned {
public:
    map_hold() = default;
    explicit map_hold(unimap* map) { take(map); }
    ~map_hold() { unimap_put(map); }

    // Holds `other` in place of the map held so far.
    void take(unimap* other)
    {
        if (other)
            ++other->refcount;
        unimap_put(std::exchange(map, other));
    }

private:
    unimap* map = nullptr;
};

const u16* row_of(const unimap& map, unsigned directory, unsigned row)
{
    u16** rows = map.directory[directory];
    return rows ? rows[row] : nullptr;
}

// The caller holds the map. A block that another task added while this one slept in the
// allocation is used in place of the new one.
int unimap_insert_pair(unimap& map, u16 character, u16 glyph)
{
    const unsigned d = character >> 11, r = (character >> 6) & 31;
    if (!map.directory[d]) {
        auto* block = static_cast<u16**>(kmalloc(unimap::rows * sizeof(u16*), ALLOC_KERNEL));
        if (!block)
            return -ENOMEM;
        std::fill_n(block, unimap::rows, nullptr);
        console_bh_guard held;
        if (map.directory[d])
            kfree(block);
        else
            map.directory[d] = block;
    }
    if (!map.directory[d][r]) {
        auto* block = static_cast<u16*>(kmalloc(unimap::entries * sizeof(u16), ALLOC_KERNEL));
        if (!block)
            return -ENOMEM;
        std::fill_n(block, unimap::entries, unimap::none);
        console_bh_guard held;
        if (map.directory[d][r])
            kfree(block);
        else
            map.directory[d][r] = block;
    }
    console_bh_guard held;
    map.directory[d][r][character & 63] = glyph;
    map.checksum += (u32{glyph} << 20) + character;
    return 0;
}

// Calls `visit`(character, glyph) for every entry that names a glyph, in character order.
template <typename Visit>
int unimap_walk(const unimap& map, Visit visit)
{
    for (unsigned d = 0; d < unimap::directories; ++d)
        for (unsigned r = 0; r < unimap::rows; ++r)
            if (const u16* row = row_of(map, d, r))
                for (unsigned e = 0; e < unimap::entries; ++e)
                    if (row[e] < GLYPHS)
                        if (int error = visit(static_cast<u16>(d << 11 | r << 6 | e), row[e]))
                            return error;
    return 0;
}

// Takes up to `room` entries that name a glyph, in character order from `first`, into `out`;
// `taken` says how many. Returns the character after the last one looked at.
u32 unimap_gather(const unimap& map, u32 first, unipair* out, unsigned room, unsigned& taken)
{
    constexpr u32 characters = unimap::directories * unimap::rows * unimap::entries;
    taken = 0;
    u32 c = first;
    while (c < characters && taken < room) {
        const u16* row = row_of(map, c >> 11, (c >> 6) & 31);
        if (!row) {
            c = (c | (unimap::entries - 1)) + 1;
            continue;
        }
        if (row[c & 63] < GLYPHS)
            out[taken++] = {static_cast<u16>(c), row[c & 63]};
        ++c;
    }
    return c;
}

bool rows_equal(const u16* a, const u16* b)
{
    if (a && b)
        return std::equal(a, a + unimap::entries, b);
    const u16* present = a ? a : b;
    return !present || std::all_of(present, present + unimap::entries,
                                   [](u16 glyph) { return glyph == unimap::none; });
}

bool unimap_equal(const unimap& a, const unimap& b)
{
    for (unsigned d = 0; d < unimap::directories; ++d)
        for (unsigned r = 0; r < unimap::rows; ++r)
            if (!rows_equal(row_of(a, d, r), row_of(b, d, r)))
                return false;
    return true;
}

void rebuild_inverses(vc_record& vc, unimap& map)
{
    map_hold hold{&map};
    for (unsigned table = 0; table < 4; ++table)
        unimap_inverse_build(vc, map, table);
}

// Merges the console's map into another console's equal one, else rebuilds its inverse tables.
// Gives the map the console was left with; the rebuild may sleep, so after it neither the console
// nor that map need still be there unless the caller holds it.
unimap* unimap_unify(vc_record& vc)
{
    unimap* mine = vc.unicode_map;
    for (vc_record* other : vc_table) {
        if (!other || other == &vc || !other->unicode_map || other->unicode_map == mine)
            continue;
        unimap* theirs = other->unicode_map;
        if (theirs->checksum != mine->checksum || !unimap_equal(*theirs, *mine))
            continue;
        ++theirs->refcount;
        vc.unicode_map = theirs;
        unimap_put(mine);
        return theirs;
    }
    rebuild_inverses(vc, *mine);
    return mine;
}

// Installs a new empty map in place of the console's, or empties a private one. `find` gives the
// console's record, or null once it is gone: it is asked again after the allocation, which may
// sleep. When this succeeds the record is there, as nothing sleeps after the last look.
template <typename Find>
int unimap_clear_found(Find find)
{
    unimap* fresh = nullptr;
    for (;;) {
        vc_record* vc = find();
        unimap* map = vc ? vc->unicode_map : nullptr;
        if (!vc || (map && map->read_only)) {
            unimap_put(fresh);
            return vc ? -EIO : -ENXIO;
        }
        if (map && map->refcount == 1) {
            unimap_put(fresh);
            if (default_unimap == map)
                default_unimap = nullptr;
            unimap_empty(*map);
            return 0;
        }
        if (fresh) {
            vc->unicode_map = fresh;
            unimap_put(map); // shared, so it lives on
            return 0;
        }
        fresh = unimap_new();
        if (!fresh)
            return -ENOMEM;
    }
}

// Reads pairs from the user a piece at a time, calling `visit` on each piece.
template <typename Visit>
int each_user_piece(user_ptr<const unipair> pairs, unsigned count, Visit visit)
{
    unipair piece[PAIR_PIECE];
    for (unsigned done = 0; done < count;) {
        unsigned length = std::min(PAIR_PIECE, count - done);
        if (user_copy_in(piece, pairs + done, length * sizeof(unipair)))
            return -EFAULT;
        if (int error = visit(piece, length))
            return error;
        done += length;
    }
    return 0;
}

int glyph_in(const unimap* map, s32 character)
{
    if (character > 0xffff)
        character = REPLACEMENT_CHARACTER;
    if (character < 0x20 || character == 0xfffe || character == 0xffff)
        return -1;
    if (character == 0xfeff || (character >= 0x200a && character <= 0x200f))
        return -2;
    if ((character & ~0x1ff) == 0xf000)
        return character & 0x1ff;
    if (!map)
        return -3;
    const u16* row = row_of(*map, static_cast<unsigned>(character) >> 11, (character >> 6) & 31);
    if (!row || row[character & 63] >= GLYPHS)
        return -4;
    return row[character & 63];
}

} // namespace

int unicode_to_glyph(vc_record& vc, s32 character)
{
    return glyph_in(vc.unicode_map, character);
}

u8 glyph_to_char(vc_record& vc, unsigned glyph)
{
    if (glyph >= GLYPHS)
        return 0;
    const unimap* map = vc.unicode_map;
    if (map)
        if (const u8* inverse = map->inverse[translation_selected(vc.number)])
            return inverse[glyph];
    return static_cast<u8>(glyph);
}

void unimap_inverse_build(vc_record& /*vc*/, unimap& map, unsigned table)
{
    // Only the map is used: the console may be freed while the allocation sleeps.
    map_hold hold{&map};
    if (!map.inverse[table]) {
        auto* block = static_cast<u8*>(kmalloc(unimap::inverse_size, ALLOC_KERNEL));
        if (!block)
            return;
        if (map.inverse[table])
            kfree(block);
        else
            map.inverse[table] = block;
    }
    u8* inverse = map.inverse[table];
    std::fill_n(inverse, unimap::inverse_size, 0);
    for (unsigned b = 0; b < 256; ++b) {
        int glyph = glyph_in(&map, translation_tables[table][b]);
        if (glyph >= 0 && static_cast<unsigned>(glyph) < GLYPHS && inverse[glyph] < 32)
            inverse[glyph] = static_cast<u8>(b);
    }
}

int unimap_clear(unsigned console)
{
    return unimap_clear_found([console] { return vc_of(console); });
}

namespace {

// Gives the console a copy of `shared`, which other consoles use too, and holds the copy in `held`.
// On failure the console keeps `shared`.
template <typename Find>
error_or<unimap*> private_copy(Find find, unimap* shared, map_hold& held)
{
    map_hold old{shared};
    if (int error = unimap_clear_found(find))
        return error;
    unimap* copy = find()->unicode_map;
    held.take(copy);
    int error = unimap_walk(*shared, [copy](u16 character, u16 glyph) {
        return unimap_insert_pair(*copy, character, glyph);
    });
    if (!error)
        return copy;
    vc_record* vc = find();
    if (vc && vc->unicode_map == copy) {
        vc->unicode_map = shared;
        ++shared->refcount;
        unimap_put(copy);
    }
    return error;
}

} // namespace

int unimap_set(unsigned console, unsigned count, user_ptr<const unipair> pairs)
{
    // A bad pointer changes nothing, so every pair is read once before any is stored; and the
    // console is looked up after that, and after every step that may sleep.
    if (int error = each_user_piece(pairs, count, [](const unipair*, unsigned) { return 0; }))
        return error;
    auto find = [console] { return vc_of(console); };
    vc_record* vc = find();
    if (!vc)
        return -ENXIO;
    if (!vc->unicode_map)
        if (int error = unimap_clear_found(find))
            return error;
    unimap* map = find()->unicode_map;
    if (map->read_only)
        return -EIO;
    if (!count)
        return 0;

    map_hold held;
    if (map->refcount > 1) {
        error_or<unimap*> copy = private_copy(find, map, held);
        if (!copy)
            return copy.error();
        map = copy.value();
    } else if (default_unimap == map) {
        default_unimap = nullptr;
    }

    held.take(map);
    int last_error = 0;
    int error = each_user_piece(pairs, count, [map, &last_error](const unipair* piece, unsigned n) {
        for (unsigned i = 0; i < n; ++i)
            if (int failed = unimap_insert_pair(*map, piece[i].character, piece[i].glyph))
                last_error = failed;
        return 0;
    });
    // Changed meanwhile by another request, which then has the last word; or gone.
    vc = find();
    if (!vc)
        return -ENXIO;
    if (vc->unicode_map == map)
        unimap_unify(*vc);
    return error ? error : last_error;
}

int unimap_get(unsigned console, unsigned count, user_ptr<u16> count_field, user_ptr<unipair> pairs)
{
    // The copy out may sleep while another task changes or frees the map, so nothing of it is held
    // across a copy: each piece is gathered afresh, from the character after the last one taken.
    unsigned written = 0;
    u32 next = 0;
    unipair piece[PAIR_PIECE];
    while (written < count) {
        vc_record* vc = vc_of(console);
        if (!vc)
            return -ENXIO;
        unsigned pending = 0;
        if (vc->unicode_map)
            next = unimap_gather(*vc->unicode_map, next, piece,
                                 std::min(PAIR_PIECE, count - written), pending);
        if (!pending)
            break;
        if (user_copy_out(pairs + written, piece, pending * sizeof(unipair)))
            return -EFAULT;
        written += pending;
    }
    vc_record* vc = vc_of(console);
    if (!vc)
        return -ENXIO;
    unsigned total = 0;
    if (vc->unicode_map)
        unimap_walk(*vc->unicode_map, [&total](u16, u16) {
            ++total;
            return 0;
        });
    if (int error = user_write_value(static_cast<u16>(total), count_field))
        return error;
    return total > count ? -ENOMEM : 0;
}

int unimap_set_default(vc_record& vc)
{
    if (default_unimap) {
        if (vc.unicode_map == default_unimap)
            return 0;
        ++default_unimap->refcount;
        unimap* old = vc.unicode_map;
        vc.unicode_map = default_unimap;
        unimap_put(old);
        return 0;
    }
    // A console being created is not listed yet and no other task can reach it; a listed one is
    // looked up again after each step that may sleep.
    const unsigned number = vc.number;
    const bool listed = vc_of(number) == &vc;
    auto find = [&vc, number, listed] { return listed ? vc_of(number) : &vc; };
    if (int error = unimap_clear_found(find))
        return error;
    unimap* map = find()->unicode_map;
    map_hold held{map};
    int error = 0;
    // Glyph by glyph, so that of two glyphs that show a character the later one keeps it.
    const extra_characters* extra = default_font_extras;
    for (unsigned glyph = 0; glyph < 256 && !error; ++glyph) {
        error = unimap_insert_pair(*map, code_page_437[glyph], static_cast<u16>(glyph));
        for (; extra != std::end(default_font_extras) && extra->glyph == glyph; ++extra)
            for (unsigned c = extra->first; c <= extra->last && !error; ++c)
                error = unimap_insert_pair(*map, static_cast<u16>(c), extra->glyph);
    }
    vc_record* found = find();
    if (!found)
        return -ENXIO;
    if (found->unicode_map != map) // another request changed it meanwhile
        return error;
    unimap* result = unimap_unify(*found);
    if (!error && (found = find()) && found->unicode_map == result)
        default_unimap = result;
    return error;
}

void unimap_drop(vc_record& vc)
{
    unimap_put(std::exchange(vc.unicode_map, nullptr));
}

int unimap_copy(unsigned destination, unsigned source)
{
    vc_record* to = vc_of(destination);
    vc_record* from = vc_of(source);
    if (!to || !from || !from->unicode_map)
        return -EINVAL;
    if (to->unicode_map == from->unicode_map)
        return 0;
    console_bh_guard held;
    unimap_drop(*to);
    to->unicode_map = from->unicode_map;
    ++to->unicode_map->refcount;
    return 0;
}

void unimap_protect(unsigned console, bool read_only)
{
    if (vc_record* vc = vc_of(console); vc && vc->unicode_map)
        vc->unicode_map->read_only = read_only;
}

void console_unimap_setup()
{
    for (vc_record* vc : vc_table)
        if (vc && !vc->unicode_map)
            unimap_set_default(*vc);
}
