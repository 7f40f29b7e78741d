// Core files: an ELF header, a segment for the notes and one for each area, the notes, and from
// the next page boundary the contents of the areas that a debugger cannot find elsewhere.
//
// The dying task is its address space's only user, so the areas stand still while it sleeps.

#include "private.h"

#include "core/clock.h"
#include "core/printk.h"
#include "cpu_board/thread.h"
#include "cpu_board/user_access.h"
#include "lib/scope_exit.h"
#include "lib/string.h"
#include "memory/address_space.h"

#include <algorithm>
#include <bit>

namespace {

// Writes the core file of the current task. elf_core_dump checks that a dump is allowed, opens and
// empties the file, gathers the notes and leaves the rest to write_core, which writes the parts in
// file order. count_segments settles beforehand how many areas take part, and dumped_size tells
// how much of an area goes into the file. The segment headers and the contents both rely on its
// answer staying the same, and the first write that fails ends the dump.
template <elf::note_type Type, typename Data>
struct core_note {
    elf::core_note_header header{.data_size = sizeof(Data), .type = Type};
    Data data{};
};

struct core_notes {
    core_note<elf::note_type::process_status, elf::process_status> status;
    core_note<elf::note_type::process_info, elf::process_info> info;
    core_note<elf::note_type::task, u8[elf::task_note_size]> task;
    core_note<elf::note_type::fp_registers, u32[elf::fp_note_size / sizeof(u32)]> fp;

    // The floating point note has to stay the last member: it is left out simply by writing fewer
    // bytes.
    size_t size() const { return sizeof *this - (status.data.has_fp_registers ? 0 : sizeof fp); }
};

template <typename Note>
void describe_family(Note& note)
{
    note.pid = current->pid;
    note.parent = current->parent->pid;
    note.group = current->pgrp;
    note.session = current->session;
}

void describe_status(elf::process_status& status, int signal, const entry_frame& frame)
{
    status.signal = signal;
    status.current_signal = static_cast<s16>(signal);
    status.pending = current->signal.words[0];
    status.blocked = current->blocked.words[0];
    describe_family(status);
    status.user_time = ticks_to_time_value(current->user_time);
    status.system_time = ticks_to_time_value(current->system_time);
    status.children_user_time = ticks_to_time_value(current->children_user_time);
    status.children_system_time = ticks_to_time_value(current->children_system_time);

    // The frame's argument words are the kernel's scratch space.
    memcpy(status.registers, &frame, sizeof frame);
    // This clears the start of the copy, so it relies on the argument words being the first member
    // of the frame.
    memset(status.registers, 0, sizeof frame.arguments);
}

void describe_process(elf::process_info& info)
{
    constexpr std::string_view state_letters = "RSDZTD";
    constexpr int priority_of_nice_zero = 15;

    // State 0 stays 0, and otherwise the lowest set bit counts from 1. State 4 has two trailing
    // zeros, which gives 3 and the letter 'Z'; a number past the end of the letters gives '.'.
    info.state = current->state ? 1 + std::countr_zero<unsigned>(current->state) : 0;
    info.state_letter = info.state < state_letters.size() ? state_letters[info.state] : '.';
    info.zombie = info.state_letter == 'Z';
    info.nice = static_cast<s8>(current->priority - priority_of_nice_zero);
    info.flags = current->flags;
    info.uid = current->uid;
    info.gid = current->gid;
    describe_family(info);
    memcpy(info.name, current->comm, sizeof info.name);

    const mm_struct& mm = *current->mm;
    size_t length = std::min<size_t>(mm.arg_end - mm.arg_start, sizeof info.arguments - 1);
    // Bytes that could not be copied are taken off, so unreadable arguments only shorten the text.
    // The limit above leaves the last byte of the zeroed field as terminator.
    length -= user_copy_in(info.arguments, user_ptr<const char>{mm.arg_start}, length);
    // The terminators between the arguments become spaces, so "ls" and "-l" read as one line.
    std::replace(info.arguments, info.arguments + length, '\0', ' ');
}

void fill_notes(core_notes& notes, int signal, const entry_frame& frame)
{
    describe_status(notes.status.data, signal, frame);
    describe_process(notes.info.data);
    memcpy(notes.task.data, static_cast<const void*>(current),
           std::min(sizeof notes.task.data, sizeof *current));

    u32 fp_state[FP_STATE_WORDS];
    // This flag also decides the size of the notes, so it must be settled before write_core asks
    // for it.
    notes.status.data.has_fp_registers = copy_fp_state_for_core(frame, fp_state);
    if (notes.status.data.has_fp_registers)
        std::ranges::copy(fp_state, notes.fp.data);
}

// Zero means that the area still gets a segment header, but no contents.
size_t dumped_size(const vm_area_struct& area)
{
    bool dumped = area.has(AREA_ACCESS) && !area.has(AREA_IO) &&
                  area.has(AREA_WRITE | AREA_GROWSDOWN | AREA_GROWSUP);
    return dumped ? area.size() : 0;
}

// How many areas, from the lowest, stay below the limit and within the header's count.
u16 count_segments(u32 limit)
{
    u16 count = 0;
    size_t total = 0;
    for (const vm_area_struct& area : current->mm->areas) {
        total += dumped_size(area);
        // The area that brings the total up to the limit is left out with all above it: for a
        // limit of 100K and areas of 40K, 0 and 70K the count is 2. The count stops one short of
        // the type's maximum because write_core adds the segment for the notes.
        if (total >= limit || count == UINT16_MAX - 1)
            break;
        ++count;
    }
    return count;
}

// Also for user memory: as a user's buffer, the stack would be refused for ending where the
// kernel's segment starts.
bool core_dump_write(open_file& file, address_t start, size_t size)
{
    kernel_segment_guard any_memory;
    // A short write counts as a failure too.
    return file.operations->write(file, user_ptr<const char>{start}, size, file.position) ==
           static_cast<long>(size);
}

template <typename Record>
bool write_record(open_file& file, const Record& record, size_t size = sizeof(Record))
{
    return core_dump_write(file, address_of(&record), size);
}

elf::header core_header(u16 segments)
{
    return {
        .magic = elf::magic,
        .word_class = elf::class_32,
        .byte_order = elf::little_endian,
        .identification_version = elf::current_version,
        .type = elf::file_type::core,
        .machine = elf::machine_mips,
        .version = elf::current_version,
        .segment_table = sizeof(elf::header),
        .header_size = sizeof(elf::header),
        .segment_entry_size = sizeof(elf::segment),
        .segment_count = segments,
    };
}

// A file size of 0 beside the full memory size tells a debugger that the area existed but that its
// contents are not in the file.
elf::segment segment_for(const vm_area_struct& area, u32 offset)
{
    return {
        .type = elf::segment_type::load,
        .offset = offset,
        .address = area.start,
        .file_size = dumped_size(area),
        .memory_size = area.size(),
        .flags = (area.has(AREA_READ) ? elf::segment_flag::read : 0) |
                 (area.has(AREA_WRITE) ? elf::segment_flag::write : 0) |
                 (area.has(AREA_EXEC) ? elf::segment_flag::execute : 0),
        .alignment = PAGE_SIZE,
    };
}

// Calls `step` for the lowest `count` areas, as long as it succeeds.
template <typename Step>
bool for_lowest_areas(unsigned count, Step step)
{
    // The count must not exceed the number of areas, as the list's end is not checked;
    // count_segments provides such a count.
    for (const vm_area_struct* area = current->mm->areas.front(); count--; area = area->next()) {
        if (!step(*area))
            return false;
    }
    return true;
}

void write_core(open_file& file, const core_notes& notes, u16 areas)
{
    // The notes follow the ELF header and all segment headers. With ELF's 52 and 32 bytes for
    // these, three areas put the notes at 52 + 4 * 32 = 180.
    const elf::segment note_segment{
        .type = elf::segment_type::note,
        .offset = sizeof(elf::header) + (areas + 1) * sizeof(elf::segment),
        .file_size = notes.size(),
    };
    const u32 data_start = page_align_up(note_segment.offset + note_segment.file_size);
    u32 data_end = data_start;

    // Each header takes the current end as its offset and moves the end on. From 0x1000, areas
    // dumping 0x2000, 0 and 0x1000 bytes get the offsets 0x1000, 0x3000 and 0x3000, and the end
    // becomes 0x4000.
    auto write_segment = [&](const vm_area_struct& area) {
        return write_record(
            file, segment_for(area, std::exchange(data_end, data_end + dumped_size(area))));
    };
    auto write_contents = [&](const vm_area_struct& area) {
        return !dumped_size(area) || core_dump_write(file, area.start, area.size());
    };

    // The order of these calls is the layout of the file, and the seek skips the gap between the
    // notes and the page boundary.
    bool written = write_record(file, core_header(areas + 1)) && write_record(file, note_segment) &&
                   for_lowest_areas(areas, write_segment) &&
                   write_record(file, notes, notes.size()) && seek_exactly(file, data_start) &&
                   for_lowest_areas(areas, write_contents);
    if (written && file.position != data_end)
        printk("elf_core_dump: file position (%ld) != offset (%ld)\n",
               static_cast<long>(file.position), static_cast<long>(data_end));
}

// The file is only emptied once it is known not to be somebody's other file as well.
bool prepare_core_file(open_file& file)
{
    inode& node = file.inode();
    return node.link_count <= 1 && node.is_regular() &&
           node.operation(&inode_operations::default_file_operations) &&
           file.operation(&open_file_operations::write) && truncate_dentry(*file.dentry, 0) == 0;
}

} // namespace

bool elf_core_dump(int signal, entry_frame& frame)
{
    u32 limit = current->rlim[RLIMIT_CORE].current;
    if (!current->dumpable || limit < PAGE_SIZE || current->mm->users != 1)
        return false;
    // Cleared before the work starts, so a second dump of this task is turned away by the check
    // above.
    current->dumpable = false;

    // Allocated before the file is opened, so that a lack of memory leaves an existing core file
    // untouched.
    owned<core_notes> notes = make_owned<core_notes>(ALLOC_KERNEL);
    if (!notes)
        return false;

    error_or<ref<open_file>> file =
        filp_open("core", O_RDWR | O_CREAT | O_NOFOLLOW, S_IRUSR | S_IWUSR);
    if (!file)
        return false;
    scope_exit close{[&] { filp_close(file.take(), nullptr); }};
    if (!prepare_core_file(*file))
        return false;

    // Set before the notes are filled, which copy the flags. It stays set, and the result is true,
    // even if the writing stops halfway.
    current->flags |= task_flag::dumped_core;
    fill_notes(*notes, signal, frame);
    write_core(*file, *notes, count_segments(limit));
    return true;
}
