// The board's units as a driver sees them, driven by script commands.
#include "guest.h"

namespace {

// The symbols and macros stay defined for the rest of an assembled program, so in expect_cases the
// first fragment alone carries this text. iir and fcr share an address: a read gives the first, a
// write reaches the second. request writes the command last, because that write starts the
// transfer with first and count already in place.
const std::string names = R"(
    .set level1, 0xab000080; .set mask1, 0xab00008c; .set level2, 0xab000200; .set mask2, 0xab000206
    .set pen_mask, 0xab00008e; .set pen_control, 0xab000122; .set pen_causes, 0xab000124
    .set rbr, 0xac000000; .set ier, rbr + 1; .set iir, rbr + 2; .set fcr, iir; .set lcr, rbr + 3
    .set mcr, rbr + 4; .set lsr, rbr + 5; .set msr, rbr + 6
    .set disk, 0xad000000; .set disk_status, disk + 16; .set moved, disk + 20
    .set window, 0xad020000
    .macro show_inputs; mfc0 $t9, $13; srl $t9, 8; andi $t9, 0xff; show $t9; .endm
    .macro show_value name; ask "get \name"; show $v0; .endm
    .macro request command, first, count
        poke sw, disk + 4, \first; poke sw, disk + 8, \count; poke sw, disk + 12, \command
    .endm
)";

// Bits 10 and 11 of Cause, after show_inputs has shifted the register down by 8.
constexpr u32 cascade_input = 1 << 2;
constexpr u32 timer_input = 1 << 3;

TEST(devices, interrupts_are_levels_behind_their_masks)
{
    expect_cases({
        {names + R"(ask "irq 12 on; irq 39 once"; peek lhu, level1; peek lhu, level2; show_inputs)",
         {0x10, 0x8000, 0}},
        {"poke sh, mask1, 0x10; show_inputs; poke sh, mask1, 0; show_inputs; peek lhu, level1",
         {cascade_input, 0, 0x10}},
        {"poke sh, mask2, 0x8000; show_inputs; poke sh, mask2, 0; peek lhu, level2",
         {cascade_input, 0}},
        {R"(ask "irq 2 once"; show_inputs; peek lhu, level2; show_inputs)", {cascade_input, 0, 0}},
        {R"(ask "irq 7 once"; set_cp0 12, 0x8000; show_inputs; set_cp0 12, 0; show_inputs)",
         {0x80, 0}},
        {R"(try; ask "exception 23 kernel"; nop; catch; show_cp0 13)", {23 << 2}},
    });
}

// Status is set in each round because the vector code clears it on every exception. Eight periods
// of 328 counts must leave the counter at 2624; restarting each period one count late would give
// 2632.
TEST(devices, the_timer_ticks_without_drift)
{
    const Result result = run(names + R"(
        poke sh, 0xab0000d0, 328; poke sh, 0xab0000d2, 0; poke sh, mask1, 4; li $s0, 8
        1: set_cp0 12, 0x0c01; try; 2: b 2b; nop; catch
        show_inputs; poke sh, 0xab0001de, 2
        addiu $s0, -1; bnez $s0, 1b; nop
        peek lhu, 0xab0000c0)");
    // The parentheses make eight copies of timer_input; braces would make a list of two values.
    Shown expected(8, timer_input);
    expected.push_back(8 * 328);
    EXPECT_EQ(result.shown, expected);
    EXPECT_NEAR(double(result.now), 8 * 328 / 32768.0 * second, 50);
}

TEST(devices, the_uart_ranks_and_clears_its_interrupts)
{
    constexpr u32 idle = lsr::all_sent;
    // Seven bytes stay under the trigger level, so iir reports them only after a pause, as 0xcc.
    // Ten more make 17 for a FIFO of 16: the overrun outranks the data, and reading lsr clears it
    // and uncovers 0xc4. Errors stay with their byte, so lsr has 0x0d just while 'b' is at the
    // head. With bit 7 of lcr set, rbr and ier reach the divisor, 0x2175 = 8565, and ier keeps its
    // 2.
    expect_cases({
        {names + "poke sb, fcr, 0x81; poke sb, ier, 0x0d; peek lbu, iir", {0xc1}},
        {R"(ask "burst \"1234567\""; peek lbu, iir; spin 40000; peek lbu, iir; peek lhu, level1)",
         {0xc1, 0xcc, 0x200}},
        {R"(ask "burst \"89abcdefgh\""; peek lbu, iir; peek lbu, lsr; peek lbu, iir; peek lbu, rbr)",
         {0xc6, idle | lsr::ready | lsr::overrun, 0xc4, '1'}},
        {R"(poke sb, fcr, 0x83; ask "send \"a\"; send \"b\" parity framing; break"; spin 30000
            .rept 3; peek lbu, lsr; peek lbu, rbr; .endr; peek lbu, lsr)",
         {idle | 1, 'a', idle | 0x0d, 'b', idle | 0x11, 0, idle}},
        {R"(ask "modem carrier off; modem ring on"; peek lbu, iir; peek lbu, msr; peek lbu, iir)",
         {0xc0, 0x78, 0xc1}},
        {"poke sb, ier, 2; peek lbu, iir; peek lbu, iir", {0xc2, 0xc1}},
        {R"(ask "uart hold; uart capture"; poke sb, rbr, 65; peek lbu, lsr; peek lbu, iir
            ask "uart release"; peek lbu, iir; show_value uart.next; show_value uart.next)",
         {0, 0xc1, 0xc2, 'A', ~0U}},
        {"poke sb, lcr, 0x83; poke sb, rbr, 0x75; poke sb, ier, 0x21; poke sb, lcr, 3;"
         "show_value uart.divisor; peek lbu, ier",
         {8565, 2}},
        {"poke sb, lcr, 0x43; spin 2500; poke sb, lcr, 3; show_value uart.break_us", {25}},
        {R"(ask "uart absent"; peek lbu, lsr)", {0xff}},
    });
}

TEST(devices, typed_input_waits_for_a_listener_and_is_never_lost)
{
    // No byte may arrive during the first wait, before mcr is written, or the second, with mcr at
    // 1, and the FIFO reset between them must lose none. The last loop echoes without end, its
    // store in the delay slot, so the script has to stop the run when the final word appears.
    const Result result = run(names + R"(
        spin 6000000; peek lbu, lsr
        poke sb, mcr, 3; poke sb, ier, 1; spin 20000; poke sb, fcr, 0x87
        poke sb, mcr, 1; spin 6000000; peek lbu, lsr
        poke sb, mcr, 3; spin 6000000; li $t0, rbr
        1: lbu $t1, 5($t0); andi $t1, 1; beqz $t1, 1b; nop
        lbu $t1, 0($t0); b 1b; sb $t1, 0($t0))",
                              test_options({R"(type "longer than the sixteen bytes of the FIFO.")",
                                            R"(on "FIFO." exit 0)"}));
    EXPECT_EQ(result.shown, (Shown{lsr::all_sent, lsr::all_sent}));
    EXPECT_EQ(result.console, "longer than the sixteen bytes of the FIFO.");
}

TEST(devices, the_touch_panel_holds_its_causes_until_acknowledged)
{
    // Writing 8 to pen_causes takes 0x8018 to 0, so the other two bits fall together with bit 3.
    expect_cases({
        {names + R"(ask "pen down"; peek lhu, level1; poke sh, pen_mask, 0x7d; peek lhu, level1;)"
                 "peek lhu, pen_control; poke sh, pen_causes, 1; peek lhu, level1",
         {0, 0x20, 0x2000, 0}},
        {R"(ask "pen sample 1 2 3"; peek lhu, pen_causes; poke sh, pen_causes, 8;)"
         "peek lhu, pen_causes",
         {0x8018, 0}},
        {R"(ask "pen pages 1 2 3 4 5 6"; peek lhu, pen_causes
            .irp at, 0xa0, 0xa6, 0xbc, 0xa8, 0xae, 0xbe; peek lbu, 0xab000200 + \at; .endr)",
         {8, 1, 2, 3, 4, 5, 6}},
    });
}

TEST(devices, the_disk_completes_later_and_fails_where_told)
{
    // Data move on completion, so right after the first request the window still reads 0. It then
    // keeps its 'a's, and the stalled write puts one 'b' followed by 'a's into sector 3. The
    // failure set for writes stops a write of three sectors after the first, while a read of the
    // same three passes.
    const Scratch file(std::string(4 * Disk::sector_size, 'a'));
    Options options = test_options();
    options.disk = file.path;
    const std::string outcome = "; spin 30000; peek lw, disk_status; peek lw, moved";
    constexpr u32 failed = Disk::done | Disk::error;
    expect_cases(
        {
            {names + "peek lw, disk; request 1, 0, 2; peek lw, disk_status; peek lbu, window",
             {4, Disk::busy, 0}},
            {outcome + "; peek lbu, window + 1023; peek lhu, level1", {Disk::done, 2, 'a', 0x100}},
            {"poke sw, disk_status, 2; peek lhu, level1", {0}},
            {R"(ask "disk stall"; poke sb, window, 98; request 2, 3, 1; spin 30000
                peek lw, disk_status; ask "disk resume"; peek lw, disk_status)",
             {Disk::busy, Disk::done}},
            {R"(ask "disk fail 1 1 write"; request 2, 0, 3)" + outcome, {failed, 1}},
            {"request 1, 0, 3" + outcome, {Disk::done, 3}},
            {"request 2, 4, 1" + outcome, {failed, 0}},
            {R"(ask "disk mend; disk change"; request 2, 1, 1)" + outcome,
             {Disk::done | Disk::medium_changed, 1}},
        },
        options);
    const std::string contents = file.contents();
    // The refused write to sector 4 must not have grown the file, and the substr below needs this
    // size.
    ASSERT_EQ(contents.size(), 4 * Disk::sector_size);
    EXPECT_EQ(contents.substr(3 * Disk::sector_size - 1, 3), "aba");
}

} // namespace
