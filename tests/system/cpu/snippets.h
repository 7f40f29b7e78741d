// Running a few hand-written instructions, and seeing which signal they draw.
#pragma once

#include "abi/signal_frame.h"
#include "support/harness.h"

// Takes $a0 and $a1, and gives $v0.
using snippet = u32 (*)(u32, u32);

// The text is assembled as it stands, delay slots and all, and followed by a return.
#define SNIPPET(text)                                                                              \
    [] {                                                                                           \
        snippet start;                                                                             \
        asm(".pushsection .text.snippets,\"ax\"\n.set push\n.set noreorder\n.set noat\n"           \
            ".set hardfloat\n9: " text "\n jr $ra\n nop\n.set pop\n.popsection\n la %0, 9b"        \
            : "=r"(start));                                                                        \
        return start;                                                                              \
    }()

inline int catch_with_frame(int signal, void (*handler)(int, int, user_signal_frame&),
                            u32 flags = 0)
{
    signal_action action{.action_flags = flags, .action_handler = address_of(handler)};
    return sys::sigaction(signal, &action, nullptr);
}

struct outcome {
    u32 result = 0;
    int signal = 0;
    u32 resume_offset = 0; // of the signal's resume address, from the start of the snippet
};

// A fault signal abandons the snippet.
inline outcome run_snippet(snippet code, u32 first = 0, u32 second = 0)
{
    constexpr unsigned return_address = 31;
    static volatile int signal_seen;
    static volatile u32 resume_address;

    for (int signal : {SIGILL, SIGTRAP, SIGFPE, SIGBUS, SIGSEGV})
        catch_with_frame(signal, [](int signal, int, user_signal_frame& frame) {
            signal_seen = signal;
            resume_address = frame.context.epc;
            frame.context.epc = frame.context.regs[return_address];
        });

    signal_seen = 0;
    u32 result = code(first, second);
    return {result, signal_seen,
            signal_seen ? resume_address - static_cast<u32>(address_of(code)) : 0};
}
