// The VR41xx processor. execute.cpp has the instruction set, memory.cpp the way from a virtual
// address to its bytes, and control.cpp the system coprocessor and the exceptions.
//
// Exceptions are precise: an operation that can fault returns false once it has raised one, and its
// instruction then changes nothing.
#pragma once

#include "cpu/bus.h"
#include "cpu/cache.h"
#include "cpu/history.h"
#include "cpu/instruction.h"
#include "cpu/page_shortcuts.h"
#include "cpu/tlb.h"
#include "support/clock.h"
#include "support/forced_lines.h"

#include <bitset>
#include <string>

namespace sim {

struct CpuOptions {
    u32 prid = 0x0c60;
    u32 config = 0x100258c0;
    bool caches = false;
    bool r4000_context = false;

    // Every processor but the VR41xx has an FP unit, whose implementation register reads as PRId.
    bool has_fpu() const { return (prid >> 8 & 0xff) != 0x0c; }
};

struct Exception {
    ExceptionCode code;
    u32 pc; // of the instruction itself, also in a delay slot
    u32 vector;
    bool from_user;
};

enum class Shutdown { hibernate, restart };

class CpuObserver {
public:
    // A jump has reached pc(), which is probably an address given to watch_arrival().
    virtual void arrived() = 0;
    // Only while single_step(true) is in force.
    virtual void before_instruction() = 0;
    virtual void exception_taken(const Exception& exception) = 0;
    virtual void exception_returned() = 0;
    virtual void duplicate_tlb_entry(u32 entry_hi) = 0;
    virtual void shut_down(Shutdown how) = 0;
    // The result for the guest, or nothing to leave its register alone.
    virtual std::optional<u32> guest_command(const std::string& line) = 0;

protected:
    ~CpuObserver() = default;
};

class Cpu {
public:
    struct Counters {
        u64 tlb_refills = 0;
        u64 data_cache_operations = 0;
        u64 instruction_cache_operations = 0;
        u32 deepest_stack = 0;
        u32 deepest_stack_pc = 0;
        // Where an interrupt could have come in kernel mode outside bottom halves, and how far a
        // run of bottom halves has taken the stack below the code it interrupted: together, a
        // bound.
        u32 deepest_open_stack = 0;
        u32 deepest_open_stack_pc = 0;
        u32 deepest_bottom_half = 0;
    };

    Cpu(const CpuOptions& options, Clock& clock, Bus& bus, CpuObserver& observer);

    std::array<u32, 32> r{};
    u32 hi = 0;
    u32 lo = 0;

    // Runs until the next event, or until something else needs the caller's attention.
    void run();

    u32 pc() const { return pc_; }
    void set_pc(u32 address);
    bool in_delay_slot() const { return slot_time_ == clock_.now; }
    bool in_user_mode() const { return user_mode_; }
    bool interrupts_enabled() const;
    u32 read_cp0(unsigned number) const;

    void set_input(unsigned input, bool level);
    void force_input(unsigned input, Drive how);
    void inject(ExceptionCode code, bool in_user_mode);

    void watch_arrival(u32 address) { watched_.set(watch_index(address)); }

    // A run of bottom halves starts, on the stack at $sp, counted from `base` above it.
    void begin_bottom_half(u32 base)
    {
        bottom_half_ = {.entry = r[reg::sp], .base = base, .floor = base};
    }
    bool ends_bottom_half() const { return bottom_half_.entry && r[reg::sp] == bottom_half_.entry; }
    void end_bottom_half();
    bool in_bottom_half() const { return bottom_half_.entry != 0; }
    void single_step(bool on);

    // The debugger's view of RAM, through the TLB and the data cache but without side effects.
    std::optional<u32> peek(u32 address, unsigned size = sizeof(u32));
    bool poke(u32 address, u8 value);

    const History& history() const { return history_; }
    const Counters& counters() const { return counters_; }

private:
    enum class Access { fetch, load, store };
    enum class Outcome { found, forbidden, no_entry, invalid, read_only };

    struct Translation {
        Outcome outcome;
        u32 physical = 0;
        bool cached = false;
        bool whole_page = true; // false for pages too small to have a shortcut
    };

    struct Injection {
        ExceptionCode code;
        bool in_user_mode;
    };

    static constexpr u32 watch_filter_size = 1 << 16;
    static u32 watch_index(u32 address) { return address / instruction_size % watch_filter_size; }

    // execute.cpp
    void run_freely();
    void step();
    void execute(Instruction i);
    void execute_regimm(Instruction i);
    void branch(Instruction i, bool taken);
    void branch_likely(Instruction i, bool taken);
    void jump(u32 target);
    void trap_if(bool condition);
    void set_unless_overflow(unsigned target, s64 result);
    void set_product(u64 product);
    void divide(s64 dividend, s64 divisor);
    void measure_stack(u32 new_sp);
    void measure_open_stack();
    void note_open_stack(u32 depth);
    bool on_task_stack(u32 sp) const;
    void answer_guest(Instruction i);
    u32 address_of(Instruction i) const { return r[i.rs()] + i.signed_immediate(); }
    template <class Value>
    void load(Instruction i);
    template <class Value>
    void store(Instruction i);

    // memory.cpp
    Translation translate(u32 address, Access access, bool user_mode) const;
    bool resolve(u32 address, unsigned size, Access access, Translation& where);
    u8* host_bytes(u32 address, const Translation& where, Access access);
    bool fetch_slowly(u32& word);
    bool read_slowly(u32 address, unsigned size, u32& value);
    bool write_slowly(u32 address, unsigned size, u32 value);
    void load_partial(Instruction i, bool left);
    void store_partial(Instruction i, bool left);
    void store_double(Instruction i);
    void operate_cache(Instruction i);
    bool read_text(u32 address, std::string& text);

    // fpu.cpp
    void execute_fp(Instruction i);
    void execute_cop1(Instruction i);
    void write_fcsr(u32 value);
    bool fp_condition(unsigned code) const;
    bool fp_stopped_by(u32 exceptions);
    template <class Float>
    Float fp_read(unsigned number) const;
    template <class Float>
    void fp_write(unsigned number, Float value);
    template <class Float>
    void fp_operate(Instruction i);
    template <class Float>
    void fp_arithmetic(Instruction i);
    template <class Float>
    void fp_compare(Instruction i);
    template <class Float>
    void fp_to_word(Instruction i, u32 rounding);
    template <class From, class To>
    void fp_convert(Instruction i);

    // control.cpp
    void execute_system(Instruction i);
    bool may_use_cp0();
    void write_cp0(unsigned number, u32 value);
    void read_tlb();
    void write_tlb(unsigned slot);
    void probe_tlb();
    void return_from_exception();
    void raise(ExceptionCode code, unsigned coprocessor = 0, u32 vector = general_vector);
    void raise_memory_fault(u32 address, Access access, Outcome outcome);
    std::optional<ExceptionCode> pending_exception() const;
    void take_pending_exception();
    void state_changed();
    u32 asid() const { return cp0_[cp0::entry_hi] & entry_hi::asid; }

    u32 pc_ = 0;
    u32 next_pc_ = 0;        // a branch changes this one, which gives the delay slot
    u32 executing_pc_ = 0;   // pc_ has moved on while an instruction executes
    Time slot_time_ = never; // when the instruction executing is in a delay slot
    Time arrival_ = never;   // when a jump to a watched address completes
    bool user_mode_ = false;
    bool single_step_ = false;

    u32 context_ = 0;
    u32 code_page_ = PageShortcuts::no_page;
    const u8* code_ = nullptr;

    Clock& clock_;
    Bus& bus_;
    CpuObserver& observer_;
    const CpuOptions options_;

    std::array<u32, 32> cp0_{};
    std::array<u32, 32> f_{}; // the FP registers
    u32 fcsr_ = 0;
    u32 inputs_ = 0;
    ForcedLines forced_inputs_;
    std::optional<Injection> injection_;
    Tlb tlb_;
    std::optional<Cache> secondary_cache_; // with --caches, where Config gives one
    Cache instruction_cache_;
    Cache data_cache_;
    Counters counters_;
    struct BottomHalf {
        u32 entry = 0; // $sp when it began, or 0 outside
        u32 base = 0;
        u32 floor = 0;
    } bottom_half_;

    PageShortcuts readable_;
    PageShortcuts writable_;
    std::bitset<watch_filter_size> watched_;
    History history_;
};

} // namespace sim
