// Turning an object file into a running module.
#pragma once

#include "commands/object_file.h"

#include <vector>

// A symbol of the kernel or of a running module.
struct known_symbol {
    std::string name;
    address_t value;
    address_t owner; // the module's record; 0 for the kernel
};

// The names of all modules, and the symbols of the kernel and of all that run.
std::vector<std::string> loaded_module_names();
std::vector<known_symbol> known_symbols();

// What the object uses, and neither defines nor finds among the known symbols.
std::vector<const char*> unresolved_symbols(const object_file& object);

// Complains about `name` if it fails, and tells whether it did not.
bool insert_module(const char* name, const object_file& object, u32 flags);
