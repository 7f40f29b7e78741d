// Requests and register numbers of the ptrace call.
#pragma once

constexpr int PTRACE_TRACEME = 0;
constexpr int PTRACE_PEEKTEXT = 1;
constexpr int PTRACE_PEEKDATA = 2;
constexpr int PTRACE_PEEKUSER = 3;
constexpr int PTRACE_POKETEXT = 4;
constexpr int PTRACE_POKEDATA = 5;
constexpr int PTRACE_POKEUSER = 6;
constexpr int PTRACE_CONT = 7;
constexpr int PTRACE_KILL = 8;
constexpr int PTRACE_ATTACH = 16;
constexpr int PTRACE_DETACH = 17;
constexpr int PTRACE_SYSCALL = 24;

// The general registers are 0 to 31.
namespace traced_register {
enum : unsigned { first_fp = 32, pc = 64, cause, badvaddr, hi, lo, fp_csr, fp_revision };
} // namespace traced_register
