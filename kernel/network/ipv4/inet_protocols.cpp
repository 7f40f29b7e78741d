// The registry of transport protocols: 32 chains by the protocol number's low bits. An entry is
// marked to get a clone when a later entry of its chain takes the same protocol, so that the last
// one gets the buffer itself. It changes at start-up and when modules load; the receive path reads
// it without a lock.

#include "network/inet_protocol.h"

constinit inet_protocol_handler* inet_protocols[INET_PROTOCOL_SLOTS] = {};
constinit inet_protocol_handler* inet_protocol_base = nullptr;

namespace {

inet_protocol_handler*& slot_of(const inet_protocol_handler& entry)
{
    return inet_protocols[entry.protocol & (INET_PROTOCOL_SLOTS - 1)];
}

// Marks each entry of a chain that a later entry of the same protocol follows.
void mark_copies(inet_protocol_handler* head)
{
    for (inet_protocol_handler* entry = head; entry; entry = entry->next) {
        entry->copy = 0;
        for (inet_protocol_handler* later = entry->next; later; later = later->next) {
            if (later->protocol == entry->protocol) {
                entry->copy = 1;
                break;
            }
        }
    }
}

} // namespace

void inet_add_protocol(inet_protocol_handler& entry)
{
    inet_protocol_handler*& head = slot_of(entry);
    entry.next = head;
    head = &entry;
    mark_copies(head);
}

int inet_del_protocol(inet_protocol_handler& entry)
{
    inet_protocol_handler*& head = slot_of(entry);
    for (inet_protocol_handler** link = &head; *link; link = &(*link)->next) {
        if (*link == &entry) {
            *link = entry.next;
            mark_copies(head);
            return 0;
        }
    }
    return -1;
}
