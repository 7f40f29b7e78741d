// What the simulator does by the image's symbols: idling, failing calls, crash reports, the
// profile.
#include "guest.h"

namespace {

// A boot task that calls `schedule` for ever, with the given Status and function name.
std::string idler(const std::string& name, u32 status)
{
    return format("lui $28, 0x8020; set_cp0 12, %u; try; jal %s; nop\n"
                  "function schedule; jr $ra; nop\n"
                  "function %s; 1: jal schedule; nop; b 1b; nop; catch",
                  status, name.c_str(), name.c_str());
}

TEST(watching, only_an_interruptible_idle_task_is_skipped)
{
    constexpr u32 interruptible = 0x8001;
    const Options options = test_options({"at 20ms irq 7 on", "at 30ms exit 5"});

    // The interrupt at 20 ms ends the loop before the script's exit at 30 ms. Skipping shows as
    // hardly any instructions run by then.
    const Result idle = run(idler("_Z8sys_idlev", interruptible), options);
    EXPECT_NEAR(double(idle.now), 20 * millisecond, 10);
    EXPECT_LT(idle.executed, 100U);

    for (const auto& busy : {idler("_Z8sys_idlev", 0), idler("worker", interruptible)}) {
        const Result result = run(busy, options);
        // Time advances by one per instruction here, so a skipped stretch would put `now` ahead of
        // `executed`.
        EXPECT_EQ(result.executed, result.now);
    }
}

TEST(watching, the_chosen_calls_fail)
{
    // `li $v0, 9` sits in the delay slot and so runs before the function's own code: a 1 shows a
    // call that went through, a 0 one made to fail, and a 9 one that set no result.
    const std::string calls = "; .rept 4; jal _ZN4heap7kmallocEji; li $v0, 9; show $v0; .endr;"
                              R"(ask "get failed"; show $v0)";
    // The first case defines the function and jumps over it. The numbers after the name are the
    // first call to fail and how many: `2 2` fails calls 2 and 3. The fifth word is the count of
    // failures, which starts again at 0 with a new command; with four calls made, a fifth never
    // comes.
    expect_cases({
        {"b 1f; nop; function _ZN4heap7kmallocEji; jr $ra; li $v0, 1; 1:", {}},
        {R"(ask "fail kmalloc 1")" + calls, {0, 1, 1, 1, 1}},
        {R"(ask "fail heap::kmalloc 2 2")" + calls, {1, 0, 0, 1, 2}},
        {R"(ask "fail kmalloc 5")" + calls, {1, 1, 1, 1, 0}},
        {R"(ask "fail off")" + calls, {1, 1, 1, 1, 0}},
    });
}

TEST(watching, the_guest_commands_nothing_unless_allowed)
{
    Options options = test_options();
    options.guest_commands = false;
    const Result result = run(R"(li $v0, -1; ask "exit 9"; show $v0)", options);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.shown, Shown{~0U});
}

TEST(watching, script_lines_wait_independently_and_hear_only_new_text)
{
    // The console gets `aabab` in two parts. The third line has used up `aab` for its first wait,
    // so the `ab` that follows is not `bab` to it. The first line's second wait needs the later
    // `ab`, and so its 3 comes after the 2.
    const Result result =
        run(R"(print "aab"; spin 1000; print "ab")",
            test_options({R"(on "ab" echo "1"; on "ab" echo "3" # not this)", R"(at 5us echo "2")",
                          R"(on "ab" on "bab" echo "never")"}));
    EXPECT_EQ(result.log, "orvek-sim: 1\norvek-sim: 2\norvek-sim: 3\n");
}

TEST(watching, bad_script_lines_are_refused_before_the_run)
{
    const Program program("");
    for (const char* line :
         {"jump", "at soon", "at -1", "at 1 irq 40 on", "send x", "send \"x", R"(send "\xg0")",
          "fail nobody 1", "fail start 0", "get nothing", "modem cts", "pen sample 1 2 1024"})
        EXPECT_THROW(run(program, test_options({line})), UsageError) << line;
    // The same error in a command from the guest comes during the run and ends it with the usage
    // code instead of throwing.
    EXPECT_EQ(run(R"(ask "jump")").exit_code, exit_code::usage);
}

// outer calls inner, both with stack frames; inner then runs `body`.
std::string nested(const std::string& body)
{
    // $ra is cleared once it is saved, so a back trace has to find the way out of inner in the
    // stack frame.
    return "lui $28, 0x8020; addiu $sp, $28, 8192; jal outer; nop\n"
           "function outer; addiu $sp, -24; sw $ra, 20($sp); jal inner; nop\n"
           "function inner; addiu $sp, -400; sw $ra, 16($sp); li $ra, 0\n" +
           body;
}

TEST(watching, a_run_that_goes_wrong_says_where)
{
    const std::string panic = R"(jal panic; nop; function panic; print "Kernel panic: x\n"; )";
    const struct {
        std::string body;
        int exit_code;
        const char* heading;
    } cases[] = {
        {"1: b 1b; nop", exit_code::time_limit, "time limit"},
        {panic + "1: b 1b; nop", exit_code::crash, "panicked"},
        {panic + "lui $t0, 0xbfc0; jr $t0; nop", exit_code::crash, "restarted"},
        {R"(try; lw $0, 1($0); catch; jal die; nop; function die; print "Code: 0\n")",
         exit_code::success, "faulted"},
        {format("poke sw, 0xa0000180, %u; break", Bus::junk(0x180)), exit_code::crash, "vector"},
        {"mtc0 $0, $12; 1: b 1b; nop", exit_code::crash, "spins with interrupts off"},
        {"la $s6, 1f; 1: lw $0, 1($0)", exit_code::crash, "the same exception again"},
    };
    for (const auto& each : cases) {
        Options options = test_options();
        // The first check for a wedged kernel comes after this limit.
        options.time_limit =
            each.heading == std::string("spins with interrupts off") ? second : 10 * millisecond;
        options.verbose = true;
        const Result result = run(nested(each.body), options);
        EXPECT_EQ(result.exit_code, each.exit_code) << each.body;
        // `outer+0x8` is the `jal inner` itself, the third instruction of outer, not the address
        // it returns to.
        for (const char* part : {each.heading, "inner+0x", "outer+0x8 at ", "start+0x"})
            EXPECT_TRUE(contains(result.log, part));
        if (each.body.starts_with(panic)) {
            EXPECT_EQ(result.console, "Kernel panic: x\n");
            // A panicked kernel gets about a millisecond before the run is ended, well within the
            // 10 ms limit.
            EXPECT_LE(result.now, millisecond + 100);
        }
    }
}

TEST(watching, a_time_limit_says_only_that_unless_asked)
{
    // The loop with interrupts off from the test above, cut off by the limit before the first
    // check for a wedged kernel, and without `verbose`.
    Options options = test_options();
    options.time_limit = 10 * millisecond;
    const Result result = run(nested("mtc0 $0, $12; 1: b 1b; nop"), options);
    EXPECT_EQ(result.exit_code, exit_code::time_limit);
    EXPECT_EQ(result.log, "orvek-sim: time limit reached\n");
}

TEST(watching, stack_depth_and_profile_are_exact)
{
    const Scratch file;
    Options options = test_options();
    options.profile = file.path;
    // The frames are 24 and 400 bytes, 424 together. Outer runs its four instructions once, out of
    // 18 in the run, which is 22.22%.
    EXPECT_EQ(run(nested(R"(ask "get stack"; show $v0)"), options).shown, Shown{424});
    EXPECT_TRUE(contains(file.contents(), " 4  22.22% outer\n"));
}

// Interrupts come on at the depth that inner reached with them off; the bottom halves then go 100
// bytes deeper, where they count only as theirs.
TEST(watching, bottom_halves_count_below_where_an_interrupt_could_come)
{
    const std::string body = "set_cp0 12, 1; jal run_bottom_halves; nop\n"
                             R"(ask "get stack.open"; show $v0; ask "get stack.bottom_half"; )"
                             "show $v0; b 1f; nop\n"
                             "function run_bottom_halves; addiu $sp, -100; addiu $sp, 100; jr $ra; "
                             "nop\n1:";
    EXPECT_EQ(run(nested(body)).shown, (Shown{424, 100}));
}

TEST(watching, names_lose_their_parameters_and_return_types)
{
    // A function pointer among the parameters has parentheses of its own, a template's return type
    // comes before the name, and `i` alone could be read as the mangled type int.
    for (const auto& [mangled, plain] : std::map<std::string, std::string>{
             {"_Z5panicPKcz", "panic"},
             {"_ZN12_GLOBAL__N_14growEPFviE", "grow"},
             {"_ZNK4list4sizeEv", "list::size"},
             {"_Z4makeIjEPT_i", "make<unsigned int>"},
             {"_ZN12_GLOBAL__N_18log_ringE", "log_ring"},
             {"i", "i"},
         })
        EXPECT_EQ(plain_name(mangled.c_str()), plain);
}

} // namespace
