// The character devices that are not terminals, as start-up and each other see them.
#pragma once

struct open_file_operations;

extern const open_file_operations random_operations;
extern const open_file_operations urandom_operations;

void memory_devices_setup();
void entropy_pool_setup();
void misc_devices_setup();
