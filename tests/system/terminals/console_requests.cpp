// The console terminal's requests: key maps, function strings, accents, Unicode maps, the speaker,
// and who may make them.
// @builtin console_rig --wrap=_Z15early_tty_setupmm --wrap=_Z20console_unimap_setupv --wrap=_Z7kmallocjj

#include "runtime/signals.h"
#include "support/console_screen.h"

#include <algorithm>

namespace {

// The permission tests take on this uid inside a child process, because a process that has given
// up root with setuid cannot take it back for the tests that follow.
constexpr uid_t some_user = 100;
constexpr size_t page_size = 4096;
// Two of these serve as answers as well as inputs. Entry 0 of a missing map reads as free_map and
// its other entries as no_symbol, while writing free_map to entry 0 frees the map.
constexpr u16 free_map = 0x27f, no_symbol = 0x200, secure_attention = 0x20f;
// The size of the default Unicode map. It is both the count reported when the caller's buffer is
// too small and the room needed for a full listing.
constexpr unsigned default_pairs = 296;
constexpr long speaker_counter = 0x42, speaker_control = 0x43, speaker_gate = 0x61;

// The request's success is checked here, so a test that expects a read to fail has to make the
// ioctl itself.
u16 key_entry(int tty, u8 table, u8 index)
{
    kbentry entry{table, index, 0};
    CHECK_EQ(sys::ioctl(tty, console_request::get_key_entry, &entry), 0);
    return entry.value;
}

// Hands back the raw result, since callers expect refusals as well as successes.
long set_key_entry(int tty, u8 table, u8 index, u16 value)
{
    kbentry entry{table, index, value};
    return sys::ioctl(tty, console_request::set_key_entry, &entry);
}

std::string function_string(int tty, u8 function)
{
    kbsentry entry{};
    entry.function = function;
    CHECK_EQ(sys::ioctl(tty, console_request::get_key_string, &entry), 0);
    return reinterpret_cast<const char*>(entry.string);
}

// Copies at most the whole field. A shorter text is ended by the zeros that entry starts with, but
// one that fills the field goes to the kernel without a terminator, which the test of cut strings
// depends on.
long set_function_string(int tty, u8 function, const std::string& text)
{
    kbsentry entry{};
    entry.function = function;
    std::copy_n(text.data(), std::min(text.size(), sizeof entry.string), entry.string);
    return sys::ioctl(tty, console_request::set_key_string, &entry);
}

// Takes the next port write from the simulator's log as port << 8 | value, or -1 once the log is
// empty. Each call consumes an entry, so the order of the calls is part of what a test checks.
long ports_next()
{
    return simulator("get ports.next");
}

} // namespace

TEST_CASE(key_map_entries_read_and_change)
{
    console_screen screen;
    CHECK_EQ(key_entry(screen.tty, 0, 16), 0x0b71);
    CHECK_EQ(key_entry(screen.tty, 3, 16), no_symbol);
    // Entry 0 tells a missing map from a map full of holes: a hole reads as no_symbol, but here
    // the answer is free_map.
    CHECK_EQ(key_entry(screen.tty, 3, 0), free_map);
    kbentry bad{0, 200, 0};
    CHECK_EQ(sys::ioctl(screen.tty, console_request::get_key_entry, &bad), -EINVAL);

    CHECK_EQ(set_key_entry(screen.tty, 0, 30, 0x214), -EINVAL);
    // Freeing map 0 reports success yet leaves the map in place, as the unchanged entry 16 shows.
    CHECK_EQ(set_key_entry(screen.tty, 0, 0, free_map), 0);
    CHECK_EQ(key_entry(screen.tty, 0, 16), 0x0b71);

    // A new map starts as holes, and freeing it makes it missing again.
    CHECK_EQ(set_key_entry(screen.tty, 3, 16, 0x0071), 0);
    CHECK_EQ(key_entry(screen.tty, 3, 16), 0x0071);
    // Entry 17 was not written. It reads as a hole because setting entry 16 created the whole map.
    CHECK_EQ(key_entry(screen.tty, 3, 17), 0x0200);
    CHECK_EQ(set_key_entry(screen.tty, 3, 0, free_map), 0);
    CHECK_EQ(key_entry(screen.tty, 3, 16), no_symbol);
}

TEST_CASE(the_secure_attention_key_needs_the_capability)
{
    CHECK_EQ(in_child([] {
                 // A session leader without a terminal gains the console it opens next as its
                 // controlling terminal. That ownership is what lets the child change ordinary
                 // keys once it is no longer root.
                 sys::setsid();
                 descriptor tty{open_console(1, O_RDWR)};
                 sys::setuid(some_user);
                 // The same key is set twice and just the value differs, so the first refusal
                 // comes from the missing capability and not from a lack of rights over the
                 // console.
                 CHECK_EQ(set_key_entry(tty, 0, 30, secure_attention), -EPERM);
                 CHECK_EQ(set_key_entry(tty, 0, 30, 0x0061), 0);
             }),
             0);
}

TEST_CASE(function_strings_move_over_for_longer_ones)
{
    console_screen screen;
    std::vector<std::string> before;
    // All the strings are saved first, so that a change to one can be shown to leave its
    // neighbours intact.
    for (unsigned f = 0; f < 40; ++f)
        before.push_back(function_string(screen.tty, u8(f)));
    CHECK_EQ(before[0], "\033[[A");
    CHECK_EQ(before[29], "\033[P");

    // At 300 bytes this is far longer than the string it replaces, so the strings stored with it
    // have to make room.
    std::string long_one(300, 'z');
    CHECK_EQ(set_function_string(screen.tty, 3, long_one), 0);
    CHECK_EQ(set_function_string(screen.tty, 27, "new"), 0);
    CHECK_EQ(function_string(screen.tty, 3), long_one);
    CHECK_EQ(function_string(screen.tty, 27), "new");
    for (unsigned f = 0; f < 40; ++f)
        if (f != 3 && f != 27)
            CHECK_EQ(function_string(screen.tty, u8(f)), before[f], "function %u", f);

    // An unterminated string is cut at the last byte.
    CHECK_EQ(set_function_string(screen.tty, 5, std::string(600, 'y')), 0);
    // The 600 characters are cut to the 512-byte field by the helper, and the kernel then gives up
    // the last of those bytes to the terminator, which leaves 511.
    CHECK_EQ(function_string(screen.tty, 5), std::string(511, 'y'));
    CHECK_EQ(function_string(screen.tty, 6), before[6]);
}

TEST_CASE(accents_are_listed_and_replaced_whole)
{
    console_screen screen;
    // Laid out as the request expects it: a count followed directly by room for the full table.
    struct {
        u32 count;
        kbdiacr entries[256];
    } accents{};
    CHECK_EQ(sys::ioctl(screen.tty, console_request::get_accents, &accents), 0);
    CHECK_EQ(accents.count, 68);
    // 0xe9 is e with an acute accent in Latin-1, so this entry shows that the base letter and the
    // accent were combined into the right result.
    CHECK(accents.entries[13].diacritic == '\'' && accents.entries[13].result == 0xe9);

    // Just a count is passed, with no entries behind it. The expected error is EINVAL and not
    // EFAULT, so the count has to be judged before any entry is read.
    for (u32 too_many : {256U, 300U})
        CHECK_EQ(sys::ioctl(screen.tty, console_request::set_accents, &too_many), -EINVAL,
                 "%u accents", too_many);
    // A count whose entries cannot be read changes nothing.
    u32* edge = reinterpret_cast<u32*>(map_anonymous(page_size)) + page_size / 4 - 1;
    *edge = 2;
    // The count lies in the last four bytes of the mapped page, at index 4096 / 4 - 1 = 1023, so
    // the first entry would start on the page after it.
    CHECK_EQ(sys::ioctl(screen.tty, console_request::set_accents, edge), -EFAULT);
    CHECK_EQ(sys::ioctl(screen.tty, console_request::get_accents, &accents), 0);
    CHECK_EQ(accents.count, 68);
}

TEST_CASE(unicode_maps_are_listed_changed_and_shared)
{
    console_screen screen;
    // Ten pairs are too few for the map. The request then fails but still writes the needed count
    // to desc, so a caller can size its buffer and ask again.
    unipair pairs[10];
    unimap_desc desc{10, u32(address_of(pairs))};
    CHECK_EQ(sys::ioctl(screen.tty, console_request::get_unicode_map, &desc), -ENOMEM);
    CHECK_EQ(desc.count, default_pairs);
    std::vector<unipair> all(default_pairs);
    desc = {u16(default_pairs), u32(address_of(all.data()))};
    CHECK_EQ(sys::ioctl(screen.tty, console_request::get_unicode_map, &desc), 0);
    // The order of the listing is not relied on; the pair is searched for by its character.
    auto yen = std::ranges::find(all, 0xa5, &unipair::character);
    CHECK(yen != all.end() && yen->glyph == 157);

    // A pair added on one console leaves the other with the default.
    descriptor second{open_console(2)};
    unipair euro{0x20ac, 69};
    desc = {1, u32(address_of(&euro))};
    // Both consoles use the default map at this point, so the change has to give this console a
    // map of its own before the pair goes in.
    CHECK_EQ(sys::ioctl(screen.tty, console_request::add_unicode_map, &desc), 0);
    screen.reset();
    // ESC % G switches to UTF-8, and the three bytes after it are U+20AC. The low byte of the cell
    // then holds the glyph that the map chose.
    screen.write("\033%G\xe2\x82\xac");
    CHECK_EQ(screen.cell(0, 0) & 0xff, 69);

    // Activating just asks for the switch, so each one is followed by a wait. Map requests act on
    // the console in front, which is why console 2 has to be there before its map is changed
    // below.
    CHECK_EQ(sys::ioctl(screen.tty, console_request::activate, 2), 0);
    CHECK_EQ(sys::ioctl(screen.tty, console_request::wait_active, 2), 0);
    // Two bytes of reset, three to choose UTF-8 and three for the euro sign make the 8 that must
    // be accepted.
    CHECK_EQ(send(second, "\033c\033%G\xe2\x82\xac"), 8);
    descriptor second_cells{open_vcs(with_attributes + 2)};
    u16 cell = 0;
    CHECK_EQ(sys::pread(second_cells, &cell, 2, vcs_header), 2);
    // Glyph 254 is what a character without a glyph is shown as, so the second console still lacks
    // the euro pair.
    CHECK_EQ(cell & 0xff, 254);

    // Given the same pair, the second console shares the first's map; clearing one leaves the
    // other.
    CHECK_EQ(sys::ioctl(second, console_request::add_unicode_map, &desc), 0);
    CHECK_EQ(sys::ioctl(second, console_request::clear_unicode_map, &desc), 0);
    CHECK_EQ(sys::ioctl(screen.tty, console_request::activate, 1), 0);
    CHECK_EQ(sys::ioctl(screen.tty, console_request::wait_active, 1), 0);
    screen.reset();
    // The second character, U+00C4, comes from the default pairs. Finding it as well as the euro
    // shows that console 1 kept its whole map and not just the added pair.
    screen.write("\033%G\xe2\x82\xac\xc3\x84");
    CHECK_EQ(screen.cell(0, 0) & 0xff, 69);
    CHECK_EQ(screen.cell(1, 0) & 0xff, 142);

    // A bad pointer changes nothing.
    desc = {2, u32(address_of(bad_pointer()))};
    CHECK_EQ(sys::ioctl(screen.tty, console_request::add_unicode_map, &desc), -EFAULT);
}

TEST_CASE(unicode_maps_copied_and_protected_through_the_rig)
{
    console_screen screen;
    descriptor second{open_console(3)};
    // The rig counts consoles from 0, so 2 is the console 3 opened above and 0 is console 1. The
    // 40 tried next is no console at all.
    rig_unimap_copy copy{2, 0};
    CHECK_EQ(sys::ioctl(screen.rig, rig_request::unimap_copy, &copy), 0);
    copy = {2, 40};
    CHECK_EQ(sys::ioctl(screen.rig, rig_request::unimap_copy, &copy), -EINVAL);
    // The low byte names the console, 0 being console 1, and bit 8 turns the protection on. While
    // it is on, clearing the map fails with EIO.
    CHECK_EQ(sys::ioctl(screen.rig, rig_request::unimap_protect, 0 | 1 << 8), 0);
    unimap_init init{};
    CHECK_EQ(sys::ioctl(screen.tty, console_request::clear_unicode_map, &init), -EIO);
    // The same console number without bit 8 lifts the protection, which would otherwise stay on
    // and make later map changes fail.
    CHECK_EQ(sys::ioctl(screen.rig, rig_request::unimap_protect, 0), 0);
}

TEST_CASE(a_unicode_map_request_survives_its_console_freed_while_it_sleeps)
{
    // Console 3 is brought to the front, and its map request is made to sleep in each of its
    // allocations in turn; meanwhile console 1 comes back and console 3 is freed.
    console_screen screen;
    static unipair euro{0x20ac, 69}, zhe{0x416, 70}; // zhe's row is not in the default map
    static unimap_init init{};
    static unimap_desc give_euro{1, u32(address_of(&euro))}, give_zhe{1, u32(address_of(&zhe))};
    // Console 1 gets a private map with the euro sign while it is in front. The check at the end
    // looks for this pair, to show that the requests meant for console 3 did not land here.
    CHECK_EQ(sys::ioctl(screen.tty, console_request::add_unicode_map, &give_euro), 0);
    // Argument 0 frees all the consoles not in use, so console 3 starts out unallocated.
    CHECK_EQ(sys::ioctl(screen.tty, console_request::deallocate, 0), 0);
    // Each row is one way for a map request to allocate. The two flags set up the sharing that
    // decides which allocations it makes.
    struct {
        const char* name;
        unsigned request;
        void* argument;
        bool shared;  // console 2 shares console 3's default map
        bool prepare; // console 3's map is changed first, so that the default is built again
    } const requests[] = {
        {"adding to a shared map", console_request::add_unicode_map, &give_zhe, true, false},
        {"clearing a shared map", console_request::clear_unicode_map, &init, true, false},
        {"adding to a private map", console_request::add_unicode_map, &give_zhe, false, false},
        {"resetting", console_request::reset_font, &init, false, true},
    };
    for (const auto& request : requests) {
        unsigned held = 0;
        // The n-th allocation is held in round n, counting up until the request finishes without
        // reaching an n-th one. That covers every allocation without the test having to know how
        // many there are.
        for (unsigned n = 1;; ++n) {
            // Keeping console 2 open gives console 3's default map a second user. The descriptor
            // is closed at the end of each round, so the sharing is set up anew.
            descriptor second{request.shared ? open_console(2) : -1};
            // Opening allocates console 3, and the temporary descriptor closes again at once. A
            // console still open somewhere could not be freed later in the round.
            REQUIRE(descriptor{open_console(3)} >= 0);
            CHECK_EQ(sys::ioctl(screen.tty, console_request::activate, 3), 0);
            CHECK_EQ(sys::ioctl(screen.tty, console_request::wait_active, 3), 0);
            if (request.prepare)
                CHECK_EQ(sys::ioctl(screen.tty, console_request::add_unicode_map, &give_zhe), 0);
            pid_t child = spawn([&] {
                // Holding is armed in the child just before the request, and it is turned off
                // afterwards because a request with fewer than n allocations leaves it armed.
                CHECK_EQ(sys::ioctl(screen.rig, rig_request::hold_allocation, n), 0);
                long result = sys::ioctl(screen.tty, request.request, request.argument);
                sys::ioctl(screen.rig, rig_request::hold_allocation, 0);
                // Both results are right: the request may have finished its work, or it may find
                // after waking that its console has gone.
                CHECK(result == 0 || result == -ENXIO, "%s, allocation %u: %ld", request.name, n,
                      result);
            });
            // An answer of 1 means that the child is asleep in the held allocation. Any other
            // means that the request ended without reaching it, which ends the rounds.
            bool met = sys::ioctl(screen.rig, rig_request::wait_allocation) == 1;
            if (met) {
                // The order matters: a console in front cannot be freed, so console 1 has to
                // return first, and the child may go on just when console 3 no longer exists.
                CHECK_EQ(sys::ioctl(screen.tty, console_request::activate, 1), 0);
                CHECK_EQ(sys::ioctl(screen.tty, console_request::wait_active, 1), 0);
                CHECK_EQ(sys::ioctl(screen.tty, console_request::deallocate, 3), 0);
                CHECK_EQ(sys::ioctl(screen.rig, rig_request::release_allocation), 0);
                ++held;
            }
            CHECK_EQ(wait_for(child), 0, "%s, allocation %u", request.name, n);
            if (!met)
                break;
        }
        // Without this, a request that never slept would pass without testing anything.
        CHECK(held > 0, "%s never allocated", request.name);
        // The last round did not meet an allocation, so console 3 is still there and in front. It
        // is left and freed before the next request starts.
        CHECK_EQ(sys::ioctl(screen.tty, console_request::activate, 1), 0);
        CHECK_EQ(sys::ioctl(screen.tty, console_request::wait_active, 1), 0);
        CHECK_EQ(sys::ioctl(screen.tty, console_request::deallocate, 0), 0);
    }

    // Console 1 kept its own map throughout.
    screen.reset();
    screen.write("\033%G\xe2\x82\xac\xc3\x84");
    CHECK_EQ(screen.cell(0, 0) & 0xff, 69);
    CHECK_EQ(screen.cell(1, 0) & 0xff, 142);
}

TEST_CASE(tones_and_the_bell_drive_the_speaker_ports)
{
    needs_simulator();
    console_screen screen;
    // Empties the log of earlier port writes, so that the reads below start with the tone's own.
    while (ports_next() != -1) {
    }
    // The high half is the length in milliseconds and the low half the counter value. 1000 is
    // 0x3e8, so the counter gets 0xe8 and then 0x03.
    CHECK_EQ(sys::ioctl(screen.tty, console_request::timed_tone, (200 << 16) | 1000), 0);
    // The speaker sounds while the two low bits of the gate port are both set, which also lets the
    // loops below wait for the end of a tone.
    CHECK_EQ(simulator("get ports.gate") & 3, 3);
    CHECK_EQ(ports_next() >> 8, speaker_gate);
    // The control byte 0xb6 selects counter 2 and announces a low byte followed by a high byte, so
    // the order of the next two writes is fixed.
    CHECK_EQ(ports_next(), speaker_control << 8 | 0xb6);
    CHECK_EQ(ports_next(), speaker_counter << 8 | 0xe8);
    CHECK_EQ(ports_next(), speaker_counter << 8 | 0x03);
    long start = ticks();
    while (simulator("get ports.gate") & 3)
        sleep_ms(10);
    // At 10 ms a tick the 200 ms make 20 ticks, with two to spare on either side for the polling.
    CHECK_RANGE(ticks() - start, 18, 22);

    while (ports_next() != -1) {
    }
    screen.write("\a");
    // The writes to the gate and control ports come first, as they did for the tone, and are
    // skipped here.
    ports_next();
    ports_next();
    // The bell's counter value 1590 is 0x636, written as 0x36 and then 0x06.
    CHECK_EQ(ports_next(), speaker_counter << 8 | (1590 & 0xff));
    CHECK_EQ(ports_next(), speaker_counter << 8 | (1590 >> 8));
    start = ticks();
    while (simulator("get ports.gate") & 3)
        sleep_ms(10);
    // The bell is shorter than the tone above: 10 to 14 ticks are 100 to 140 ms.
    CHECK_RANGE(ticks() - start, 10, 14);

    CHECK_EQ(sys::ioctl(screen.tty, console_request::enable_ports), -ENXIO);
    CHECK_EQ(sys::ioctl(screen.tty, console_request::add_port, 0x300), -EINVAL);
    kbkeycode code{1, 0};
    CHECK_EQ(sys::ioctl(screen.tty, console_request::get_key_code, &code), -EINVAL);
}

TEST_CASE(only_the_owner_or_root_may_change_a_console)
{
    // Requests that alter a console, or which console is shown. A new one that changes state
    // belongs in this list, so that its permission check is tested too.
    const unsigned changing[] = {
        console_request::tone,
        console_request::timed_tone,
        console_request::set_leds,
        console_request::set_display_mode,
        console_request::set_screen_map,
        console_request::set_keyboard_mode,
        console_request::set_key_entry,
        console_request::set_key_string,
        console_request::set_accents,
        console_request::set_key_code,
        console_request::spawn_signal,
        console_request::set_font,
        console_request::set_led_flags,
        console_request::add_unicode_map,
        console_request::clear_unicode_map,
        console_request::set_unicode_screen_map,
        console_request::set_font_with_size,
        console_request::reset_font,
        console_request::set_colour_map,
        console_request::set_switch_mode,
        console_request::release_display,
        console_request::activate,
        console_request::wait_active,
        console_request::resize,
        console_request::resize_in_pixels,
        console_request::control,
    };
    // No session is started here, unlike in the secure attention test, so opening the console does
    // not make it the child's controlling terminal. Nothing but root would then give it the right
    // to change anything.
    CHECK_EQ(in_child([&] {
                 descriptor tty{open_console(1)};
                 sys::setuid(some_user);
                 // One zeroed buffer serves as the argument for every request, even those that
                 // take a number. That works because permission has to be refused before the
                 // argument is looked at.
                 u8 scratch[1024] = {};
                 for (unsigned request : changing)
                     CHECK_EQ(sys::ioctl(tty, request, scratch), -EPERM, "request %#x", request);
                 CHECK_EQ(sys::ioctl(tty, console_request::get_keyboard_type, scratch), 0);
                 CHECK_EQ(scratch[0], 2);
                 // The meta mode may be set without owning the console, which is why it is missing
                 // from the list above.
                 CHECK_EQ(sys::ioctl(tty, console_request::set_meta_mode, 3), 0);
                 CHECK_EQ(sys::ioctl(tty, console_request::set_meta_mode, 4), 0);
             }),
             0);
}

TEST_CASE(screen_maps_in_both_forms)
{
    console_screen screen;
    CHECK_EQ(sys::ioctl(screen.tty, console_request::reset_font), 0); // and the default map
    // The old form is of glyphs: each byte goes straight to the font.
    u8 glyphs[256], back[256];
    // Reversing the order leaves no byte mapped to itself, as b and 255 - b are never equal, so an
    // untouched table could not pass for this one.
    for (unsigned b = 0; b < 256; ++b)
        glyphs[b] = u8(255 - b);
    CHECK_EQ(sys::ioctl(screen.tty, console_request::set_screen_map, glyphs), 0);
    u16 codes[256];
    CHECK_EQ(sys::ioctl(screen.tty, console_request::get_unicode_screen_map, codes), 0);
    // A glyph number is kept as a code from 0xf000 up, which goes straight to the font. Byte 0,
    // for example, was given glyph 255 and reads as 0xf0ff.
    for (unsigned b = 0; b < 256; ++b)
        CHECK_EQ(codes[b], 0xf000 | (255 - b), "byte %u", b);
    CHECK_EQ(sys::ioctl(screen.tty, console_request::get_screen_map, back), 0);
    CHECK(std::ranges::equal(back, glyphs));
    CHECK_EQ(sys::ioctl(screen.tty, console_request::set_screen_map, bad_pointer()), -EFAULT);
    CHECK_EQ(sys::ioctl(screen.tty, console_request::get_screen_map, back), 0);
    CHECK(std::ranges::equal(back, glyphs));

    // The new form is of characters, which the old form reads back as the glyphs that show them.
    constexpr u8 a_umlaut = 0x80, euro = 0x81;
    constexpr u16 a_umlaut_glyph = 142;
    for (unsigned b = 0; b < 256; ++b)
        codes[b] = u16(0xf000 | b);
    codes[a_umlaut] = 0x00c4;
    codes[euro] = 0x20ac;
    CHECK_EQ(sys::ioctl(screen.tty, console_request::set_unicode_screen_map, codes), 0);
    u16 codes_back[256];
    CHECK_EQ(sys::ioctl(screen.tty, console_request::get_unicode_screen_map, codes_back), 0);
    CHECK(std::ranges::equal(codes_back, codes));
    CHECK_EQ(sys::ioctl(screen.tty, console_request::get_screen_map, back), 0);
    // U+00C4 is shown by glyph 142 in the default map. The euro sign has no glyph there and reads
    // as 0, while 'A' still holds 0xf041 and so gives 0x41.
    CHECK_EQ(back[a_umlaut], a_umlaut_glyph);
    CHECK_EQ(back[euro], 0);
    CHECK_EQ(back['A'], 'A');

    // Screen text read back as bytes goes through the same table.
    make_raw(screen.tty);
    // With nothing pasted, the read below then returns at once instead of hanging the test.
    sys::fcntl(screen.tty, F_SETFL, O_NONBLOCK);
    screen.reset();
    // ESC ( K selects the table set above, so byte 0x80 becomes U+00C4 and then glyph 142. The
    // literal is split because 'A' would otherwise be read as another hex digit of the escape.
    screen.write("\033(K\x80"
                 "A");
    CHECK_EQ(screen.cell(0, 0) & 0xff, a_umlaut_glyph);
    CHECK_EQ(select_cells(screen.tty, 1, 1, 2, 1, selection_mode::by_character), 0);
    u8 paste = console_control::paste_selection;
    // The control request takes a pointer to a byte that names the command. The paste puts the
    // selected text into the terminal's input, where it is read back.
    CHECK_EQ(sys::ioctl(screen.tty, console_request::control, &paste), 0);
    sleep_ms(30);
    // The cell holds glyph 142, yet the reader gets 0x80, the byte that the table turns into that
    // glyph.
    CHECK_EQ(receive(screen.tty), "\x80"
                                  "A");
    CHECK_EQ(select_cells(screen.tty, 1, 1, 1, 1, selection_mode::clear), 0);

    // Puts back a table in which byte b shows glyph b, so that the two special entries do not
    // reach later tests.
    for (unsigned b = 0; b < 256; ++b)
        codes[b] = u16(0xf000 | b);
    CHECK_EQ(sys::ioctl(screen.tty, console_request::set_unicode_screen_map, codes), 0);
    screen.reset();
}

TEST_CASE(led_flags_their_defaults_and_key_codes)
{
    console_screen screen;
    auto shown = [&screen] {
        sleep_ms(20); // the keyboard bottom half lights them
        return ask<u8>(screen.tty, console_request::get_leds);
    };
    // The lights take bits 0 to 2 and their defaults bits 4 to 6. Bit 3 belongs to neither and is
    // refused.
    CHECK_EQ(sys::ioctl(screen.tty, console_request::set_led_flags, 0x08), -EINVAL);
    // The low digit 3 is lit now and the high digit 5 is the default. The reset further down
    // copies the 5 over the 3, which gives 0x55.
    CHECK_EQ(sys::ioctl(screen.tty, console_request::set_led_flags, 0x53), 0);
    CHECK_EQ(ask<u8>(screen.tty, console_request::get_led_flags), 0x53);
    CHECK_EQ(shown(), 3);
    screen.write("\033c"); // a reset lights the defaults
    CHECK_EQ(ask<u8>(screen.tty, console_request::get_led_flags), 0x55);
    CHECK_EQ(shown(), 5);
    CHECK_EQ(sys::ioctl(screen.tty, console_request::set_led_flags, 0), 0);
    CHECK_EQ(shown(), 0);

    // This board has no key codes to read or change.
    kbkeycode code{30, 30};
    CHECK_EQ(sys::ioctl(screen.tty, console_request::set_key_code, &code), -EINVAL);
    CHECK_EQ(sys::ioctl(screen.tty, console_request::get_key_code, &code), -EINVAL);
}

TEST_CASE(resizing_in_pixels_counts_the_character_cells)
{
    console_screen screen;
    // The size is taken by value, so each case states just the fields it needs and the rest are
    // zero.
    auto resize = [&screen](vt_consize size) {
        return sys::ioctl(screen.tty, console_request::resize_in_pixels, &size);
    };
    // 480 / 16 gives 30 rows and 800 / 8 gives 100 columns; the zero cell counts leave the result
    // to the pixels.
    CHECK_EQ(resize({.rows = 0,
                     .cols = 0,
                     .vertical_pixels = 480,
                     .char_height = 16,
                     .horizontal_pixels = 800,
                     .char_width = 8}),
             0);
    CHECK_EQ(screen.rows(), 30);
    CHECK_EQ(screen.cols(), 100);
    // Cells given must be those that the pixels make.
    CHECK_EQ(resize({.rows = 20, .cols = 0, .vertical_pixels = 480, .char_height = 16}), -EINVAL);
    // 800 / 8 is 100 columns, which contradicts the 90 given.
    CHECK_EQ(resize({.cols = 90, .horizontal_pixels = 800, .char_width = 8}), -EINVAL);
    // 330 / 33 divides evenly into 10 rows, so it is the character height that is refused: a glyph
    // has at most 32 rows.
    CHECK_EQ(resize({.vertical_pixels = 330, .char_height = 33}), -EINVAL);
    CHECK_EQ(screen.rows(), 30);
    // Without a pixel count, the one given last.
    CHECK_EQ(resize({.rows = 0, .cols = 80, .vertical_pixels = 0, .char_height = 20}), 0);
    CHECK_EQ(screen.rows(), 24);
    CHECK_EQ(screen.cols(), 80);

    vt_sizes usual{.rows = 25, .cols = 80, .scroll_size = 0};
    CHECK_EQ(sys::ioctl(screen.tty, console_request::resize, &usual), 0);
    CHECK_EQ(screen.rows(), 25);
    screen.check_grid("resizes in pixels");
}

TEST_CASE(fonts_of_a_given_size)
{
    console_screen screen;
    // A glyph takes up 32 bytes in the buffer whatever its height; the rows beyond the height stay
    // zero.
    constexpr unsigned glyph_bytes = 32, glyphs = 256;
    constexpr u16 used_rows = 10;
    std::vector<u8> font(glyphs * glyph_bytes);
    for (unsigned glyph = 0; glyph < glyphs; ++glyph) {
        // The glyph's number in its first row makes each glyph different, so glyphs returned out
        // of order would be noticed. The mark in row 10 is the last row in use and sets the
        // measured height.
        font[glyph * glyph_bytes] = u8(glyph);
        font[glyph * glyph_bytes + used_rows - 1] = 0x81;
    }
    console_font_desc set{.count = glyphs, .height = 0, .data = u32(address_of(font.data()))};
    CHECK_EQ(sys::ioctl(screen.tty, console_request::set_font_with_size, &set), 0);
    CHECK_EQ(screen.state().font_height, used_rows); // measured from the glyphs
    CHECK_EQ(screen.state().font_count, glyphs);

    std::vector<u8> back(glyphs * glyph_bytes);
    // A height of 0 sets no limit here, and the request fills in the real one. A nonzero height is
    // the room available, so the 9 tried below is too little for 10 rows.
    console_font_desc get{.count = glyphs, .height = 0, .data = u32(address_of(back.data()))};
    CHECK_EQ(sys::ioctl(screen.tty, console_request::get_font_with_size, &get), 0);
    CHECK_EQ(get.count, glyphs);
    CHECK_EQ(get.height, used_rows);
    CHECK(back == font);
    // Too little room, in glyphs or in rows.
    get = {.count = glyphs / 2, .height = 0, .data = u32(address_of(back.data()))};
    CHECK_EQ(sys::ioctl(screen.tty, console_request::get_font_with_size, &get), -ENOSPC);
    get = {.count = glyphs, .height = used_rows - 1, .data = u32(address_of(back.data()))};
    CHECK_EQ(sys::ioctl(screen.tty, console_request::get_font_with_size, &get), -ENOSPC);
    CHECK_EQ(sys::ioctl(screen.tty, console_request::reset_font), 0);
}

// A font request that slept while its console went into graphics mode reaches the display no more
// than one made in graphics mode.
TEST_CASE(a_font_request_that_slept_into_graphics_mode_is_refused)
{
    console_screen screen;
    constexpr unsigned glyph_bytes = 32, glyphs = 256, used_rows = 12;
    std::vector<u8> font(glyphs * glyph_bytes);
    for (unsigned glyph = 0; glyph < glyphs; ++glyph)
        font[glyph * glyph_bytes + used_rows - 1] = 0x3c;
    const u32 height_before = screen.state().font_height;
    // If the heights were equal, the last height check would hold even if the font had been
    // loaded.
    REQUIRE(height_before != used_rows);
    // The child asks while the console is still in text mode and sleeps in its first allocation.
    // The expected EINVAL can therefore come just from a second look at the mode after waking.
    pid_t child = spawn([&] {
        CHECK_EQ(sys::ioctl(screen.rig, rig_request::hold_allocation, 1), 0);
        CHECK_EQ(sys::ioctl(screen.tty, console_request::set_font, font.data()), -EINVAL);
    });
    REQUIRE_EQ(sys::ioctl(screen.rig, rig_request::wait_allocation), 1);
    // Mode 1 is graphics. It is set after the wait has confirmed that the child is asleep, so the
    // change falls inside the request.
    CHECK_EQ(sys::ioctl(screen.tty, console_request::set_display_mode, 1), 0);
    CHECK_EQ(sys::ioctl(screen.rig, rig_request::release_allocation), 0);
    CHECK_EQ(wait_for(child), 0);
    CHECK_EQ(screen.state().font_height, height_before);
    CHECK_EQ(sys::ioctl(screen.tty, console_request::set_display_mode, 0), 0);
}

// An acknowledged release allocates its target, which may sleep: when meanwhile its console was
// given back to automatic switching and the display went to another console, the switch is no
// longer its to complete.
TEST_CASE(a_release_that_slept_leaves_the_display_where_it_went)
{
    console_screen screen;
    constexpr s16 release_signal = 16;
    // The empty handler keeps the signal that asks for the release from ending the test.
    handle_signal(release_signal, [](int) {});
    // A switch may be finished a little after the request for it returns, hence the pause before
    // asking which console is in front.
    auto active = [&screen] {
        sleep_ms(30);
        return ask<vt_stat>(screen.tty, console_request::get_state).active;
    };
    descriptor two{open_console(2)};
    // Opened to allocate console 3 and closed at once, so that it can be freed while the switch to
    // it is pending.
    CHECK_EQ(sys::close(open_console(3)), 0);
    CHECK_EQ(control_switches(screen.tty, release_signal, 0), 0);
    CHECK_EQ(sys::ioctl(screen.tty, console_request::activate, 3), 0);
    CHECK_EQ(active(), 1); // waiting for the release
    // With the target gone, accepting the release has to allocate console 3 again, and that is the
    // allocation in which the child is held.
    CHECK_EQ(sys::ioctl(screen.tty, console_request::deallocate, 3), 0);
    pid_t child = spawn([&] {
        CHECK_EQ(sys::ioctl(screen.rig, rig_request::hold_allocation, 1), 0);
        CHECK_EQ(sys::ioctl(screen.tty, console_request::release_display, 1), 0);
    });
    REQUIRE_EQ(sys::ioctl(screen.rig, rig_request::wait_allocation), 1);
    // A zeroed mode is automatic switching, which takes the pending release away from the process.
    vt_switch_mode automatic{};
    CHECK_EQ(sys::ioctl(screen.tty, console_request::set_switch_mode, &automatic), 0);
    CHECK_EQ(sys::ioctl(screen.tty, console_request::activate, 2), 0);
    CHECK_EQ(sys::ioctl(screen.tty, console_request::wait_active, 2), 0);
    CHECK_EQ(sys::ioctl(screen.rig, rig_request::release_allocation), 0);
    CHECK_EQ(wait_for(child), 0);
    // A release that went on without looking again would have brought console 3 to the front.
    CHECK_EQ(active(), 2);
    CHECK_EQ(sys::ioctl(screen.tty, console_request::activate, 1), 0);
    CHECK_EQ(sys::ioctl(screen.tty, console_request::wait_active, 1), 0);
    CHECK_EQ(sys::ioctl(screen.tty, console_request::deallocate, 0), 0);
}
