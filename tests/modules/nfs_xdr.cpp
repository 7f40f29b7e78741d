// The NFS procedures' encoders and decoders against calls and replies laid out by hand: where file
// data goes without a copy, and what a reply that is cut, padded or out of bounds gives. The
// messages they print are judged by the test that loads this.

#include "abi/errno.h"
#include "core/module.h"
#include "netfs/nfs/nfs_proc.h"
#include "netfs/nfs/nfs_sizes.h"
#include "netfs/rpc/auth.h"
#include "netfs/rpc/clnt.h"
#include "netfs/rpc/xprt.h"
#include "support/check.h"

#include <algorithm>
#include <string.h>

namespace {

constexpr u32 WORD = 4;
constexpr u32 CALL_SLACK = 1024;
constexpr u32 UNIX_REPLY_SLACK = 2;
constexpr u32 REPLY_HEADER_WORDS = 4 + UNIX_REPLY_SLACK; // XID to acceptance, with the verifier
constexpr u32 ATTR_WORDS = 17;
constexpr u32 FH_WORDS = NFS_FHSIZE / WORD;
constexpr u32 PAGE = 4096;
constexpr u32 CALL_HEADER_WORDS = 10;
constexpr u32 LARGEST_CALL = 1348 + CALL_SLACK;
constexpr u8 FILLER = 0xee;
constexpr u32 FILLER_WORD = 0xa5a5a5a5;

rpc_procedure_info& procedure(u32 number)
{
    return nfs_program.versions[NFS_VERSION]->procedures[number];
}

alignas(PAGE) u8 page[PAGE + WORD];

// A reply as the server sends it.
struct wire_text {
    u8 bytes[2 * PAGE];
    u32 length;

    void word(u32 value)
    {
        be32 wire = to_be32(value);
        memcpy(bytes + length, &wire, WORD);
        length += WORD;
    }

    void text(const char* from, u32 size)
    {
        memcpy(bytes + length, from, size);
        length += size;
        while (length % WORD)
            bytes[length++] = 0;
    }

    void fill(u32 size)
    {
        for (u32 index = 0; index < size; ++index)
            bytes[length + index] = static_cast<u8>(index * 7 + 1);
        length += size;
    }

    void attributes(u32 fileid)
    {
        for (u32 index = 0; index < ATTR_WORDS; ++index)
            word(index == 0 ? nfs_type::regular : index == 10 ? fileid : 0);
    }

    void entry(u32 fileid, const char* name, u32 size, u32 cookie)
    {
        word(1);
        word(fileid);
        word(size);
        text(name, size);
        word(cookie);
    }
};

wire_text reply_text;

// One call in its own buffer, laid out as the call state machine leaves it for an encoder.
struct call_fixture {
    rpc_authenticator auth;
    rpc_client_handle client;
    rpc_call_task task;
    rpc_request_slot request;
    be32 buffer[LARGEST_CALL / WORD];
    u32 number;

    void start(u32 procedure_number)
    {
        auth = {};
        auth.reply_slack = UNIX_REPLY_SLACK;
        client.reserved[0] = 0;
        client.auth = &auth;
        request = {};
        request.task = &task;
        task.client = &client;
        number = procedure_number;
        u32 size = procedure(number).buffer_size + CALL_SLACK;
        std::fill(buffer, buffer + size / WORD, be32::from_raw(FILLER_WORD));
        request.send.segments[0] = {buffer, size};
        request.send.count = 1;
        request.receive.segments[0] = {buffer, size};
        request.receive.count = 1;
        request.receive.length = size;
        reply_text.length = 0;
    }

    be32* arguments() { return buffer + CALL_HEADER_WORDS; }

    int encode(void* argument)
    {
        request.receive.segments[0].len = request.send.segments[0].len =
            procedure(number).buffer_size + CALL_SLACK;
        request.receive.count = 1;
        request.receive.length = request.receive.segments[0].len;
        return procedure(number).encode(request, arguments(), argument);
    }

    // The reply's header, with a verifier of so many words.
    void header(u32 verifier_words = UNIX_REPLY_SLACK)
    {
        reply_text.length = 0;
        for (u32 index = 0; index < 4 + verifier_words; ++index)
            reply_text.word(0);
    }

    // Delivers the reply as the transport stores it: scattered over the pieces, cut at their room.
    int decode(void* result, u32 verifier_words = UNIX_REPLY_SLACK)
    {
        u32 stored = std::min(reply_text.length, request.receive.length);
        const u8* from = reply_text.bytes;
        u32 left = stored;
        for (u32 index = 0; index < request.receive.count && left; ++index) {
            u32 part = std::min(request.receive.segments[index].len, left);
            memcpy(request.receive.segments[index].base, from, part);
            from += part;
            left -= part;
        }
        request.receive.length = stored;
        return procedure(number).decode(request, buffer + 4 + verifier_words, result);
    }

    // The call's words after the header, in host order.
    u32 sent(u32 index) const { return buffer[CALL_HEADER_WORDS + index].host(); }
};

call_fixture* call; // made by `init_module`, whose static constructs it in place
nfs_fh fh;

bool all_bytes(const u8* from, const u8* to, u8 value)
{
    return std::all_of(from, to, [value](u8 byte) { return byte == value; });
}

void a_write_sends_its_data_from_the_page_with_zero_padding()
{
    for (u32 count : {5U, 8U}) {
        call->start(nfs_procedure::write);
        memset(fh.data, 0x42, sizeof fh.data);
        nfs_writeargs args = {.fh = &fh, .offset = 100, .count = count, .buffer = page};
        CHECK_EQ(call->encode(&args), 0);

        const rpc_buffer_area& send = call->request.send;
        u32 header = (CALL_HEADER_WORDS + FH_WORDS + 4) * WORD;
        CHECK_EQ(send.segments[0].len, header);
        CHECK_EQ(memcmp(call->arguments(), fh.data, sizeof fh.data), 0);
        CHECK_EQ(call->sent(FH_WORDS), 100U);
        CHECK_EQ(call->sent(FH_WORDS + 1), 100U);
        CHECK_EQ(call->sent(FH_WORDS + 2), count);
        CHECK_EQ(call->sent(FH_WORDS + 3), count);
        CHECK_EQ(send.segments[1].base, static_cast<void*>(page), "sent where it lies");
        CHECK_EQ(send.segments[1].len, count);
        u32 padding = (WORD - count % WORD) % WORD;
        CHECK_EQ(send.count, padding ? 3U : 2U, "%u bytes", count);
        if (padding) {
            CHECK_EQ(send.segments[2].len, padding);
            auto* pad = static_cast<const u8*>(send.segments[2].base);
            CHECK(all_bytes(pad, pad + padding, 0));
        }
        CHECK_EQ(send.length, header + count + padding);
    }
}

void names_and_settable_attributes_are_strings_and_words()
{
    call->start(nfs_procedure::create);
    nfs_attr_update update;
    update.mode = 0100644;
    const char name[] = "abcde-not-sent";
    nfs_createargs args = {.fh = &fh, .name = name, .length = 5, .attributes = &update};
    CHECK_EQ(call->encode(&args), 0);
    CHECK_EQ(call->sent(FH_WORDS), 5U);
    CHECK_EQ(memcmp(call->arguments() + FH_WORDS + 1, "abcde\0\0\0", 8), 0);
    CHECK_EQ(call->sent(FH_WORDS + 3), 0100644U);
    for (u32 index = FH_WORDS + 4; index < FH_WORDS + 11; ++index)
        CHECK_EQ(call->sent(index), NFS_ATTR_UNCHANGED, "word %u", index);
    CHECK_EQ(call->request.send.length, (CALL_HEADER_WORDS + FH_WORDS + 11) * WORD);
}

struct read_case {
    const char* what;
    u32 asked;
    u32 announced;
    u32 arrived;
    int expected; // the count, or the error
};

void a_read_reply_lands_in_the_page_bounded_by_what_arrived()
{
    const read_case cases[] = {
        {"whole", 4096, 4096, 4096, 4096},
        {"short file", 4096, 100, 100, 100},
        {"announcing more than arrived", 4096, 4096, 1000, -EIO},
        {"announcing more than asked", 100, 4096, 4096, 100},
        {"cut inside what was asked", 100, 4096, 60, -EIO},
    };
    for (const read_case& test : cases) {
        call->start(nfs_procedure::read);
        memset(page, FILLER, sizeof page);
        nfs_readargs args = {.fh = &fh, .offset = 8192, .count = test.asked, .buffer = page};
        CHECK_EQ(call->encode(&args), 0);
        CHECK_EQ(call->sent(FH_WORDS), 8192U);
        CHECK_EQ(call->sent(FH_WORDS + 1), test.asked);
        CHECK_EQ(call->request.receive.segments[0].len,
                 (REPLY_HEADER_WORDS + 1 + ATTR_WORDS + 1) * WORD);
        CHECK_EQ(call->request.receive.segments[1].base, static_cast<void*>(page));

        call->header();
        reply_text.word(0);
        reply_text.attributes(77);
        reply_text.word(test.announced);
        u32 data_start = reply_text.length;
        reply_text.fill(test.arrived);

        nfs_attr_block attributes = {};
        nfs_readres res = {.attributes = &attributes, .count = test.asked};
        CHECK_EQ(call->decode(&res), test.expected, "%s", test.what);
        CHECK_EQ(attributes.fileid, 77U, "%s", test.what);
        if (test.expected < 0)
            continue;
        const auto count = static_cast<u32>(test.expected);
        CHECK_EQ(res.count, count, "%s", test.what);
        CHECK_EQ(memcmp(page, reply_text.bytes + data_start, count), 0, "%s", test.what);
        CHECK(all_bytes(page + count, page + test.asked, 0), "%s: zeroed", test.what);
        CHECK(all_bytes(page + test.asked, page + PAGE, FILLER), "%s: untouched", test.what);
    }

    // A verifier shorter than the room left for it puts the data off the page's start.
    call->start(nfs_procedure::read);
    nfs_readargs args = {.fh = &fh, .offset = 0, .count = PAGE, .buffer = page};
    CHECK_EQ(call->encode(&args), 0);
    call->header(0);
    reply_text.word(0);
    reply_text.attributes(1);
    reply_text.word(PAGE);
    reply_text.fill(PAGE);
    nfs_attr_block attributes;
    nfs_readres res = {.attributes = &attributes, .count = PAGE};
    CHECK_EQ(call->decode(&res, 0), -EIO);
}

void statuses_become_error_numbers_and_cut_replies_errors()
{
    struct row {
        u32 status;
        int error;
    };
    const row table[] = {{70, ESTALE},     {66, ENOTEMPTY}, {69, EDQUOT}, {63, ENAMETOOLONG},
                         {45, EOPNOTSUPP}, {28, ENOSPC},    {1, EPERM},   {99, EIO}};
    nfs_attr_block attributes;
    for (const row& test : table) {
        call->start(nfs_procedure::getattr);
        call->header();
        reply_text.word(test.status);
        CHECK_EQ(call->decode(&attributes), -test.error, "status %u", test.status);
    }

    call->start(nfs_procedure::getattr);
    call->header();
    reply_text.word(0);
    reply_text.attributes(5);
    reply_text.length -= WORD;
    CHECK_EQ(call->decode(&attributes), -EIO, "attributes cut short");
    call->header();
    CHECK_EQ(call->decode(&attributes), -EIO, "no status at all");

    call->start(nfs_procedure::lookup);
    nfs_fh found;
    nfs_diropok res = {.fh = &found, .attributes = &attributes};
    call->header();
    reply_text.word(0);
    reply_text.text("handle-of-thirty-two-bytes-long!", NFS_FHSIZE);
    reply_text.attributes(9);
    CHECK_EQ(call->decode(&res), 0);
    CHECK_EQ(memcmp(found.data, "handle-of-thirty-two-bytes-long!", NFS_FHSIZE), 0);
    CHECK_EQ(attributes.fileid, 9U);
}

nfs_readdirres listing;

int read_directory(u32 count = PAGE)
{
    nfs_readdirargs args = {.fh = &fh, .cookie = 0, .buffer = listing.buffer, .count = count};
    CHECK_EQ(call->encode(&args), 0);
    return call->decode(&listing);
}

void start_listing()
{
    call->start(nfs_procedure::readdir);
    memset(page, FILLER, sizeof page);
    listing = {.buffer = page, .size = PAGE, .cookie = 0};
    call->header();
    reply_text.word(0);
}

const u32* page_words()
{
    return reinterpret_cast<const u32*>(page);
}

void a_listing_is_left_in_the_page_in_host_order()
{
    start_listing();
    reply_text.entry(11, "a", 1, 100);
    reply_text.entry(12, "four", 4, 200);
    reply_text.word(0);
    reply_text.word(1);
    CHECK_EQ(read_directory(), 2);
    const u32 expected[] = {1, 11, 1, 0, 100, 1, 12, 4, 0, 200, 0};
    for (u32 index = 0; index < sizeof expected / WORD; ++index) {
        if (index != 3 && index != 8)
            CHECK_EQ(page_words()[index], expected[index], "word %u", index);
    }
    CHECK_EQ(memcmp(page + 3 * WORD, "a\0\0\0", WORD), 0);
    CHECK_EQ(memcmp(page + 8 * WORD, "four", WORD), 0);
    CHECK_EQ(listing.cookie, 200U);
    CHECK_EQ(listing.size, -10 * static_cast<int>(WORD), "minus where the list ends");
    CHECK(listing.ended);
    CHECK_EQ(call->sent(FH_WORDS), 0U);
    CHECK_EQ(call->sent(FH_WORDS + 1), PAGE);

    // Without the end, the next reply goes after this one.
    start_listing();
    reply_text.entry(11, "name", 4, 300);
    reply_text.word(0);
    reply_text.word(0);
    CHECK_EQ(read_directory(), 1);
    CHECK_EQ(listing.buffer, static_cast<void*>(page + 5 * WORD));
    CHECK_EQ(listing.size, static_cast<int>(PAGE - 5 * WORD));
    CHECK_EQ(listing.cookie, 300U);
    CHECK(!listing.ended);

    // A page that the end of the directory finds empty still knows that it ended.
    start_listing();
    reply_text.word(0);
    reply_text.word(1);
    CHECK_EQ(read_directory(), 0);
    CHECK(listing.ended, "size %d", listing.size);
}

void an_entry_that_did_not_arrive_whole_ends_the_list_and_later_calls_ask_less()
{
    start_listing();
    reply_text.entry(11, "kept", 4, 1);
    reply_text.entry(12, "cut-off-name", 12, 2);
    reply_text.length -= 2 * WORD;
    CHECK_EQ(read_directory(), 1);
    CHECK_EQ(listing.cookie, 1U);
    CHECK_EQ(page_words()[5], 0U, "the cut entry's marker ends the list");
    CHECK_EQ(page_words()[6], 0U);
    CHECK(call->client.reserved[0] & NFS_CLIENT_SHORT_READDIR);

    nfs_readdirargs args = {.fh = &fh, .cookie = 1, .buffer = page, .count = PAGE};
    CHECK_EQ(call->encode(&args), 0);
    CHECK_EQ(call->sent(FH_WORDS + 1), PAGE / 4);
    CHECK_EQ(call->request.receive.segments[1].len, PAGE, "the whole page still waits");
}

void listings_that_cannot_be_read_are_refused()
{
    static char long_name[NFS_MAXNAMLEN + 1];
    memset(long_name, 'x', sizeof long_name);
    start_listing();
    reply_text.entry(1, long_name, sizeof long_name, 1);
    reply_text.word(0);
    reply_text.word(1);
    CHECK_EQ(read_directory(), -EIO, "a name of 256 bytes");

    // An entry without the list's end after it is one that did not arrive whole.
    start_listing();
    reply_text.entry(1, "a", 1, 1);
    CHECK_EQ(read_directory(), 0, "no end of the list");
    CHECK_EQ(page_words()[0], 0U);

    start_listing();
    CHECK_EQ(read_directory(), -EIO, "nothing after the status");
}

void a_link_text_of_up_to_1024_bytes_is_read_whole()
{
    static char text[NFS_MAXPATHLEN + 1];
    memset(text, 'p', sizeof text);
    for (u32 length : {1U, 1021U, 1024U, 1025U}) {
        call->start(nfs_procedure::readlink);
        memset(page, FILLER, sizeof page);
        nfs_readlinkargs args = {.fh = &fh, .buffer = page};
        CHECK_EQ(call->encode(&args), 0);
        call->header();
        reply_text.word(0);
        reply_text.word(length);
        reply_text.text(text, length);
        nfs_readlinkres res = {.buffer = page, .size = NFS_MAXPATHLEN};
        int status = call->decode(&res);
        if (length > NFS_MAXPATHLEN) {
            CHECK_EQ(status, -EIO);
            continue;
        }
        CHECK_EQ(status, 0, "%u bytes", length);
        CHECK_EQ(page_words()[0], length);
        CHECK_EQ(memcmp(page + WORD, text, length), 0, "%u bytes", length);
        CHECK_EQ(page[WORD + length], 0, "%u bytes", length);
    }
}

void transfer_sizes_are_powers_of_two_from_4096_to_16384()
{
    struct row {
        u32 asked;
        u32 size;
        u8 bits;
    };
    const row table[] = {{0, 4096, 12},      {1000, 4096, 12},  {1024, 4096, 12},
                         {6000, 4096, 12},   {8192, 8192, 13},  {9000, 8192, 13},
                         {16384, 16384, 14}, {70000, 16384, 14}};
    for (const row& test : table) {
        u8 bits = 0;
        CHECK_EQ(nfs_round_block_size(test.asked, &bits), test.size, "%u", test.asked);
        CHECK_EQ(bits, test.bits, "%u", test.asked);
    }
}

} // namespace

int init_module()
{
    static call_fixture fixture;
    call = &fixture;
    a_write_sends_its_data_from_the_page_with_zero_padding();
    names_and_settable_attributes_are_strings_and_words();
    a_read_reply_lands_in_the_page_bounded_by_what_arrived();
    statuses_become_error_numbers_and_cut_replies_errors();
    a_listing_is_left_in_the_page_in_host_order();
    an_entry_that_did_not_arrive_whole_ends_the_list_and_later_calls_ask_less();
    listings_that_cannot_be_read_are_refused();
    a_link_text_of_up_to_1024_bytes_is_read_whole();
    transfer_sizes_are_powers_of_two_from_4096_to_16384();
    return 0;
}
