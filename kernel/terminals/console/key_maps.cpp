// The built-in keyboard tables: a US layout in seven maps, the function-key strings and the
// accents.
//
// Every map has the modifier, lock and special keys of the plain map, so that a release is seen in
// whatever state the press left.

#include "console_core.h"

#include <algorithm>

namespace {

using key_map = std::array<u16, KEYS_PER_MAP>;

// Type 2, value 0: a press on a hole runs the first special function, which recounts the held
// modifiers and puts no character.
constexpr u16 HOLE = 0xf200;
// A symbol has 0xf0 plus its type in the high byte and its value in the low byte. LETTER differs
// from LATIN only in that caps lock applies to it: 0xfb61 is 'a' as a letter, 0xf061 is 'a'
// whatever caps lock says.
constexpr u16 LATIN = 0xf000, LETTER = 0xfb00, META = 0xf800, CONSOLE = 0xf500;
constexpr unsigned FUNCTION_KEYS = 12;
constexpr u8 function_key_codes[FUNCTION_KEYS] = {59, 60, 61, 62, 63, 64, 65, 66, 67, 68, 87, 88};

// Key codes 2 to 53 of the typing keys, plain and shifted; 0 where a key is not one of them.
constexpr char plain_row[] = "\0\0"
                             "1234567890-=\0\0"
                             "qwertyuiop[]\0\0"
                             "asdfghjkl;'`\0\\"
                             "zxcvbnm,./";
// Has to stay as long as the plain row, whose length bounds the loops over both.
constexpr char shift_row[] = "\0\0"
                             "!@#$%^&*()_+\0\0"
                             "QWERTYUIOP{}\0\0"
                             "ASDFGHJKL:\"~\0|"
                             "ZXCVBNM<>?";
constexpr unsigned TYPING_KEYS = sizeof(plain_row) - 1;

constexpr bool is_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The keys whose meaning no modifier changes.
consteval key_map common_keys()
{
    key_map map{};
    // Entry 0 stays a hole in every built-in map. It is the entry that tells a built-in map from
    // an allocated one when a map is freed.
    map.fill(HOLE);
    map[1] = 0xf01b;
    map[14] = 0xf07f;
    map[15] = 0xf009;
    map[28] = 0xf201;
    // Both control keys carry modifier 2, so either sets bit 2 of the shift state, which is 4 in
    // the map table.
    map[29] = map[97] = 0xf702;
    map[42] = 0xf700;
    map[54] = 0xf700;
    map[55] = 0xf30c;
    map[56] = 0xf703;
    map[57] = 0xf020;
    map[58] = 0xf207;
    for (unsigned i = 0; i < FUNCTION_KEYS; ++i)
        map[function_key_codes[i]] = static_cast<u16>(0xf100 + i);
    map[69] = 0xf208;
    map[70] = 0xf209;
    // Indices into the keypad characters for key codes 71 to 83: code 74 has 11, which is '-', and
    // code 83 has 16, which is '.'.
    constexpr u8 keypad[] = {7, 8, 9, 11, 4, 5, 6, 10, 1, 2, 3, 0, 16};
    for (unsigned i = 0; i < sizeof keypad; ++i)
        map[71 + i] = static_cast<u16>(0xf300 + keypad[i]);
    map[86] = 0xf03c;
    map[96] = 0xf30e;
    map[98] = 0xf30d;
    map[99] = 0xf01c;
    map[100] = 0xf701;
    map[101] = 0xf205;
    map[102] = 0xf114;
    map[103] = 0xf603;
    map[104] = 0xf118;
    map[105] = 0xf601;
    map[106] = 0xf602;
    map[107] = 0xf117;
    map[108] = 0xf600;
    map[109] = 0xf119;
    map[110] = 0xf115;
    map[111] = 0xf116;
    map[112] = 0xf11a;
    map[119] = 0xf11d;
    return map;
}

consteval key_map plain_map()
{
    key_map map = common_keys();
    for (unsigned key = 0; key < TYPING_KEYS; ++key)
        if (char c = plain_row[key])
            map[key] = static_cast<u16>((is_letter(c) ? LETTER : LATIN) | static_cast<u8>(c));
    return map;
}

consteval key_map shift_map()
{
    key_map map = common_keys();
    for (unsigned key = 0; key < TYPING_KEYS; ++key)
        if (char c = shift_row[key])
            map[key] = static_cast<u16>((is_letter(c) ? LETTER : LATIN) | static_cast<u8>(c));
    map[86] = 0xf03e;
    // Ten keys only: 87 and 88 keep strings 10 and 11, so shift with key 59 sends the same string
    // as key 87 alone.
    for (unsigned i = 0; i < 10; ++i)
        map[function_key_codes[i]] = static_cast<u16>(0xf10a + i);
    // The bare num-lock toggle. The plain key sends a sequence instead while the application
    // keypad is on, so this is the way to the LED then.
    map[69] = 0xf213;
    map[70] = 0xf203;
    map[104] = 0xf20b;
    map[109] = 0xf20a;
    return map;
}

consteval key_map altgr_map()
{
    key_map map = common_keys();
    map[3] = LATIN | '@';
    map[5] = LATIN | '$';
    map[8] = LATIN | '{';
    map[9] = LATIN | '[';
    map[10] = LATIN | ']';
    map[11] = LATIN | '}';
    map[12] = LATIN | '\\';
    map[86] = LATIN | '|';
    return map;
}

// Control with a letter gives its control code; `base` is the type of the result.
consteval key_map control_map(u16 base)
{
    key_map map = common_keys();
    // A letter gives its place in the alphabet: 'c' gives 3. The digits and signs are no letters
    // and are set one by one below.
    for (unsigned key = 0; key < TYPING_KEYS; ++key)
        if (char c = plain_row[key]; is_letter(c))
            map[key] = static_cast<u16>(base | (c - 'a' + 1));
    map[3] = base; // control-2 is NUL
    map[4] = static_cast<u16>(base | 0x1b);
    map[5] = static_cast<u16>(base | 0x1c);
    map[6] = static_cast<u16>(base | 0x1d);
    map[7] = static_cast<u16>(base | 0x1e);
    map[8] = static_cast<u16>(base | 0x1f);
    map[9] = static_cast<u16>(base | 0x7f);
    map[12] = static_cast<u16>(base | 0x1f);
    map[26] = static_cast<u16>(base | 0x1b);
    map[27] = static_cast<u16>(base | 0x1d);
    map[43] = static_cast<u16>(base | 0x1c);
    map[57] = base;
    map[14] = 0xf008;
    map[70] = 0xf204;
    return map;
}

consteval key_map alt_map()
{
    key_map map = common_keys();
    for (unsigned key = 0; key < TYPING_KEYS; ++key)
        if (char c = plain_row[key])
            map[key] = static_cast<u16>(META | static_cast<u8>(c));
    map[1] = META | 0x1b;
    map[14] = META | 0x7f;
    map[15] = META | 0x09;
    map[57] = META | ' ';
    // The low byte is the console's index, counted from 0: key 59 asks for console 0.
    for (unsigned i = 0; i < FUNCTION_KEYS; ++i)
        map[function_key_codes[i]] = static_cast<u16>(CONSOLE + i);
    map[105] = 0xf210;
    map[106] = 0xf211;
    // With alt held the keypad's digits spell a character's code.
    constexpr u8 digits[] = {7, 8, 9, 0xff, 4, 5, 6, 0xff, 1, 2, 3, 0};
    for (unsigned i = 0; i < sizeof digits; ++i)
        if (digits[i] != 0xff)
            map[71 + i] = static_cast<u16>(0xf900 + digits[i]);
    return map;
}

consteval key_map control_alt_map()
{
    key_map map = control_map(META);
    for (unsigned i = 0; i < FUNCTION_KEYS; ++i)
        map[function_key_codes[i]] = static_cast<u16>(CONSOLE + i);
    map[83] = map[111] = 0xf20c;
    return map;
}

// Writable, since a set request on an existing map changes it in place. The control map is built
// twice so that control and shift-control can then be changed apart.
constinit key_map builtin_maps[] = {plain_map(),        shift_map(),        altgr_map(),
                                    control_map(LATIN), control_map(LATIN), alt_map(),
                                    control_alt_map()};

// The shift states of the built-in maps, in the order above.
constexpr u8 builtin_states[] = {0, 1, 2, 4, 5, 8, 12};

} // namespace

// Indexed by the shift state, a bit for each modifier: control (4) with alt (8) takes slot 12. A
// null slot has no map.
u16* key_map_table[KEY_MAP_SLOTS];
unsigned key_map_count;

void key_maps_init()
{
    // Pairs the two arrays by position, so a map added to one needs its state at the same place in
    // the other.
    for (unsigned i = 0; i < std::size(builtin_states); ++i)
        key_map_table[builtin_states[i]] = builtin_maps[i].data();
    key_map_count = std::size(builtin_states);
}

// The strings, end to end in function order, each with its terminator.
namespace {

constinit u8 builtin_function_strings[] = "\033[[A\0\033[[B\0\033[[C\0\033[[D\0\033[[E\0"
                                          "\033[17~\0\033[18~\0\033[19~\0\033[20~\0\033[21~\0"
                                          "\033[23~\0\033[24~\0\033[25~\0\033[26~\0\033[28~\0"
                                          "\033[29~\0\033[31~\0\033[32~\0\033[33~\0\033[34~\0"
                                          "\033[1~\0\033[2~\0\033[3~\0\033[4~\0\033[5~\0\033[6~\0"
                                          "\033[M\0\033[P";
// Terminators included: 5 strings of 5 bytes, 15 of 6, 6 of 5 and 2 of 4.
static_assert(sizeof(builtin_function_strings) == 153);

} // namespace

constinit function_string_area function_strings = {
    .strings = {},
    .area = builtin_function_strings,
    .size = sizeof(builtin_function_strings),
    .left = 0,
    .builtin = builtin_function_strings,
};

void function_strings_init()
{
    constexpr u8 with_strings[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13,
                                   14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 29};
    u8* next = builtin_function_strings;
    // Functions 27 and 28 have no string and stay null, which the readers test for. The list must
    // not name more functions than the area has strings, or the walk would run past its end.
    for (u8 function : with_strings) {
        function_strings.strings[function] = next;
        // Stops just past the terminator, where the next string starts: function 1 at offset 5,
        // function 5 at offset 25.
        while (*next++) {
        }
    }
}

// A lookup takes the first entry that matches both characters. Those with a letter as the
// diacritic are reached through compose: compose, 's', 's' gives 0xdf.
constinit kbdiacr accent_table[ACCENT_ENTRIES] = {
    {'`', 'A', 0xc0},  {'`', 'a', 0xe0},  {'`', 'E', 0xc8},  {'`', 'e', 0xe8},  {'`', 'I', 0xcc},
    {'`', 'i', 0xec},  {'`', 'O', 0xd2},  {'`', 'o', 0xf2},  {'`', 'U', 0xd9},  {'`', 'u', 0xf9},
    {'\'', 'A', 0xc1}, {'\'', 'a', 0xe1}, {'\'', 'E', 0xc9}, {'\'', 'e', 0xe9}, {'\'', 'I', 0xcd},
    {'\'', 'i', 0xed}, {'\'', 'O', 0xd3}, {'\'', 'o', 0xf3}, {'\'', 'U', 0xda}, {'\'', 'u', 0xfa},
    {'\'', 'Y', 0xdd}, {'\'', 'y', 0xfd}, {'^', 'A', 0xc2},  {'^', 'a', 0xe2},  {'^', 'E', 0xca},
    {'^', 'e', 0xea},  {'^', 'I', 0xce},  {'^', 'i', 0xee},  {'^', 'O', 0xd4},  {'^', 'o', 0xf4},
    {'^', 'U', 0xdb},  {'^', 'u', 0xfb},  {'~', 'A', 0xc3},  {'~', 'a', 0xe3},  {'~', 'N', 0xd1},
    {'~', 'n', 0xf1},  {'~', 'O', 0xd5},  {'~', 'o', 0xf5},  {'"', 'A', 0xc4},  {'"', 'a', 0xe4},
    {'"', 'E', 0xcb},  {'"', 'e', 0xeb},  {'"', 'I', 0xcf},  {'"', 'i', 0xef},  {'"', 'O', 0xd6},
    {'"', 'o', 0xf6},  {'"', 'U', 0xdc},  {'"', 'u', 0xfc},  {'"', 'y', 0xff},  {'O', 'A', 0xc5},
    {'o', 'a', 0xe5},  {'0', 'A', 0xc5},  {'0', 'a', 0xe5},  {'A', 'A', 0xc5},  {'a', 'a', 0xe5},
    {'A', 'E', 0xc6},  {'a', 'e', 0xe6},  {',', 'C', 0xc7},  {',', 'c', 0xe7},  {'-', 'D', 0xd0},
    {'-', 'd', 0xf0},  {'/', 'O', 0xd8},  {'/', 'o', 0xf8},  {'T', 'H', 0xde},  {'t', 'h', 0xfe},
    {'s', 's', 0xdf},  {'s', 'z', 0xdf},  {'i', 'j', 0xff},
};
unsigned accent_count = 68;
