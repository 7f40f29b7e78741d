// Putting a file's segments into the current address space: programs, interpreters and libraries.

#include "private.h"

#include "abi/mman.h"
#include "cpu_board/cache.h"
#include "cpu_board/user_access.h"
#include "memory/address_space.h"
#include "vfs/descriptors.h"

#include <algorithm>

namespace {

// Loads ELF images and a.out interpreters into the current address space. For programs and
// interpreters, segment_table::read fetches the segment headers, and map_elf_image maps the
// loadable ones, gathers their bias and extent in a mapped_image and then supplies the zeros
// beyond the file's data. A library has a single loadable segment, which elf_library_loader maps
// by itself. The helpers that map memory take mmap_sem themselves, so a caller must not hold it.
constexpr size_t MAX_INTERPRETER_SEGMENTS = PAGE_SIZE / sizeof(elf::segment);
constexpr size_t MAX_LIBRARY_SEGMENTS = 2;

bool is_loaded(const elf::segment& segment)
{
    return segment.type == elf::segment_type::load;
}

unsigned protection_of(const elf::segment& segment)
{
    return (segment.flags & elf::segment_flag::read ? PROT_READ : 0) |
           (segment.flags & elf::segment_flag::write ? PROT_WRITE : 0) |
           (segment.flags & elf::segment_flag::execute ? PROT_EXEC : 0);
}

long map_segment(open_file& file, const elf::segment& segment, address_t bias, unsigned protection,
                 unsigned flags)
{
    // Mappings begin on page boundaries, so the start and the file offset both move back by the
    // same lead. With 4K pages, address 0x401234, offset 0x1234 and size 0x500 map 0x734 bytes at
    // 0x401000 from offset 0x1000. Address and offset must agree within the page for this to work.
    size_t lead = offset_in_page(segment.address);
    return map_for_exec(&file, page_align_down(bias + segment.address), segment.file_size + lead,
                        protection, flags, segment.offset - lead);
}

int map_zeros(address_t start, size_t length)
{
    semaphore_guard mapping{current->mm->mmap_sem};
    long result = do_brk(start, length);
    return is_error(result) ? static_cast<int>(result) : 0;
}

int elf_map_bss(address_t end_data, address_t end_bss)
{
    if (end_bss > USER_SPACE_END)
        return -EINVAL;
    // Only whole pages after the file data are added here. Data ending at 0x403450 and a bss
    // ending at 0x405100 give two pages from 0x404000; a bss that ends within the data's last page
    // needs none.
    address_t start = page_align_up(end_data);
    return start < end_bss ? map_zeros(start, page_align_up(end_bss) - start) : 0;
}

// The last page of file data also shows whatever follows in the file.
int elf_zero_bss_tail(address_t end_data)
{
    // For data ending at 0x403450 this is 0xbb0 bytes, and for data ending on a page boundary it
    // is 0.
    size_t tail = page_align_up(end_data) - end_data;
    return tail && user_clear(user_ptr<void>{end_data}, tail) ? -EFAULT : 0;
}

void note_segment(mapped_image& image, const elf::segment& segment)
{
    address_t start = image.load_bias + segment.address;
    address_t end_data = start + segment.file_size;

    image.start_code = std::min(image.start_code, start);
    if (segment.flags & elf::segment_flag::execute)
        image.end_code = std::max(image.end_code, end_data);
    // The writable flag belongs to the segment whose data ends highest, since that one's last page
    // is to be cleared. Of two that end alike, the later one decides.
    if (end_data >= image.end_data) {
        image.end_data = end_data;
        image.ends_writable = segment.flags & elf::segment_flag::write;
    }
    image.end_bss = std::max(image.end_bss, start + segment.memory_size);
}

} // namespace

long map_for_exec(open_file* file, address_t address, size_t length, unsigned protection,
                  unsigned flags, u32 offset)
{
    semaphore_guard mapping{current->mm->mmap_sem};
    return do_mmap(file, address, length, protection, flags, offset);
}

int segment_table::read(dentry& file, const elf::header& header)
{
    long size = header.segment_count * sizeof(elf::segment);
    // The entry size must match exactly, because the table is read straight into an array of
    // segments.
    if (header.segment_entry_size != sizeof(elf::segment) ||
        !holds_bytes(file, header.segment_table, size))
        return -ENOEXEC;
    entries_ = make_owned_array<elf::segment>(ALLOC_KERNEL, header.segment_count);
    if (!entries_)
        return -ENOMEM;

    long result = read_exec_to_kernel(file, header.segment_table, entries_.get(), size);
    if (result != size)
        return result < 0 ? static_cast<int>(result) : -ENOEXEC;
    // Set only after a complete read, so a failed one never announces entries that were not
    // filled.
    count_ = header.segment_count;
    return 0;
}

int map_elf_image(open_file& file, const elf::header& header, const segment_table& segments,
                  unsigned flags, mapped_image& image)
{
    // Of a shared object the system places the first segment, and the others follow from it.
    if (header.type == elf::file_type::executable)
        flags |= MAP_FIXED;

    bool first = true;
    for (const elf::segment& segment : segments) {
        if (!is_loaded(segment))
            continue;

        long placed = map_segment(file, segment, image.load_bias, protection_of(segment), flags);
        if (is_error(placed))
            return static_cast<int>(placed);
        if (std::exchange(first, false)) {
            // The bias is the distance between where the first segment was asked for and where it
            // landed. A first segment at address 0 placed at 0x2aaa8000 gives that value, and one
            // at 0x40200 then goes to 0x2aae8200.
            image.load_bias = placed - page_align_down(segment.address);
            image.load_address = image.load_bias + segment.address - segment.offset;
            // From here on the segments must keep their distances, so the system may no longer
            // choose the place.
            flags |= MAP_FIXED;
        }
        note_segment(image, segment);
    }

    // Needs the highest ends over all segments, so it has to wait for the loop to finish.
    if (int error = elf_map_bss(image.end_data, image.end_bss))
        return error;
    // A page that the program may not write cannot be cleared either, and keeps what the file has
    // after the segment's data.
    return image.ends_writable ? elf_zero_bss_tail(image.end_data) : 0;
}

// Every failure comes back as NO_ENTRY, whatever its cause, and load_address is only written on
// success.
address_t elf_interp_loader(const elf::header& header, dentry& file, address_t& load_address)
{
    if (!is_elf_program(header, file) || header.segment_count > MAX_INTERPRETER_SEGMENTS)
        return NO_ENTRY;

    segment_table segments;
    loader_file opened;
    mapped_image image;
    if (segments.read(file, header) || opened.open(file) ||
        map_elf_image(opened.file(), header, segments, MAP_PRIVATE | MAP_DENYWRITE, image))
        return NO_ENTRY;

    load_address = image.load_bias;
    return image.load_bias + header.entry;
}

address_t aout_interp_loader(const aout_header& header, dentry& file)
{
    constexpr u32 paged_text_offset = 1024;
    using enum aout_header::magic_number;
    // The text follows the header directly in a plain file and starts at 1024 in a paged one. In a
    // compact file it counts from offset 0, so the header is loaded along with it, one page up in
    // memory.
    u32 offset = header.magic == plain   ? sizeof header
                 : header.magic == paged ? paged_text_offset
                                         : 0;
    address_t start = header.magic == compact ? PAGE_SIZE : 0;

    // Added up in 64 bits, since the 32-bit sizes from the header could wrap around and pass the
    // check.
    u64 end = u64{start} + header.text_size + header.data_size;
    if (end + header.bss_size > USER_SPACE_END)
        return NO_ENTRY;

    size_t size = header.text_size + header.data_size;
    if (map_zeros(start, size) || read_exec(file, offset, user_ptr<char>{start}, size) < 0)
        return NO_ENTRY;
    // The code was written as data, so the caches must be flushed before it can be fetched as
    // instructions.
    flush_cache_all();
    return map_zeros(page_align_up(start + size), header.bss_size) ? NO_ENTRY : header.entry;
}

bool is_elf_program(const elf::header& header, const dentry& file)
{
    return header.is_for_mips() && can_be_mapped(file) &&
           (header.type == elf::file_type::executable || header.type == elf::file_type::shared);
}

int elf_library_loader(unsigned descriptor)
{
    ref<open_file> file = file_from_descriptor(descriptor);
    if (!file || !file->operation(&open_file_operations::read))
        return -EACCES;

    elf::header header;
    {
        // The header is a kernel buffer passed as a user pointer, which the guard permits; the
        // block ends that right after the read.
        kernel_segment_guard kernel_memory;
        if (file->operations->read(*file, as_user_ptr(&header).as<char>(), sizeof header,
                                   file->position) != sizeof header)
            return -ENOEXEC;
    }
    if (!is_elf_program(header, *file->dentry) || header.type != elf::file_type::executable ||
        header.segment_count > MAX_LIBRARY_SEGMENTS)
        return -ENOEXEC;

    segment_table segments;
    if (int error = segments.read(*file->dentry, header))
        return error == -ENOMEM ? error : -ENOEXEC;
    // Exactly one loadable segment also ensures that the search below finds something.
    if (std::count_if(segments.begin(), segments.end(), is_loaded) != 1)
        return -ENOEXEC;

    const elf::segment& segment = *std::find_if(segments.begin(), segments.end(), is_loaded);
    long placed = map_segment(*file, segment, 0, PROT_READ | PROT_WRITE | PROT_EXEC,
                              MAP_FIXED | MAP_PRIVATE | MAP_DENYWRITE);
    if (is_error(placed))
        return static_cast<int>(placed);

    address_t end_data = segment.address + segment.file_size;
    // The segment was mapped writable whatever its own flags say, so its tail can be cleared
    // without the test that map_elf_image needs.
    if (int error = elf_zero_bss_tail(end_data))
        return error;
    return elf_map_bss(end_data, segment.address + segment.memory_size);
}
