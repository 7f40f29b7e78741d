// The misc device "net_registers": word access to the simulator's network cards, registers and
// windows alike, for tests that look at a card without a driver. It stays loaded.

#include "core/module.h"
#include "cpu_board/user_access.h"
#include "support/test_network.h"
#include "terminals/misc.h"
#include "test_net_hardware.h"
#include "vfs/file.h"

using namespace test_net::hardware;
using test_network::register_access;

namespace {

constexpr address_t card_size = 0x2000;

int access(unsigned request, unsigned long argument)
{
    user_ptr<register_access> place{argument};
    register_access access;
    if (int error = user_read_value(access, place))
        return error;
    // The last offset accepted is 0x1ffc: 0x1ffe fails the alignment test and 0x2000 the range
    // test, so card_register() is asked only for whole words inside one card.
    if (access.card >= card_count || access.offset >= card_size || access.offset % sizeof(u32))
        return -EINVAL;
    device_register<u32> word = card_register(access.card, access.offset);
    if (request == test_network::write_register) {
        word.write(access.value);
        return 0;
    }
    // The value goes into the structure the caller passed in, which is copied back whole, so card
    // and offset return unchanged.
    access.value = word.read();
    return user_write_value(access, place);
}

constexpr open_file_operations operations = {
    .ioctl =
        [](inode&, open_file&, unsigned request, unsigned long argument) {
            // Requests are sorted out here because access() takes whatever is not a write for a
            // read.
            bool known =
                request == test_network::read_register || request == test_network::write_register;
            return known ? access(request, argument) : -ENOTTY;
        },
    .open = [](inode&, open_file&) { return 0; },
};

constinit misc_device_entry device = {
    .minor = MISC_DYNAMIC_MINOR,
    .name = test_network::registers_name,
    .operations = &operations,
};

} // namespace

int init_module()
{
    if (int error = misc_register(device))
        return error;
    // Taken only once registration has succeeded and not given back, this use keeps the module,
    // and with it the operations table, in place.
    module_use_get(&this_module);
    return 0;
}
