// Remote procedure calls as the user programs speak them: XDR words and counted bytes, the call and
// reply headers, the record marks of a stream, and the numbers of the portmapper and of the network
// file system. Readers never run past what they were given: a short or oversized field fails the
// whole reader instead.
#pragma once

#include "lib/byte_order.h"
#include "lib/types.h"

#include <span>
#include <string_view>

namespace rpc {

constexpr u32 RPC_VERSION = 2;

namespace message {
constexpr u32 call = 0;
constexpr u32 reply = 1;
} // namespace message

namespace reply_status {
constexpr u32 accepted = 0;
constexpr u32 denied = 1;
} // namespace reply_status

namespace accept_status {
constexpr u32 success = 0;
constexpr u32 program_unavailable = 1;
constexpr u32 program_mismatch = 2;
constexpr u32 procedure_unavailable = 3;
constexpr u32 garbage_arguments = 4;
constexpr u32 system_error = 5;
} // namespace accept_status

namespace reject_status {
constexpr u32 version_mismatch = 0;
constexpr u32 authentication_error = 1;
} // namespace reject_status

namespace auth_status {
constexpr u32 ok = 0;
constexpr u32 bad_credential = 1;
constexpr u32 rejected_credential = 2;
constexpr u32 bad_verifier = 3;
constexpr u32 rejected_verifier = 4;
constexpr u32 too_weak = 5;
} // namespace auth_status

namespace flavour {
constexpr u32 none = 0;
constexpr u32 unix_ids = 1;
} // namespace flavour

constexpr size_t MAX_AUTH_BODY = 400;
constexpr size_t MAX_MACHINE_NAME = 255;
constexpr size_t MAX_GROUPS = 16;
constexpr u32 LAST_FRAGMENT = 0x80000000;
constexpr u32 FRAGMENT_LENGTH = 0x7fffffff;
constexpr size_t RECORD_MARK = 4;

namespace portmap {
constexpr u32 program = 100000;
constexpr u32 version = 2;
constexpr u16 port = 111;
constexpr u32 null = 0;
constexpr u32 set = 1;
constexpr u32 unset = 2;
constexpr u32 getport = 3;
constexpr u32 dump = 4;
} // namespace portmap

namespace nfs {
constexpr u32 program = 100003;
constexpr u32 version = 2;
constexpr u16 port = 2049;
constexpr size_t HANDLE_SIZE = 32;
constexpr size_t MAX_NAME = 255;
constexpr size_t MAX_PATH = 1024;
constexpr size_t MAX_DATA = 8192;
} // namespace nfs

// Writes big-endian words into a fixed buffer; a write that does not fit marks it overflowed.
class xdr_writer {
public:
    explicit xdr_writer(std::span<u8> buffer) : buffer_(buffer) {}

    void word(u32 value);
    // The bytes, then zeros up to a multiple of 4.
    void fixed(std::span<const u8> bytes);
    // A length word, then the bytes as above.
    void opaque(std::span<const u8> bytes);
    void string(std::string_view text);

    // Keeps the place of a word to be filled in later.
    size_t reserve_word();
    void patch_word(size_t at, u32 value);

    // Takes back what was written after the first `length` bytes.
    void truncate(size_t length)
    {
        length_ = length < length_ ? length : length_;
        overflowed_ = false;
    }

    size_t length() const { return length_; }
    bool overflowed() const { return overflowed_; }
    std::span<const u8> written() const { return buffer_.first(length_); }

private:
    std::span<u8> buffer_;
    size_t length_ = 0;
    bool overflowed_ = false;
};

class xdr_reader {
public:
    explicit xdr_reader(std::span<const u8> data) : data_(data) {}

    u32 word();
    // `size` bytes and their padding.
    std::span<const u8> fixed(size_t size);
    // A length word of at most `most`, then the bytes.
    std::span<const u8> opaque(size_t most);
    std::string_view string(size_t most);

    bool failed() const { return failed_; }
    // Whether any padding read so far held something other than zeros.
    bool padding_dirty() const { return padding_dirty_; }
    size_t position() const { return at_; }
    size_t left() const { return failed_ ? 0 : data_.size() - at_; }
    std::span<const u8> rest() const { return data_.subspan(failed_ ? data_.size() : at_); }

private:
    std::span<const u8> data_;
    size_t at_ = 0;
    bool failed_ = false;
    bool padding_dirty_ = false;
};

constexpr size_t padded(size_t size)
{
    return (size + 3) & ~size_t{3};
}

// The fields of an AUTH_UNIX credential.
struct unix_credential {
    u32 stamp;
    std::string_view machine;
    u32 uid;
    u32 gid;
    u32 group_count;
    u32 groups[MAX_GROUPS];
};

// A call as it arrived; `arguments` reads what follows the verifier.
struct call_header {
    u32 xid;
    u32 rpc_version;
    u32 program;
    u32 version;
    u32 procedure;
    u32 credential_flavour;
    std::span<const u8> credential;
    u32 verifier_flavour;
    std::span<const u8> verifier;
};

// Gives false when the message is no well-formed call, which earns no reply.
bool read_call(xdr_reader& message, call_header& header);

// Gives false for a credential body that does not decode.
bool read_unix_credential(std::span<const u8> body, unix_credential& credential);

// A call with the given credential (AUTH_NULL when `machine` is empty) and a null verifier.
void write_call(xdr_writer& out, u32 xid, u32 program, u32 version, u32 procedure,
                const unix_credential* credential = nullptr);

// An accepted reply with a null verifier, up to and with its accept status.
void write_accepted(xdr_writer& out, u32 xid, u32 status);
// The lowest and highest version follow a mismatch.
void write_mismatch(xdr_writer& out, u32 xid, u32 status, u32 low, u32 high);
void write_auth_error(xdr_writer& out, u32 xid, u32 status);

// Checks a reply to `xid` and leaves the reader at the results. Gives the accept status, or -1 for
// a message that is no accepted reply to that call.
long read_reply(xdr_reader& message, u32 xid);

// The IPv4 address in dotted form.
bool parse_address(std::string_view text, be32& address);

} // namespace rpc
