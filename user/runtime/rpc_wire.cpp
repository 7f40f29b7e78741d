/*
 * Encodes and decodes RPC messages as XDR: big-endian words, and bytes padded with zeros to whole
 * words. Failure is sticky both ways: once an item does not fit, later writes do nothing and later
 * reads give zeros or empty spans, so a caller can run a whole sequence and check once at the end.
 * The message functions are such sequences, and the order of their calls is the wire format. Spans
 * and strings that are read point into the message, which must outlive them.
 */
#include "runtime/rpc_wire.h"

#include "runtime/text.h"

#include <string.h>

namespace rpc {

void xdr_writer::word(u32 value)
{
    if (overflowed_ || buffer_.size() - length_ < sizeof value) {
        overflowed_ = true;
        return;
    }
    const be32 wire = to_be32(value);
    memcpy(buffer_.data() + length_, &wire, sizeof wire);
    length_ += sizeof wire;
}

void xdr_writer::fixed(std::span<const u8> bytes)
{
    const size_t size = padded(bytes.size());
    if (overflowed_ || buffer_.size() - length_ < size) {
        overflowed_ = true;
        return;
    }
    if (!bytes.empty())
        memcpy(buffer_.data() + length_, bytes.data(), bytes.size());
    // The padding is zeroed so that no old buffer contents go out: 5 bytes take 8, the last 3 of
    // them zero.
    memset(buffer_.data() + length_ + bytes.size(), 0, size - bytes.size());
    length_ += size;
}

void xdr_writer::opaque(std::span<const u8> bytes)
{
    word(bytes.size());
    fixed(bytes);
}

void xdr_writer::string(std::string_view text)
{
    opaque({reinterpret_cast<const u8*>(text.data()), text.size()});
}

size_t xdr_writer::reserve_word()
{
    // If the word does not fit, this position equals the final length, and patch_word then leaves
    // the buffer alone.
    const size_t at = length_;
    word(0);
    return at;
}

void xdr_writer::patch_word(size_t at, u32 value)
{
    if (at + sizeof value > length_)
        return;
    const be32 wire = to_be32(value);
    memcpy(buffer_.data() + at, &wire, sizeof wire);
}

u32 xdr_reader::word()
{
    if (failed_ || data_.size() - at_ < sizeof(u32)) {
        failed_ = true;
        return 0;
    }
    const u32 value = load_unaligned<be32>(data_.data() + at_).host();
    at_ += sizeof value;
    return value;
}

std::span<const u8> xdr_reader::fixed(size_t size)
{
    // The size is held against the data first, so that a huge one cannot wrap to a small number
    // when padded.
    if (failed_ || size > data_.size() || data_.size() - at_ < padded(size)) {
        failed_ = true;
        return {};
    }
    std::span<const u8> bytes = data_.subspan(at_, size);
    // Padding that is not zero sets a flag of its own and does not fail the read.
    for (size_t pad = at_ + size; pad < at_ + padded(size); ++pad)
        padding_dirty_ |= data_[pad] != 0;
    at_ += padded(size);
    return bytes;
}

std::span<const u8> xdr_reader::opaque(size_t most)
{
    const u32 size = word();
    if (size > most)
        failed_ = true;
    return failed_ ? std::span<const u8>{} : fixed(size);
}

std::string_view xdr_reader::string(size_t most)
{
    std::span<const u8> bytes = opaque(most);
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool read_call(xdr_reader& message, call_header& header)
{
    header.xid = message.word();
    if (message.word() != message::call)
        return false;
    header.rpc_version = message.word();
    header.program = message.word();
    header.version = message.word();
    header.procedure = message.word();
    header.credential_flavour = message.word();
    header.credential = message.opaque(MAX_AUTH_BODY);
    header.verifier_flavour = message.word();
    header.verifier = message.opaque(MAX_AUTH_BODY);
    return !message.failed();
}

bool read_unix_credential(std::span<const u8> body, unix_credential& credential)
{
    xdr_reader in(body);
    credential.stamp = in.word();
    credential.machine = in.string(MAX_MACHINE_NAME);
    credential.uid = in.word();
    credential.gid = in.word();
    credential.group_count = in.word();
    // The count comes from the sender, so it is tested before the loop uses it to index the
    // groups.
    if (credential.group_count > MAX_GROUPS)
        return false;
    for (u32 each = 0; each < credential.group_count; ++each)
        credential.groups[each] = in.word();
    // Bytes left over after the last group fail the credential too.
    return !in.failed() && in.left() == 0;
}

void write_call(xdr_writer& out, u32 xid, u32 program, u32 version, u32 procedure,
                const unix_credential* credential)
{
    out.word(xid);
    out.word(message::call);
    out.word(RPC_VERSION);
    out.word(program);
    out.word(version);
    out.word(procedure);
    if (credential) {
        out.word(flavour::unix_ids);
        // The body's length is known only once it is written, so a word is held for it and filled
        // in afterwards. With the machine name "host" and two groups it is 4 + 8 + 4 + 4 + 4 + 8 =
        // 32.
        const size_t length_at = out.reserve_word();
        const size_t body_start = out.length();
        out.word(credential->stamp);
        out.string(credential->machine);
        out.word(credential->uid);
        out.word(credential->gid);
        out.word(credential->group_count);
        for (u32 each = 0; each < credential->group_count && each < MAX_GROUPS; ++each)
            out.word(credential->groups[each]);
        out.patch_word(length_at, out.length() - body_start);
    } else {
        out.word(flavour::none);
        out.word(0);
    }
    out.word(flavour::none);
    out.word(0);
}

namespace {

void write_reply_start(xdr_writer& out, u32 xid, u32 status)
{
    out.word(xid);
    out.word(message::reply);
    out.word(status);
}

} // namespace

void write_accepted(xdr_writer& out, u32 xid, u32 status)
{
    write_reply_start(out, xid, reply_status::accepted);
    out.word(flavour::none);
    out.word(0);
    out.word(status);
}

void write_mismatch(xdr_writer& out, u32 xid, u32 status, u32 low, u32 high)
{
    // A program mismatch travels in an accepted reply and a wrong RPC version in a denied one;
    // both end with the lowest and highest version supported.
    if (status == accept_status::program_mismatch) {
        write_accepted(out, xid, status);
    } else {
        write_reply_start(out, xid, reply_status::denied);
        out.word(reject_status::version_mismatch);
    }
    out.word(low);
    out.word(high);
}

void write_auth_error(xdr_writer& out, u32 xid, u32 status)
{
    write_reply_start(out, xid, reply_status::denied);
    out.word(reject_status::authentication_error);
    out.word(status);
}

// Gives the accept status, or -1 for a reply that is malformed, denied or meant for another call.
long read_reply(xdr_reader& message, u32 xid)
{
    // Each word() moves the reader on, so these tests must stay in wire order.
    if (message.word() != xid || message.word() != message::reply ||
        message.word() != reply_status::accepted)
        return -1;
    message.word();
    message.opaque(MAX_AUTH_BODY);
    const u32 status = message.word();
    return message.failed() ? -1 : long(status);
}

bool parse_address(std::string_view text, be32& address)
{
    constexpr int octets = 4;
    constexpr long octet_max = 255;
    u32 value = 0;
    for (int each = 0; each < octets; ++each) {
        std::string_view part = each + 1 < octets ? take_until(text, '.') : text;
        std::optional<long> octet = parse_number(part);
        if (part.empty() || !octet || *octet < 0 || *octet > octet_max)
            return false;
        value = value << 8 | u32(*octet);
    }
    address = to_be32(value);
    return true;
}

} // namespace rpc
