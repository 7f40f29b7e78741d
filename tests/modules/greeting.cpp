// A module that others build on, with a little of everything that a loader has to relocate.

#include "core/module.h"
#include "core/printk.h"

namespace {

const char* const words[] = {"hello", "goodbye"};
int greetings_given;

} // namespace

int greet(unsigned word, const char* whom)
{
    printk("%s, %s\n", words[word], whom);
    return ++greetings_given;
}

int init_module()
{
    greet(0, this_module.name);
    return 0;
}

void cleanup_module()
{
    greet(1, this_module.name);
}
