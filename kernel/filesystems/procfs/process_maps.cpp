// "maps": a line for each area of a process. The file position is a line and a column, since the
// text as a whole never exists.

#include "private.h"

#include "cpu_board/user_access.h"
#include "lib/string.h"
#include "memory/address_space.h"
#include "vfs/devices.h"

namespace {

constexpr size_t COLUMNS_PER_LINE = PAGE_SIZE;
constexpr size_t PATH_COLUMN = 49;

// Makes the line in `page`. The path is built at the page's end first, and moves down from there.
std::string_view describe_area(const vm_area_struct& area, char* page)
{
    const inode* mapped = area.file ? &area.file->inode() : nullptr;
    const char* path =
        mapped ? d_path(*area.file->dentry, page + PATH_COLUMN + 1, PAGE_SIZE - PATH_COLUMN - 2)
               : nullptr;

    bounded_writer line{page, PAGE_SIZE};
    line.print("%08lx-%08lx %c%c%c%c %08x %s %u", area.start, area.end,
               area.has(AREA_READ) ? 'r' : '-', area.has(AREA_WRITE) ? 'w' : '-',
               area.has(AREA_EXEC) ? 'x' : '-', area.has(AREA_MAYSHARE) ? 's' : 'p', area.offset,
               kdevname(mapped ? mapped->device : NO_DEVICE), mapped ? mapped->number : 0);
    if (path) {
        line.repeat(' ', static_cast<int>(PATH_COLUMN - line.length()));
        size_t length = strlen(path);
        std::copy_n(path, length, page + PATH_COLUMN);
        page[PATH_COLUMN + length] = '\n';
        return {page, PATH_COLUMN + length + 1};
    }
    line.put('\n');
    return line.text();
}

const vm_area_struct* area_number(const mm_struct& mm, u64 number)
{
    const vm_area_struct* area = mm.areas.front();
    while (area && number--)
        area = area->next();
    return area;
}

long procfs_maps_read(open_file& file, user_ptr<char> buffer, size_t count, s64& position)
{
    owned_page page = owned_page::allocate();
    if (!page)
        return -ENOMEM;
    const task_record* task = task_of(file.inode());
    if (!task)
        return -EINVAL;

    // Copying may sleep, and only the areas of a reader that is alone in its space stay put.
    bool steady = task == current && task->mm->users == 1;
    size_t total = 0;
    for (auto* area = area_number(*task->mm, static_cast<u64>(position) / COLUMNS_PER_LINE); area;
         area = area->next()) {
        std::string_view line = describe_area(*area, page.text());
        line.remove_prefix(std::min<size_t>(position % COLUMNS_PER_LINE, line.size()));
        size_t length = std::min(line.size(), count - total);
        if (user_copy_out(buffer + total, line.data(), length))
            return total ? static_cast<long>(total) : -EFAULT;

        total += length;
        position = length < line.size() ? position + length
                                        : align_down(position, COLUMNS_PER_LINE) + COLUMNS_PER_LINE;
        if (total == count || (total && !steady))
            break;
    }
    return static_cast<long>(total);
}

constexpr open_file_operations maps_file_ops = {.read = procfs_maps_read};

} // namespace

constinit const inode_operations procfs_maps_ops = {.default_file_operations = &maps_file_ops};
