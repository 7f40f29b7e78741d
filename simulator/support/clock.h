// Simulated time, which is the instruction count, and the events that wait for it.
//
// The processor never looks at the events: it runs while `now` is below `horizon`, and whatever
// needs attention sooner pulls the horizon in.
#pragma once

#include "support/types.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <optional>

namespace sim {

using Time = u64;

constexpr Time second = 100'000'000;
constexpr Time millisecond = second / 1000;
constexpr Time microsecond = millisecond / 1000;
constexpr Time never = std::numeric_limits<Time>::max();

class Clock {
public:
    // Events due at the same time run in the order in which they were scheduled.
    using Ticket = std::pair<Time, u64>;

    Time now = 0;
    Time horizon = 0;

    Ticket schedule(Time when, std::function<void()> action)
    {
        const Ticket ticket{when, issued_++};
        events_.emplace(ticket, std::move(action));
        stop_by(when);
        return ticket;
    }

    void repeat(Time period, const std::function<void()>& action)
    {
        schedule(now + period, [=, this] {
            repeat(period, action);
            action();
        });
    }

    void cancel(Ticket ticket) { events_.erase(ticket); }
    void stop_by(Time when) { horizon = std::min(horizon, when); }

    Time next_event() const { return events_.empty() ? never : events_.begin()->first.first; }
    Time executed() const { return now - skipped_; }

    void run_due_events()
    {
        while (next_event() <= now)
            events_.extract(events_.begin()).mapped()();
    }

    void skip_to_next_event()
    {
        if (const Time next = next_event(); next != never && next > now) {
            skipped_ += next - now;
            now = next;
        }
    }

private:
    std::map<Ticket, std::function<void()>> events_;
    u64 issued_ = 0;
    Time skipped_ = 0;
};

// One action that is due at most once at a time.
class Alarm {
public:
    Alarm(Clock& clock, std::function<void()> action) : clock_(clock), action_(std::move(action)) {}
    Alarm(const Alarm&) = delete;

    bool is_set() const { return ticket_.has_value(); }

    void set(Time when)
    {
        cancel();
        ticket_ = clock_.schedule(when, [this] {
            ticket_.reset();
            action_();
        });
    }

    void cancel()
    {
        if (ticket_)
            clock_.cancel(*ticket_);
        ticket_.reset();
    }

private:
    Clock& clock_;
    std::function<void()> action_;
    std::optional<Clock::Ticket> ticket_;
};

} // namespace sim
