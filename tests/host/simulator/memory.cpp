// Translation, RAM and the caches.
#include "guest.h"

namespace {

// Vector offsets as the prelude leaves them in $s5; the last is the -1 that try puts there.
constexpr u32 refill = 0;
constexpr u32 general = 0x180;
constexpr u32 no_exception = ~0U;

// EntryLo for the frames at 2 MB and above: valid and dirty, valid only, or global as well.
const std::string frames = ".set writable, 0x2001e; .set clean, 0x2001a; .set global, 0x2001f;"
                           ".set page, 0x100; poke sw, 0xa0200000, 10; poke sw, 0xa0201000, 11;"
                           "lui $s0, 0x40;";

Options with_caches()
{
    Options options = test_options();
    options.cpu.caches = true;
    return options;
}

TEST(memory, unaligned_pairs_move_exactly_their_bytes)
{
    const std::string fill = "poke sw, 0x80200000, 0x44332211; poke sw, 0x80200004, 0x88776655;"
                             "lui $t0, 0x8020; li $v0, 0xddccbbaa;";
    const std::string both = "; peek lw, 0x80200000; peek lw, 0x80200004";
    // Bytes are little-endian: lwl at offset 1 takes 0x11 and 0x22 into the top half and keeps the
    // lower, giving 0x2211bbaa. sd stores the sign-extended register, hence the word of ones. Page
    // 0 is unmapped, and the last case expects the exact unaligned address, not the word's, in
    // BadVAddr.
    const std::vector<Case> cases{
        {fill + "lwl $v0, 1($t0); show $v0", {0x2211bbaa}},
        {fill + "lwr $v0, 1($t0); show $v0", {0xdd443322}},
        {fill + "lwr $v0, 3($t0); lwl $v0, 6($t0); show $v0", {0x77665544}},
        {fill + "lwl $v0, 3($t0); lwr $v1, 4($t0); show $v0, $v1", {0x44332211, 0x88776655}},
        {fill + "swl $v0, 1($t0)" + both, {0x4433ddcc, 0x88776655}},
        {fill + "swr $v0, 3($t0); swl $v0, 6($t0)" + both, {0xaa332211, 0x88ddccbb}},
        {fill + "sd $v0, 0($t0)" + both, {0xddccbbaa, 0xffffffff}},
        {fill + "lb $v0, 7($t0); lh $v1, 6($t0); show $v0, $v1", {0xffffff88, 0xffff8877}},
        {"try; lwl $v0, 7($0); catch; show_cp0 8; try; swl $v0, 6($0); catch; show_cp0 8", {7, 6}},
    };
    expect_cases(cases);
    expect_cases(cases, with_caches());
}

TEST(memory, the_tlb_translates_and_faults)
{
    // $v0 is cleared first, so a 0 in the list means that the load did not complete.
    const std::string load = "; try; li $v0, 0; lw $v0, 0($s0); catch; show $s5, $v0";
    const std::string store = "; try; sw $0, 4($s0); catch; show $s5";
    // An entry covers a pair of 4 KB pages: one for 0x401805 also serves 0x400000, with LO1 for
    // the odd page. A miss goes to the refill vector, but to the general one while Status has its
    // exception level set; an entry that matches but is invalid or clean also goes to the general
    // one. The address space number is ignored only if both halves are global, which is why tlbp
    // finds slot 3 with 7 in place of 5.
    expect_cases({
        {frames + "set_cp0 10, 5; try; sw $0, 0x1804($s0); catch; show $s5;"
                  "show_cp0 13; show_cp0 8; show_cp0 4; show_cp0 10",
         {refill, 3 << 2, 0x401804, 0x401804 >> 11 << 4, 0x401805}},
        {"set_cp0 12, 2" + load, {general, 0}},
        {"map 3, 0x401805, writable, writable + page; peek lw, 0x401000" + load + store,
         {11, no_exception, 10, no_exception}},
        {"set_cp0 10, 6" + load, {refill, 0}},
        {"map 3, 0x400005, clean + page, 0" + load + store + "; show_cp0 13",
         {no_exception, 11, general, 1 << 2}},
        {"map 3, 0x400005, 0, 0" + load + "; show_cp0 13", {general, 0, 2 << 2}},
        {"map 3, 0x400005, global, writable; set_cp0 10, 6" + load, {refill, 0}},
        {"map 3, 0x400005, global, global; set_cp0 10, 6" + load, {no_exception, 10}},
        {"set_cp0 10, 0x401007; tlbp; show_cp0 0; tlbr; show_cp0 10", {3, 0x400005}},
        {"set_cp0 10, 0x402005; tlbp; mfc0 $v0, $0; srl $v0, 31; show $v0", {1}},
        {"try; cache 0x15, 0x2000($s0); catch; show $s5", {refill}},
    });
}

TEST(memory, only_twins_at_mapped_addresses_are_reported)
{
    // Slots 1 and 2 match exactly, but 0x80000000 is never translated through the TLB. Slots 3 and
    // 4 share a page under different address space numbers.
    EXPECT_EQ(run("map 1, 0x80000000, 0, 0; map 2, 0x80000000, 0, 0;"
                  "map 3, 0x400001, 0, 0; map 4, 0x400002, 0, 0")
                  .log,
              "");
    EXPECT_TRUE(contains(run("map 1, 0x400001, 0, 0; map 2, 0x400001, 0, 0").log, "two TLB"));
}

TEST(memory, ram_starts_as_junk_and_ends_without_an_alias)
{
    // With 8 MB of RAM, 0xa0b00000 is physical 11 MB. If addresses wrapped, the 2 would land on
    // the 1 at 3 MB.
    const Shown shown = run("peek lw, 0x80300000; poke sw, 0xa0300000, 1; poke sw, 0xa0b00000, 2;"
                            "peek lw, 0xa0300000; peek lw, 0xa0b00000; peek lbu, 0xb400ffff")
                            .shown;
    ASSERT_EQ(shown.size(), 4U);
    EXPECT_NE(shown[0], 0U);
    EXPECT_EQ(shown[1], 1U);
    EXPECT_GT(shown[2], 2U);
    EXPECT_EQ(shown[3], 0xffU);
}

TEST(memory, a_missing_flush_gives_stale_data_only_with_caches)
{
    // Leaves 1 in RAM and 2 in a dirty cache line. The line is invalidated first so that an older
    // copy cannot take part.
    const std::string dirty = "poke sw, 0xa0200000, 1; lui $t0, 0x8020; cache 0x11, 0($t0);"
                              "poke sw, 0x80200000, 2;";
    const std::string in_ram = "; peek lw, 0xa0200000";
    const std::string call = "; jalr $t0; nop; show $v0";
    struct Row {
        std::string assembly;
        Shown cached;
        Shown coherent;
    };
    // Operation 0x15 acts on a matching address, so 0x2000 further on it misses and RAM keeps 1;
    // 0x01 goes by index and writes the line back, as does a load that displaces it. Virtual
    // 0x1000 maps the same frame but indexes another line, so it reads the old 1. In the last row
    // new code runs only after the data line is written back and then the instruction line
    // dropped; $t0 comes from the earlier rows.
    const Row rows[] = {
        {frames + dirty + in_ram, {1}, {2}},
        {dirty + "cache 0x19, 0($t0)" + in_ram, {2}, {2}},
        {dirty + "cache 0x15, 0x2000($t0)" + in_ram, {1}, {2}},
        {dirty + "cache 0x01, 0x2000($t0)" + in_ram, {2}, {2}},
        {dirty + "lw $0, 0x2000($t0)" + in_ram, {2}, {2}},
        {dirty + "cache 0x11, 0($t0); peek lw, 0x80200000", {1}, {2}},
        {dirty + "map 0, 0, writable, writable; peek lw, 0; peek lw, 0x1000", {2, 1}, {2, 2}},
        // "jr $ra; li $v0, 5", and then the 5 is changed to 6
        {"poke sw, 0xa0200000, 0x03e00008; poke sw, 0xa0200004, 0x24020005; cache 0x11, 0($t0)" +
             call + "; poke sb, 0x80200004, 6; cache 0x10, 0($t0)" + call + "; cache 0x19, 0($t0)" +
             call + "; cache 0x10, 0($t0)" + call,
         {5, 5, 5, 6},
         {5, 6, 6, 6}},
    };
    std::vector<Case> cached;
    std::vector<Case> coherent;
    for (const Row& row : rows) {
        cached.push_back({row.assembly, row.cached});
        coherent.push_back({row.assembly, row.coherent});
    }
    expect_cases(cached, with_caches());
    expect_cases(coherent);
}

} // namespace

TEST(memory, a_secondary_cache_holds_what_the_primary_writes_back)
{
    // Data lines of 16 bytes under secondary lines of 32; the secondary cache is 1 MB.
    Options options = with_caches();
    options.cpu.prid = 0x0440;
    options.cpu.config = 0x104058c0;
    constexpr u32 tag_of_2_mb = 0x21000; // clean
    const std::string dirty = "poke sw, 0xa0200000, 1; lui $t0, 0x8020; poke sw, 0x80200000, 2;"
                              "cache 0x19, 0($t0); peek lw, 0xa0200000;";
    // Writing back the primary line moves the 2 only as far as the secondary cache, so the
    // uncached read still gives 1. Operations 0x17 and 0x03 then push it to RAM, and 0x17 also
    // collects a newer 3 from the primary. In the last case 0x80300000 is 1 MB further on and so
    // has the same index, which shows the tag just cleared.
    expect_cases(
        {
            {dirty + "cache 0x17, 0($t0); peek lw, 0xa0200000", {1, 2}},
            {dirty + "cache 0x03, 0($t0); peek lw, 0xa0200000", {1, 2}},
            {dirty + "poke sw, 0x80200000, 3; cache 0x17, 0($t0); peek lw, 0xa0200000", {1, 3}},
            {"lui $t0, 0x8020; lw $0, 0($t0); cache 0x07, 0($t0); show_cp0 28; mtc0 $0, $28;"
             "cache 0x0b, 0($t0); lui $t1, 0x8030; cache 0x07, 0($t1); show_cp0 28",
             {tag_of_2_mb, 0}},
        },
        options);
}
