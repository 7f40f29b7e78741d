// The integer instruction set and the loop that runs it. Everything on the common path is inlined
// into run_freely(); whatever is rare leaves this file.
#include "cpu/cpu.h"

namespace sim {

[[gnu::always_inline]] inline void Cpu::step()
{
    constexpr u32 page_and_alignment = PageShortcuts::page_bits | (instruction_size - 1);

    executing_pc_ = pc_;
    u32 word;
    // The alignment bits take part in the comparison, so that a misaligned `pc_` does not match a
    // page's address but goes to `fetch_slowly`.
    if ((pc_ & page_and_alignment) == code_page_) [[likely]] {
        word = read_bytes(code_ + pc_ % PageShortcuts::page_size, instruction_size);
    } else if (u32 fetched; fetch_slowly(fetched)) {
        word = fetched;
    } else {
        ++clock_.now;
        return;
    }

    // Both move on before the instruction executes, so a taken branch has only to change
    // `next_pc_` and its delay slot still runs. For an instruction at 0x1000, `execute` sees `pc_`
    // at 0x1004 and `next_pc_` at 0x1008.
    pc_ = next_pc_;
    next_pc_ += instruction_size;
    execute({word});
    // Instructions may write register 0 like any other; clearing it here saves a check in each of
    // them.
    r[reg::zero] = 0;
    ++clock_.now;
}

void Cpu::branch(Instruction i, bool taken)
{
    // The next instruction is in a delay slot even if the branch is not taken. `in_delay_slot`
    // compares this time with the clock, so the mark runs out by itself one tick later.
    slot_time_ = clock_.now + 1;
    if (taken)
        next_pc_ = i.branch_target(pc_);
}

void Cpu::branch_likely(Instruction i, bool taken)
{
    if (taken) {
        branch(i, true);
    } else {
        // Skips the delay slot, which a likely branch runs only when taken: from 0x1000 execution
        // goes on at 0x1008.
        pc_ = next_pc_;
        next_pc_ += instruction_size;
    }
}

void Cpu::jump(u32 target)
{
    slot_time_ = clock_.now + 1;
    next_pc_ = target;
    // The filter has one bit per index, shared by addresses 256 KB apart, so a hit may really
    // belong to another address.
    if (watched_[watch_index(target)]) [[unlikely]] {
        // A jump at time 100 has its delay slot at 101 and arrives at 102.
        arrival_ = slot_time_ + 1;
        clock_.stop_by(arrival_);
    }
}

void Cpu::trap_if(bool condition)
{
    if (condition)
        raise(ExceptionCode::trap);
}

void Cpu::set_unless_overflow(unsigned target, s64 result)
{
    // On overflow the target keeps its old value. 0x7fffffff + 1 is positive in 64 bits but
    // negative once cut to 32, so the two differ.
    if (result != s32(result))
        raise(ExceptionCode::overflow);
    else
        r[target] = u32(result);
}

void Cpu::set_product(u64 product)
{
    lo = u32(product);
    hi = u32(product >> 32);
}

// In 64 bits, so that the most negative number divided by -1 is no trouble to the host.
void Cpu::divide(s64 dividend, s64 divisor)
{
    // Division by zero raises nothing: 7 / 0 gives -1 in `lo`, -7 / 0 gives 1, and `hi` gets the
    // dividend. `divu` passes its operands zero-extended, so there the result is all ones.
    lo = u32(divisor ? dividend / divisor : dividend < 0 ? 1 : -1);
    hi = u32(divisor ? dividend % divisor : dividend);
}

// A task's kernel stack grows down from the end of the block that register 28 points at.
constexpr u32 task_block_size = 8 * kilobyte;

bool Cpu::on_task_stack(u32 sp) const
{
    const u32 block = r[reg::current_task];
    // The subtraction wraps for an `sp` below the block, and `<=` lets in an empty stack, whose
    // pointer is at the very end. The other checks reject a register 28 that cannot be a task's
    // block.
    return sp - block <= task_block_size && segment::is_unmapped(block) &&
           block % task_block_size == 0;
}

// Called before $sp changes, so `on_task_stack` checks the old pointer. A new one that runs past
// the bottom of the block is still counted, as a depth of more than 8 KB.
void Cpu::measure_stack(u32 new_sp)
{
    const u32 block = r[reg::current_task];
    const s32 depth = s32(block + task_block_size - new_sp);
    // The usual way out, as this depth cannot beat the open maximum. The comparison is signed, so
    // a pointer just above the block's end, with a negative depth, leaves here too. Bottom halves
    // go on, because their floor is tracked separately.
    if (depth <= s32(counters_.deepest_open_stack) && !bottom_half_.entry) [[likely]]
        return;
    if (!on_task_stack(r[reg::sp]))
        return;
    if (depth > s32(counters_.deepest_stack)) {
        counters_.deepest_stack = depth;
        counters_.deepest_stack_pc = executing_pc_;
    }
    if (bottom_half_.entry)
        bottom_half_.floor = std::min(bottom_half_.floor, new_sp);
    else if (!user_mode_ && interrupts_enabled())
        note_open_stack(u32(depth));
}

// Also where interrupts come back on, at a depth reached while they were off.
void Cpu::measure_open_stack()
{
    if (user_mode_ || !interrupts_enabled() || bottom_half_.entry || !on_task_stack(r[reg::sp]))
        return;
    note_open_stack(r[reg::current_task] + task_block_size - r[reg::sp]);
}

void Cpu::note_open_stack(u32 depth)
{
    if (depth > counters_.deepest_open_stack) {
        counters_.deepest_open_stack = depth;
        counters_.deepest_open_stack_pc = executing_pc_;
    }
}

void Cpu::end_bottom_half()
{
    // The stack grows down, so the run's depth is the base less the lowest pointer: 0x80101f00 and
    // 0x80101c00 give 0x300.
    counters_.deepest_bottom_half =
        std::max(counters_.deepest_bottom_half, bottom_half_.base - bottom_half_.floor);
    bottom_half_ = {};
}

[[gnu::noinline]] void Cpu::answer_guest(Instruction i)
{
    if (i.word == ask_instruction_count) {
        r[reg::v0] = u32(clock_.now);
        r[reg::v1] = u32(clock_.now >> 32);
    } else if (std::string line; i.word == ask_script_line && read_text(r[reg::a0], line)) {
        r[reg::v0] = observer_.guest_command(line).value_or(r[reg::v0]);
    }
}

template <class Value>
[[gnu::always_inline]] inline void Cpu::load(Instruction i)
{
    const u32 address = address_of(i);
    // On a miss `read_slowly` may raise, and then the register keeps its value. The cast to
    // `Value` extends the sign where there is one: byte 0x80 becomes 0xffffff80 as `s8` and 0x80
    // as `u8`.
    if (const u8* bytes = readable_.find(address, sizeof(Value), context_))
        r[i.rt()] = Value(read_bytes(bytes, sizeof(Value)));
    else if (u32 value; read_slowly(address, sizeof(Value), value))
        r[i.rt()] = Value(value);
}

template <class Value>
[[gnu::always_inline]] inline void Cpu::store(Instruction i)
{
    const u32 address = address_of(i);
    if (u8* bytes = writable_.find(address, sizeof(Value), context_))
        write_bytes(bytes, sizeof(Value), r[i.rt()]);
    else
        write_slowly(address, sizeof(Value), r[i.rt()]);
}

// clang-format off
[[gnu::always_inline]] inline void Cpu::execute(Instruction i)
{
    // `s` is a copy but `t` refers to the register itself. Thus `jalr` can overwrite its own
    // source with the link and still jump to the old value.
    const u32 s = r[i.rs()];
    u32& t = r[i.rt()];
    const auto d = [&]() -> u32& { return r[i.rd()]; };
    const auto transfer = [&](u32 target) { history_.record(executing_pc_, target); jump(target); };

    switch (i.op()) {
    case Op::sll:   d() = t << i.shift(); break;
    case Op::srl:   d() = t >> i.shift(); break;
    case Op::sra:   d() = s32(t) >> i.shift(); break;
    case Op::sllv:  d() = t << s % 32; break;
    case Op::srlv:  d() = t >> s % 32; break;
    case Op::srav:  d() = s32(t) >> s % 32; break;

    case Op::add:   set_unless_overflow(i.rd(), s64(s32(s)) + s32(t)); break;
    case Op::sub:   set_unless_overflow(i.rd(), s64(s32(s)) - s32(t)); break;
    case Op::addi:  set_unless_overflow(i.rt(), s64(s32(s)) + s32(i.signed_immediate())); break;
    case Op::addu:  d() = s + t; break;
    case Op::subu:  d() = s - t; break;
    case Op::and_:  d() = s & t; break;
    case Op::or_:   d() = s | t; break;
    case Op::xor_:  d() = s ^ t; break;
    case Op::nor:   d() = ~(s | t); break;
    case Op::slt:   d() = s32(s) < s32(t); break;
    case Op::sltu:  d() = s < t; break;
    case Op::slti:  t = s32(s) < s32(i.signed_immediate()); break;
    case Op::sltiu: t = s < i.signed_immediate(); break;
    case Op::andi:  t = s & i.immediate(); break;
    case Op::xori:  t = s ^ i.immediate(); break;
    case Op::lui:   t = i.immediate() << 16; break;
    case Op::addiu:
        if (i.rt() == reg::sp)
            measure_stack(s + i.signed_immediate());
        t = s + i.signed_immediate();
        break;
    // Register 0 cannot change, so an `ori` to it is free to carry requests from the guest.
    case Op::ori:
        if (i.rt() == reg::zero) [[unlikely]]
            answer_guest(i);
        else
            t = s | i.immediate();
        break;

    case Op::mfhi:  d() = hi; break;
    case Op::mflo:  d() = lo; break;
    case Op::mthi:  hi = s; break;
    case Op::mtlo:  lo = s; break;
    case Op::mult:  set_product(s64(s32(s)) * s32(t)); break;
    case Op::multu: set_product(u64(s) * t); break;
    case Op::div:   divide(s32(s), s32(t)); break;
    case Op::divu:  divide(s, t); break;

    case Op::j:     jump(i.jump_target(pc_)); break;
    // The link is the address after the delay slot, and has to be read from `next_pc_` before
    // `jump` changes that.
    case Op::jal:   r[reg::ra] = next_pc_; transfer(i.jump_target(pc_)); break;
    case Op::jr:    transfer(s); break;
    case Op::jalr:  d() = next_pc_; transfer(s); break;
    case Op::beq:   branch(i, s == t); break;
    case Op::bne:   branch(i, s != t); break;
    case Op::blez:  branch(i, s32(s) <= 0); break;
    case Op::bgtz:  branch(i, s32(s) > 0); break;
    case Op::beql:  branch_likely(i, s == t); break;
    case Op::bnel:  branch_likely(i, s != t); break;
    case Op::blezl: branch_likely(i, s32(s) <= 0); break;
    case Op::bgtzl: branch_likely(i, s32(s) > 0); break;
    case Op::regimm: execute_regimm(i); break;

    case Op::lb:    load<s8>(i); break;
    case Op::lbu:   load<u8>(i); break;
    case Op::lh:    load<s16>(i); break;
    case Op::lhu:   load<u16>(i); break;
    case Op::lw:    load<u32>(i); break;
    case Op::lwl:   load_partial(i, true); break;
    case Op::lwr:   load_partial(i, false); break;
    case Op::sb:    store<u8>(i); break;
    case Op::sh:    store<u16>(i); break;
    case Op::sw:    store<u32>(i); break;
    case Op::swl:   store_partial(i, true); break;
    case Op::swr:   store_partial(i, false); break;
    case Op::sd:    store_double(i); break;
    case Op::sync:  break;

    case Op::tge:   trap_if(s32(s) >= s32(t)); break;
    case Op::tgeu:  trap_if(s >= t); break;
    case Op::tlt:   trap_if(s32(s) < s32(t)); break;
    case Op::tltu:  trap_if(s < t); break;
    case Op::teq:   trap_if(s == t); break;
    case Op::tne:   trap_if(s != t); break;
    case Op::syscall: raise(ExceptionCode::syscall); break;
    case Op::break_:  raise(ExceptionCode::breakpoint); break;

    case Op::cop0:  if (may_use_cp0()) execute_system(i); break;
    case Op::cache: if (may_use_cp0()) operate_cache(i); break;
    case Op::cop1: case Op::lwc1: case Op::ldc1: case Op::swc1: case Op::sdc1:
        execute_fp(i);
        break;
    case Op::cop2: case Op::lwc2: case Op::ldc2: case Op::swc2: case Op::sdc2:
        raise(ExceptionCode::coprocessor_unusable, i.coprocessor());
        break;
    default:
        raise(ExceptionCode::reserved_instruction);
    }
}

void Cpu::execute_regimm(Instruction i)
{
    const s32 s = s32(r[i.rs()]);
    const s32 immediate = s32(i.signed_immediate());

    switch (RegimmOp(i.rt())) {
    case RegimmOp::bltz:    branch(i, s < 0); break;
    case RegimmOp::bgez:    branch(i, s >= 0); break;
    case RegimmOp::bltzl:   branch_likely(i, s < 0); break;
    case RegimmOp::bgezl:   branch_likely(i, s >= 0); break;
    // The link is written whether or not the branch is taken. `s` was copied before, so a test of
    // register 31 itself uses the old value.
    case RegimmOp::bltzal:  r[reg::ra] = next_pc_; branch(i, s < 0); break;
    case RegimmOp::bgezal:  r[reg::ra] = next_pc_; branch(i, s >= 0); break;
    case RegimmOp::bltzall: r[reg::ra] = next_pc_; branch_likely(i, s < 0); break;
    case RegimmOp::bgezall: r[reg::ra] = next_pc_; branch_likely(i, s >= 0); break;
    case RegimmOp::tgei:    trap_if(s >= immediate); break;
    case RegimmOp::tgeiu:   trap_if(u32(s) >= u32(immediate)); break;
    case RegimmOp::tlti:    trap_if(s < immediate); break;
    case RegimmOp::tltiu:   trap_if(u32(s) < u32(immediate)); break;
    case RegimmOp::teqi:    trap_if(s == immediate); break;
    case RegimmOp::tnei:    trap_if(s != immediate); break;
    default:                raise(ExceptionCode::reserved_instruction);
    }
}
// clang-format on

void Cpu::run()
{
    // Comes first, because taking an exception clears `arrival_`, which goes into the horizon.
    take_pending_exception();
    clock_.horizon = std::min(clock_.next_event(), arrival_);

    if (!single_step_) {
        run_freely();
    } else {
        while (clock_.now < clock_.horizon) {
            observer_.before_instruction();
            step();
        }
    }

    // An exception in the delay slot has set `arrival_` back to `never`, so a jump that was cut
    // short is not reported.
    if (clock_.now == arrival_) {
        arrival_ = never;
        observer_.arrived();
    }
}

void Cpu::run_freely()
{
    Clock& clock = clock_;
    // The horizon is read anew each time round, since an instruction can bring it nearer through
    // `stop_by`.
    while (clock.now < clock.horizon)
        step();
}

} // namespace sim
