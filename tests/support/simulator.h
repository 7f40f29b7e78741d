// Talking to the simulator from a program or a module, through two instructions that do nothing on
// any other machine. docs/simulator.md has the script language.
#pragma once

// Starts a script line, and gives the value of its `get`.
inline long simulator(const char* line)
{
    register long result asm("$2") = -1;
    register const char* text asm("$4") = line;
    asm volatile("ori $0, $0, 0x5102" : "+r"(result) : "r"(text) : "memory");
    return result;
}

// The low word of the instruction count, which wraps after 42 simulated seconds.
inline unsigned long instructions()
{
    register unsigned long low asm("$2") = 0;
    asm volatile("ori $0, $0, 0x5101" : "+r"(low) : : "$3", "memory");
    return low;
}
