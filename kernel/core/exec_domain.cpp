// Execution domains and the personality call. A task holds a use of its domain's module.

#include "core/exec_domain.h"

#include "abi/errno.h"
#include "abi/process.h"
#include "core/module.h"
#include "core/printk.h"
#include "core/signal.h"
#include "core/syscalls.h"

#include <array>
#include <utility>

namespace {

// Only the low byte picks the domain: 0x1234 is looked up as 0x34.
constexpr u32 PERSONALITY_KIND = 0xff;

constexpr auto IDENTITY_MAP = [] {
    std::array<u32, exec_domain::mapped_signals> map;
    for (u32 signal = 0; signal < map.size(); ++signal)
        map[signal] = signal;
    return map;
}();

exec_domain* exec_domains = &default_exec_domain;

// The link that points at `domain`, or the list's last link.
exec_domain*& link_to(const exec_domain* domain)
{
    // Walking the links rather than the domains lets unregister_exec_domain overwrite the one it
    // gets, with no special case for the head.
    exec_domain** link = &exec_domains;
    while (*link && *link != domain)
        link = &(*link)->next;
    return *link;
}

} // namespace

// The range covers every kind from 0 to 0xff. Later domains are put in front of this one, so it
// answers for the kinds they do not take.
constinit exec_domain default_exec_domain = {
    .name = "Orvek",
    .handler = default_domain_handler,
    .pers_low = 0,
    .pers_high = PERSONALITY_KIND,
    .signal_map = IDENTITY_MAP.data(),
    .signal_inverse_map = IDENTITY_MAP.data(),
};

exec_domain* lookup_exec_domain(u32 personality)
{
    u32 kind = personality & PERSONALITY_KIND;
    for (exec_domain* domain = exec_domains; domain; domain = domain->next) {
        if (domain->pers_low <= kind && kind <= domain->pers_high)
            return domain;
    }
    printk("<3>No execution domain for personality 0x%02x\n", kind);
    return nullptr;
}

int register_exec_domain(exec_domain* domain)
{
    if (!domain)
        return -EINVAL;
    // The last domain in the list has a null `next` as well, so the list must be searched too.
    if (domain->next || link_to(domain))
        return -EBUSY;
    domain->next = std::exchange(exec_domains, domain);
    return 0;
}

int unregister_exec_domain(exec_domain* domain)
{
    exec_domain*& link = link_to(domain);
    if (!link)
        return -EINVAL;
    // Clearing `next` lets the domain be registered again, since one with a `next` is refused.
    link = std::exchange(domain->next, nullptr);
    return 0;
}

void set_exec_domain(exec_domain* domain)
{
    // Either domain may be null, as after a failed lookup, and then no module use is given back or
    // taken for it.
    if (exec_domain* old = std::exchange(current->exec_domain, domain))
        module_use_put(old->module);
    if (domain)
        module_use_get(domain->module);
}

void default_domain_handler(entry_frame& frame)
{
    current->personality = PERSONALITY_FOREIGN;
    exec_domain* domain = lookup_exec_domain(PERSONALITY_FOREIGN);
    set_exec_domain(domain);
    // The lookup may find the default domain, whose handler is this function, and calling it would
    // recurse without end. The task gets SIGSEGV instead.
    if (domain && domain->handler && domain->handler != default_domain_handler)
        domain->handler(frame);
    else
        send_sig(SIGSEGV, *current, sent_by::kernel);
}

long sys_personality(u32 personality)
{
    if (personality == PERSONALITY_QUERY)
        return current->personality;
    exec_domain* domain = lookup_exec_domain(personality);
    if (!domain)
        return -EINVAL;
    set_exec_domain(domain);
    // The whole value is kept, not just its low byte, and the old one is returned. A personality
    // without a domain has failed above and changed nothing.
    return std::exchange(current->personality, personality);
}
