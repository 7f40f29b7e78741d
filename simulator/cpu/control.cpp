// The system coprocessor: its registers, the TLB instructions, and entering and leaving exceptions.
#include "cpu/cpu.h"

namespace sim {

namespace {

// Config gives each primary cache's size and line size, and whether there is a secondary cache
// and its line size; not its size, which is this one.
constexpr u32 secondary_cache_size = 1024 * kilobyte;

struct ConfigField {
    unsigned shift;
    u32 mask;

    // Gives the field as a small number, which serves as a shift: the default Config 0x100258c0
    // holds 4 in `instruction_size`, so 1 KB << 4 makes a 16 KB cache.
    u32 in(u32 config) const { return config >> shift & mask; }
};

namespace config {
constexpr ConfigField data_line{4, 1};
constexpr ConfigField instruction_line{5, 1};
constexpr ConfigField data_size{6, 7};
constexpr ConfigField instruction_size{9, 7};
constexpr ConfigField no_secondary{17, 1};
constexpr ConfigField secondary_line{22, 3};
constexpr u32 smallest_line = 16;
constexpr u32 smallest_primary = kilobyte;
} // namespace config

std::optional<Cache> secondary_cache(const CpuOptions& options, Bus& bus)
{
    if (!options.caches || config::no_secondary.in(options.config))
        return std::nullopt;
    return std::optional<Cache>{std::in_place, bus, secondary_cache_size,
                                config::smallest_line << config::secondary_line.in(options.config)};
}
constexpr u32 probe_failed = 0x80000000;
constexpr unsigned context_shift = 4;

// How Context is divided: `base_bits` belong to software and survive a fault, and the faulting
// address, shifted right by `pair_shift`, fills the bits below them from `context_shift` up.
struct ContextForm {
    unsigned pair_shift;
    u32 base_bits;
};

constexpr ContextForm context_form(bool r4000)
{
    return r4000 ? ContextForm{13, 0xff800000} : ContextForm{11, 0xfe000000};
}

// The bits that `write_cp0` lets a write change; it keeps the others as they are. The constructor
// and the TLB instructions store into `cp0_` directly and are not bound by this.
u32 writable_bits(unsigned number, const CpuOptions& options)
{
    switch (number) {
    case cp0::random:
    case cp0::bad_address:
    case cp0::prid:
        return 0;
    case cp0::index:
    case cp0::wired:
        // This works as a mask only while the TLB size is a power of two.
        return Tlb::size - 1;
    case cp0::entry_lo0:
    case cp0::entry_lo1:
        return 0x0fffffff;
    case cp0::context:
        return context_form(options.r4000_context).base_bits;
    case cp0::page_mask:
        return 0x0007f800;
    case cp0::entry_hi:
        return entry_hi::pair | entry_hi::asid;
    case cp0::cause:
        return cause::software_interrupts;
    case cp0::config:
        return cache_attribute_bits;
    default:
        return ~0U;
    }
}

} // namespace

// The secondary cache has to exist before the primary ones, which take a pointer to it. The order
// of the members in the class decides that, not the order of this list.
Cpu::Cpu(const CpuOptions& options, Clock& clock, Bus& bus, CpuObserver& observer)
    : clock_(clock), bus_(bus), observer_(observer), options_(options),
      secondary_cache_(secondary_cache(options, bus)),
      instruction_cache_(bus,
                         config::smallest_primary << config::instruction_size.in(options.config),
                         config::smallest_line << config::instruction_line.in(options.config),
                         secondary_cache_ ? &*secondary_cache_ : nullptr),
      data_cache_(bus, config::smallest_primary << config::data_size.in(options.config),
                  config::smallest_line << config::data_line.in(options.config),
                  secondary_cache_ ? &*secondary_cache_ : nullptr)
{
    cp0_[cp0::prid] = options.prid;
    cp0_[cp0::config] = options.config;
    cp0_[cp0::random] = Tlb::size - 1;
}

void Cpu::set_pc(u32 address)
{
    pc_ = address;
    next_pc_ = address + instruction_size;
    // A delay slot or an awaited arrival belongs to the path being left, so both are forgotten.
    slot_time_ = arrival_ = never;
}

void Cpu::single_step(bool on)
{
    single_step_ = on;
    clock_.stop_by(clock_.now);
}

u32 Cpu::read_cp0(unsigned number) const
{
    // Count is stored as its distance from the clock, so it advances without being touched:
    // writing 100 at time 1000 stores -900, and at time 1050 it reads as 150.
    if (number == cp0::count)
        return cp0_[number] + u32(clock_.now);
    // The input levels are kept outside `cp0_` and merged in here, input 2 as 0x400. Whoever tests
    // for interrupts must therefore read Cause through this method.
    if (number == cp0::cause)
        return cp0_[number] | (inputs_ | forced_inputs_.raised()) << interrupt_shift;
    return cp0_[number];
}

void Cpu::write_cp0(unsigned number, u32 value)
{
    if (number == cp0::count)
        value -= u32(clock_.now);
    else if (number == cp0::wired)
        cp0_[cp0::random] = Tlb::size - 1;
    else if (number == cp0::status)
        forced_inputs_.mask_changed(cp0_[number] >> interrupt_shift, value >> interrupt_shift);

    const u32 writable = writable_bits(number, options_);
    cp0_[number] = (cp0_[number] & ~writable) | (value & writable);
    state_changed();
}

// Brings everything that is derived from Status, Cause and EntryHi up to date.
void Cpu::state_changed()
{
    const u32 bits = cp0_[cp0::status];
    user_mode_ = (bits & status::mode) && !(bits & (status::exception_level | status::error_level));

    // `step` compares only the page with `code_page_`, not the context, so a change of mode or
    // ASID has to drop it. The data shortcuts are looked up with `context_` and can stay.
    if (const u32 context = PageShortcuts::context_for(user_mode_, asid()); context != context_) {
        context_ = context;
        code_page_ = PageShortcuts::no_page;
    }
    measure_open_stack();
    // A pending exception is taken only at the start of `run`, so the loop has to end now for it
    // to come before the next instruction.
    if (pending_exception())
        clock_.stop_by(clock_.now);
}

bool Cpu::may_use_cp0()
{
    if (!user_mode_ || cp0_[cp0::status] & status::cp0_usable)
        return true;
    raise(ExceptionCode::coprocessor_unusable, 0);
    return false;
}

void Cpu::execute_system(Instruction i)
{
    u32& random = cp0_[cp0::random];
    switch (i.system_op()) {
    case SystemOp::mfc0:
        r[i.rt()] = read_cp0(i.rd());
        break;
    case SystemOp::mtc0:
        write_cp0(i.rd(), r[i.rt()]);
        break;
    case SystemOp::tlbr:
        read_tlb();
        break;
    case SystemOp::tlbwi:
        write_tlb(cp0_[cp0::index] % Tlb::size);
        break;
    case SystemOp::tlbwr:
        // Moving on per write, not per cycle, keeps two refills from evicting each other forever.
        write_tlb(random);
        // Counts down to Wired and then starts again at the top, so this never replaces a slot
        // below Wired: with Wired at 2, slot 2 is followed by the last slot.
        random = random > cp0_[cp0::wired] ? random - 1 : Tlb::size - 1;
        break;
    case SystemOp::tlbp:
        probe_tlb();
        break;
    case SystemOp::eret:
        return_from_exception();
        break;
    case SystemOp::wait: // for a run with another processor's PRId
    case SystemOp::standby:
    case SystemOp::suspend:
        break;
    case SystemOp::hibernate:
        observer_.shut_down(Shutdown::hibernate);
        break;
    default:
        raise(ExceptionCode::reserved_instruction);
    }
}

void Cpu::read_tlb()
{
    const TlbEntry& entry = tlb_[cp0_[cp0::index] % Tlb::size];
    cp0_[cp0::entry_hi] = entry.hi;
    cp0_[cp0::entry_lo0] = entry.lo[0];
    cp0_[cp0::entry_lo1] = entry.lo[1];
    cp0_[cp0::page_mask] = entry.page_mask;
    state_changed();
}

void Cpu::write_tlb(unsigned slot)
{
    // `old` refers to the slot itself, so the shortcuts to the pages it mapped have to go before
    // the write below. An entry maps a pair of pages, hence twice the page size.
    const TlbEntry& old = tlb_[slot];
    readable_.forget(old.hi & old.pair_bits(), 2 * old.page_size());
    writable_.forget(old.hi & old.pair_bits(), 2 * old.page_size());
    code_page_ = PageShortcuts::no_page;

    tlb_.write(slot, {.hi = cp0_[cp0::entry_hi],
                      .lo = {cp0_[cp0::entry_lo0], cp0_[cp0::entry_lo1]},
                      .page_mask = cp0_[cp0::page_mask]});
    if (tlb_.has_twin(slot))
        observer_.duplicate_tlb_entry(cp0_[cp0::entry_hi]);
}

void Cpu::probe_tlb()
{
    cp0_[cp0::index] = tlb_.find(cp0_[cp0::entry_hi], asid()).value_or(probe_failed);
}

void Cpu::return_from_exception()
{
    u32& bits = cp0_[cp0::status];
    // The error level wins if both are set, and only that one is cleared, so it takes a second
    // return to clear the other.
    const bool from_error = bits & status::error_level;
    bits &= ~(from_error ? status::error_level : status::exception_level);
    set_pc(cp0_[from_error ? cp0::error_epc : cp0::epc]);
    history_.record(executing_pc_, pc_);
    state_changed();
    observer_.exception_returned();
}

void Cpu::raise(ExceptionCode code, unsigned coprocessor, u32 vector)
{
    // Put together first, because `user_mode_` is already that of the handler by the time the
    // observer is told.
    const Exception exception{code, executing_pc_, vector, user_mode_};
    u32& bits = cp0_[cp0::cause];

    // A fault inside a handler keeps the way back to the code that was first interrupted.
    if (!(cp0_[cp0::status] & status::exception_level)) {
        // In a delay slot the branch has to run again, so a fault at 0x1004 behind a branch at
        // 0x1000 gives EPC 0x1000. This must come before `set_pc`, which forgets the delay slot.
        cp0_[cp0::epc] = executing_pc_ - (in_delay_slot() ? instruction_size : 0);
        assign_bits(bits, cause::delay_slot, in_delay_slot());
    }
    bits &= cause::delay_slot | cause::software_interrupts;
    bits |= unsigned(code) << cause::code_shift | coprocessor << cause::coprocessor_shift;
    cp0_[cp0::status] |= status::exception_level;

    set_pc(vector);
    history_.record(executing_pc_, vector);
    state_changed();
    observer_.exception_taken(exception);
}

[[gnu::noinline]] void Cpu::raise_memory_fault(u32 address, Access access, Outcome outcome)
{
    const bool store = access == Access::store;
    cp0_[cp0::bad_address] = address;
    if (outcome == Outcome::forbidden)
        return raise(store ? ExceptionCode::address_store : ExceptionCode::address_load);

    const ContextForm form = context_form(options_.r4000_context);
    cp0_[cp0::context] &= form.base_bits;
    // For example, address 0x00403000 gives 0x8060 with a shift of 11 and 0x2010 with one of 13.
    cp0_[cp0::context] |= address >> form.pair_shift << context_shift;
    cp0_[cp0::entry_hi] = (address & entry_hi::pair) | asid();
    if (outcome == Outcome::read_only)
        return raise(ExceptionCode::tlb_modified);

    // Has to be decided before `raise` sets the exception level. A miss inside a handler goes to
    // the general vector, and so does an entry that is there but invalid.
    const bool refill =
        outcome == Outcome::no_entry && !(cp0_[cp0::status] & status::exception_level);
    counters_.tlb_refills += refill;
    raise(store ? ExceptionCode::tlb_store : ExceptionCode::tlb_load, 0,
          refill ? refill_vector : general_vector);
}

bool Cpu::interrupts_enabled() const
{
    constexpr u32 deciding =
        status::interrupt_enable | status::exception_level | status::error_level;
    return (cp0_[cp0::status] & deciding) == status::interrupt_enable;
}

// The exception that is due before the next instruction, if any.
std::optional<ExceptionCode> Cpu::pending_exception() const
{
    // An interrupt goes before an injected exception, which waits until the processor is in the
    // wanted mode and outside a handler.
    if (interrupts_enabled() && read_cp0(cp0::cause) & cp0_[cp0::status] & interrupt_bits)
        return ExceptionCode::interrupt;
    if (injection_ && injection_->in_user_mode == user_mode_ &&
        !(cp0_[cp0::status] & status::exception_level))
        return injection_->code;
    return std::nullopt;
}

void Cpu::take_pending_exception()
{
    const std::optional<ExceptionCode> code = pending_exception();
    if (!code)
        return;
    if (injection_ && injection_->code == *code)
        injection_.reset();
    // Between instructions this is still the address of the last one, but `raise` takes EPC from
    // it. If a delay slot comes next, `in_delay_slot` is already true and EPC goes back to the
    // branch.
    executing_pc_ = pc_;
    raise(*code);
}

void Cpu::set_input(unsigned input, bool level)
{
    assign_bits(inputs_, 1U << input, level);
    state_changed();
}

void Cpu::force_input(unsigned input, Drive how)
{
    forced_inputs_.drive(1U << input, how);
    state_changed();
}

void Cpu::inject(ExceptionCode code, bool in_user_mode)
{
    injection_ = {code, in_user_mode};
    state_changed();
}

} // namespace sim
