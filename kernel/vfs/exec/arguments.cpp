// The argument space: where a new program's strings wait until it has a stack.
//
// Strings are stored downwards from the top, and a page is only allocated once it is written. In
// the end the pages themselves become the top of the stack.

#include "private.h"

#include "cpu_board/user_access.h"
#include "memory/address_space.h"

#include <algorithm>

namespace {

constexpr size_t ARGUMENT_SPACE_SIZE = binprm::page_count * PAGE_SIZE;
constexpr address_t ARGUMENT_SPACE_BASE = USER_SPACE_END - ARGUMENT_SPACE_SIZE;

int store_string(binprm& program, user_ptr<const char> text)
{
    size_t size = text ? user_string_size(text) : 0;
    if (size == 0)
        return -EFAULT;
    if (size > program.p)
        return -E2BIG;
    program.p -= size;

    for (size_t done = 0; done < size;) {
        address_t position = program.p + done;
        address_t& page = program.pages[position / PAGE_SIZE];
        if (!page)
            page = owned_page::allocate_zeroed(ALLOC_USER).release();
        if (!page)
            return -ENOMEM;

        size_t piece = std::min<size_t>(size - done, PAGE_SIZE - offset_in_page(position));
        char* destination = pointer_to<char>(page + offset_in_page(position));
        if (user_copy_in(destination, text + done, piece))
            return -EFAULT;
        done += piece;
        // Another thread may have overwritten the terminator since it was found.
        if (done == size)
            destination[piece - 1] = '\0';
    }
    return 0;
}

} // namespace

binprm::binprm(const char* path, ref<struct dentry> file)
    : p(ARGUMENT_SPACE_SIZE - sizeof(address_t)), dentry(std::move(file)), filename(path)
{}

binprm::~binprm()
{
    for (address_t page : pages) {
        if (page)
            free_pages(page, 0);
    }
}

int count_user_pointers(user_string_array strings)
{
    if (!strings)
        return 0;

    // Each string takes at least its terminator, so a longer list could never be stored: stop
    // before a list of a whole address space's worth of pointers keeps the caller here.
    constexpr int most_strings = ARGUMENT_SPACE_SIZE - sizeof(address_t);
    for (int count = 0; count <= most_strings; ++count) {
        user_ptr<const char> text;
        if (int error = user_read_value(text, strings + count))
            return error;
        if (!text)
            return count;
    }
    return -E2BIG;
}

int copy_user_strings(int count, user_string_array strings, binprm& program)
{
    while (count--) {
        user_ptr<const char> text;
        if (int error = user_read_value(text, strings + count))
            return error;
        if (int error = store_string(program, text))
            return error;
    }
    return 0;
}

int copy_strings_kernel(std::span<const char* const> strings, binprm& program)
{
    kernel_segment_guard kernel_memory;
    return copy_user_strings(static_cast<int>(strings.size()),
                             user_string_array{address_of(strings.data())}, program);
}

void remove_arg_zero(binprm& program)
{
    if (program.argc == 0)
        return;

    char byte;
    do {
        byte = pointer_to<char>(program.pages[program.p / PAGE_SIZE])[offset_in_page(program.p)];
        ++program.p;
    } while (byte);
    --program.argc;
}

int setup_arg_pages(binprm& program)
{
    program.p += ARGUMENT_SPACE_BASE;
    program.exec += ARGUMENT_SPACE_BASE;
    if (program.loader)
        program.loader += ARGUMENT_SPACE_BASE;

    mm_struct& mm = *current->mm;
    semaphore_guard mapping{mm.mmap_sem};
    owned_area stack = make_area(mm, page_align_down(program.p), USER_SPACE_END,
                                 AREA_ACCESS | AREA_MAYACCESS | AREA_GROWSDOWN);
    if (!stack)
        return -ENOMEM;
    address_t start = stack->start;
    mm.total_vm = stack->size() / PAGE_SIZE;
    insert_vm_struct(mm, *stack.release());

    // A page below the area held a string that was removed again; it stays the record's to free.
    for (address_t address = start; address < USER_SPACE_END; address += PAGE_SIZE) {
        address_t page =
            std::exchange(program.pages[(address - ARGUMENT_SPACE_BASE) / PAGE_SIZE], 0);
        if (!page)
            continue;
        if (!put_dirty_page(*current, page, address))
            return -ENOMEM;
        ++mm.rss;
    }
    return 0;
}
