// 32-bit little-endian ELF files: programs, libraries and core files.
#pragma once

#include "abi/types.h"

namespace elf {

constexpr u32 magic = 0x464c457f; // "\177ELF"
constexpr u8 class_32 = 1;
constexpr u8 little_endian = 1;
constexpr u8 current_version = 1;

constexpr u16 machine_mips = 8;
constexpr u16 machine_mips_little = 10;

// The bits of the header's flags that name an instruction set beyond the first.
constexpr u32 architecture_flags = 0xf0000000;

enum class file_type : u16 { relocatable = 1, executable = 2, shared = 3, core = 4 };

struct header {
    u32 magic;
    u8 word_class;
    u8 byte_order;
    u8 identification_version;
    u8 padding[9];
    file_type type;
    u16 machine;
    u32 version;
    u32 entry;
    u32 segment_table;
    u32 section_table;
    u32 flags;
    u16 header_size;
    u16 segment_entry_size;
    u16 segment_count;
    u16 section_entry_size;
    u16 section_count;
    u16 section_names;

    constexpr bool is_for_mips() const
    {
        return magic == elf::magic && (machine == machine_mips || machine == machine_mips_little);
    }
};
static_assert(sizeof(header) == 52);

enum class segment_type : u32 { load = 1, interpreter = 3, note = 4 };

namespace segment_flag {
constexpr u32 execute = 1;
constexpr u32 write = 2;
constexpr u32 read = 4;
} // namespace segment_flag

struct segment {
    segment_type type;
    u32 offset;
    u32 address;
    u32 physical_address;
    u32 file_size;
    u32 memory_size;
    u32 flags;
    u32 alignment;
};
static_assert(sizeof(segment) == 32);

// The keys of the pairs that follow the environment on a new program's stack.
enum class auxiliary : u32 {
    end = 0,
    segment_table = 3,
    segment_entry_size = 4,
    segment_count = 5,
    page_size = 6,
    interpreter_base = 7,
    flags = 8,
    entry = 9,
    uid = 11,
    euid = 12,
    gid = 13,
    egid = 14,
    hardware_capabilities = 16,
};

struct auxiliary_pair {
    auxiliary key;
    u32 value;
};
static_assert(sizeof(auxiliary_pair) == 8);

enum class note_type : u32 { process_status = 1, fp_registers = 2, process_info = 3, task = 4 };

// The name is not terminated. Every note's data is a whole number of words.
struct core_note_header {
    u32 name_size = sizeof name;
    u32 data_size;
    note_type type;
    char name[4] = {'C', 'O', 'R', 'E'};
};
static_assert(sizeof(core_note_header) == 16);

struct process_status {
    int signal;
    int code;
    int error;
    s16 current_signal;
    u16 padding;
    u32 pending;
    u32 blocked;
    pid_t pid, parent, group, session;
    time_value user_time, system_time, children_user_time, children_system_time;
    u32 registers[45];
    int has_fp_registers;
};
static_assert(sizeof(process_status) == 256);

struct process_info {
    u8 state;
    char state_letter;
    u8 zombie;
    s8 nice;
    u32 flags;
    uid_t uid;
    gid_t gid;
    pid_t pid, parent, group, session;
    char name[16];
    char arguments[80];
};
static_assert(sizeof(process_info) == 128);

constexpr size_t task_note_size = 856;
constexpr size_t fp_note_size = 264;

} // namespace elf
