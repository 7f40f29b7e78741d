// The test server's script of faults. A rule is one line:
//     PROCEDURE ACTION [NUMBER] [xCOUNT | always] [after SKIPPED]
// PROCEDURE is a procedure's name or "any". It does its ACTION to the reply of the next COUNT
// matching calls (1 unless given), once SKIPPED of them (0) have passed untouched. The actions:
//     drop              no reply
//     delay TICKS       the reply goes that much later
//     status N          the operation is not done, and the reply is status N alone
//     cut BYTES         only the first BYTES of the message go
//     split PIECES      on a stream, the record goes in that many fragments
//     close BYTES       on a stream, the record's mark and BYTES of it go, then the connection
//                       closes; a datagram is dropped
//     garbage           the call is answered as garbage arguments
//     auth N            the call is refused with authentication status N
//     links N           the attributes in the reply say the file has N links
//     mode N            the attributes in the reply give the mode N (in decimal)
//     unended           a READDIR reply lists nothing and does not say that the directory ended
//     stall             no reply, and on a stream nothing more is read from any connection,
//                       new ones included, though they stay open; a datagram is dropped
// "clear" removes every rule, and reading goes on after a stall. Several rules may fall on one
// call, and all of them act. The lock manager takes its own rules, with its procedures' names,
// and acts only on drop, status and garbage.
#pragma once

#include "lib/format.h"
#include "lib/types.h"

#include <span>
#include <string_view>
#include <vector>

namespace nfs_faults {

constexpr u32 PROCEDURE_COUNT = 18;

enum class procedure : u32 {
    null,
    getattr,
    setattr,
    root,
    lookup,
    readlink,
    read,
    writecache,
    write,
    create,
    remove,
    rename,
    link,
    symlink,
    mkdir,
    rmdir,
    readdir,
    statfs,
};

const char* procedure_name(u32 number);
// Whether the procedure's result begins with a status.
bool has_status(u32 number);

struct effects {
    bool drop = false;
    long delay = 0;
    bool status_given = false;
    u32 status = 0;
    bool cut_given = false;
    u32 cut = 0;
    bool split_given = false;
    u32 split = 0;
    bool close_given = false;
    u32 close_after = 0;
    bool garbage = false;
    bool auth_error = false;
    u32 auth_status = 0;
    bool links_given = false;
    u32 links = 0;
    bool mode_given = false;
    u32 mode = 0;
    bool unended = false;
    bool stall = false;
};

// Appends " [drop]", " [delay 100]" and the like to a line of the log.
void describe(const effects& faults, bounded_writer& line);

class script {
public:
    // Rules that name the procedures of NFS, or those of `names`, by their number.
    script();
    explicit script(std::span<const char* const> names) : names_(names) {}

    // Gives false for a line that is no rule; it changes nothing then.
    bool add(std::string_view line);

    // The effects on the reply to a call of `number`, counting the rules down.
    effects take(u32 number);

    size_t size() const { return rules_.size(); }

private:
    enum class action : u8 {
        drop,
        delay,
        status,
        cut,
        split,
        close,
        garbage,
        auth,
        links,
        unended,
        mode,
        stall
    };
    static constexpr int ALWAYS = -1;
    static constexpr u32 ANY = 0xffffffff;

    struct rule {
        u32 procedure;
        action what;
        u32 number;
        int remaining;
        u32 skipped;
    };

    std::span<const char* const> names_;
    std::vector<rule> rules_;
};

} // namespace nfs_faults
