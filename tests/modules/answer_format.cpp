// An executable format whose files hold the bytes 0x34 0x12 at offset 2. Running one is running
// /bin/false.

#include "core/module.h"
#include "lib/string.h"
#include "support/check.h"
#include "vfs/exec.h"
#include "vfs/path.h"

namespace {

// Registers a binary format whose loader puts the path of another program in place of argument 0,
// opens that program and hands it back to the search for a format. Files without the two bytes get
// -ENOEXEC.
int load(binprm& program, entry_frame& frame)
{
    if (program.header[2] != 0x34 || program.header[3] != 0x12)
        return -ENOEXEC;

    const char* path = "/bin/false";
    remove_arg_zero(program);
    // Counts the path that the next line copies in; argument 0 was removed before, so the new name
    // takes its place.
    ++program.argc;
    CHECK_EQ(copy_strings_kernel({&path, 1}, program), 0);
    program.dentry = open_namei(path, 0, 0).take();
    CHECK(prepare_binprm(program) > 0);
    return search_binary_handler(program, frame);
}

constinit binfmt format{.module = &this_module, .load_program = load};

} // namespace

int init_module()
{
    CHECK_EQ(get_module_symbol(nullptr, "strlen"), address_of(&strlen));
    CHECK_EQ(get_module_symbol("answer_format", "strlen"), 0);
    CHECK_EQ(unregister_binfmt(&format), -EINVAL);
    CHECK_EQ(register_binfmt(&format), 0);
    CHECK_EQ(register_binfmt(&format), -EBUSY);
    return 0;
}

void cleanup_module()
{
    CHECK_EQ(unregister_binfmt(&format), 0);
}
