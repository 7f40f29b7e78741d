// The kernel log and the consoles that show it.
#pragma once

#include "abi/system.h"
#include "abi/types.h"
#include "core/wait.h"
#include "lib/user_ptr.h"

namespace console_flag {
constexpr u16 replay_log = 0x1; // show the unread log when registering
constexpr u16 preferred = 0x2;  // the one behind /dev/console
constexpr u16 enabled = 0x4;
} // namespace console_flag

// Any operation may be null.
struct console {
    static constexpr s16 any_index = -1;

    char name[8];
    void (*write)(console&, const char* text, size_t length); // with interrupts masked
    int (*read)(console&, char* text, size_t length);
    dev_t (*device)(console&);
    int (*wait_key)(console&);
    void (*unblank)();
    int (*setup)(console&, const char* options); // 0 on success; `options` may be null
    u16 flags;
    s16 index;
    u32 cflag;
    list_link link;
};

// The preferred console is the first.
extern list<console, &console::link> console_list;

// Does nothing for a console that the "console=" options leave disabled.
void register_console(console& added);

// Returns 0, or 1 if it was not registered.
int unregister_console(console& removed);

void console_print(const char* text);
void unblank_consoles();

struct log_level_settings {
    int console_level;         // lines below this level reach the consoles
    int default_message_level; // of a line that names none
    int minimum_console_level;
    int default_console_level;
};

extern log_level_settings log_levels;
extern size_t log_unread;
extern wait_head log_readers;

// The syslog call without its test for privilege.
long log_control(log_command command, user_ptr<char> buffer, int length);
