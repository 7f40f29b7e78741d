// Makes chosen calls of kernel functions return 0 without running, as if memory had run out.
#pragma once

#include "debug/hooks.h"
#include "support/log.h"

namespace sim {

class FailingCalls {
public:
    FailingCalls(Cpu& cpu, Hooks& hooks) : cpu_(cpu), hooks_(hooks) {}

    // Must come before arm(); apart so that a script is refused when it is read.
    void prepare(const std::string& function)
    {
        if (plans_.contains(function))
            return;
        if (!hooks_.on_entry(function, [this, function] { called(plans_[function]); }))
            throw UsageError("the kernel has no function " + function);
        plans_[function] = {};
    }

    void arm(const std::string& function, u32 first_failing, u32 count)
    {
        plans_[function] = {first_failing - 1, count};
        failed_ = 0;
    }

    void disarm()
    {
        for (auto& [function, plan] : plans_)
            plan = {};
    }

    u32 failed() const { return failed_; }

private:
    struct Plan {
        u32 to_pass = 0;
        u32 to_fail = 0;
    };

    void called(Plan& plan)
    {
        if (plan.to_pass) {
            --plan.to_pass;
        } else if (plan.to_fail) {
            --plan.to_fail;
            ++failed_;
            cpu_.r[reg::v0] = 0;
            cpu_.set_pc(cpu_.r[reg::ra]);
        }
    }

    Cpu& cpu_;
    Hooks& hooks_;
    std::map<std::string, Plan> plans_;
    u32 failed_ = 0;
};

} // namespace sim
