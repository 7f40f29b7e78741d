// The network file system's peers in user space, spoken to by a small RPC client over lo: the
// portmapper, the test server with its faults and its log, and what mount -t nfs asks of them.
// Every message that they exchange must decode.
// @module lo_capture nfs_record
// @helper nfs_server
// @capture nfs.pcap
// @after $TOP/tools/check-capture nfs.pcap any 'rpc.msgtyp == 0' 453 'rpc.msgtyp == 1' 451 'nfs.procedure_v2 == 16 && rpc.msgtyp == 0' 24 'rpc.dup' 1
// @seconds 120
// @skip gxemul there a child can store into its parent's copy of a stack page it shared at fork

#include "support/nfs_peer.h"

namespace {

using namespace nfs_test;

// Drives a portmapper and an NFS version 2 server with hand-built RPC calls, then checks how the
// mount command uses both. A `peer` sends each call: a callback encodes the arguments, and the
// reply is read back word by word, so the order of the reads is the order on the wire. Handles
// from `export_root` and `create` feed the later calls. The cases share the services, the server's
// files and its log, so they depend on running in the order written. The capture counts in the
// header cover the whole run; adding or removing an NFS call changes them.
constexpr u32 FILE_SIZE = 5000;

// What reading the file gives, in pieces of `count`.
std::vector<u8> read_all(peer& server, const handle& file, u32 count)
{
    // The bytes gathered so far are also the next offset. Only a piece shorter than `count` ends
    // the loop, so a file that is an exact multiple of `count` costs one more READ, which comes
    // back empty. `count` must not be 0, since no piece is shorter than that.
    std::vector<u8> data;
    for (;;) {
        xdr_reader in = server.nfs(procedure::read, [&](xdr_writer& out) {
            out.fixed(file.bytes);
            out.word(u32(data.size()));
            out.word(count);
            out.word(count);
        });
        REQUIRE_EQ(in.word(), nfs_status::ok);
        // The attributes stand between the status and the data and have to be consumed, or the
        // data's length would be read from the middle of them.
        in.fixed(ATTRIBUTE_WORDS * sizeof(u32));
        std::span<const u8> piece = in.opaque(count);
        // One check after the last read covers the whole reply, and it comes before the piece is
        // used.
        REQUIRE(!in.failed());
        data.insert(data.end(), piece.begin(), piece.end());
        if (piece.size() < count)
            return data;
    }
}

// Every procedure, and what it answers, over one transport.
void every_procedure(bool stream)
{
    peer server(stream, SERVER_ADDRESS, nfs::port);
    // No accept status is -1, so a call that is never accepted cannot pass for a success.
    long accept = -1;
    server.call(nfs::program, nfs::version, procedure::null, nothing, &accept);
    CHECK_EQ(accept, long(accept_status::success));

    const handle root = export_root(server);
    // Each transport works in a directory of its own name, so the two runs of this function do not
    // meet there.
    const char* directory_name_text = stream ? "tcp" : "udp";
    const handle directory = create(server, root, directory_name_text, procedure::mkdir);
    const handle file = create(server, directory, "file", procedure::create);
    CHECK_EQ(directory_result(server.nfs(procedure::create,
                                         [&](xdr_writer& out) {
                                             directory_name(directory, "file")(out);
                                             write_settable(out, 0644);
                                         })),
             nfs_status::exist);

    // Written in two pieces, the second unaligned, and read back in pieces of another size.
    std::vector<u8> pattern(FILE_SIZE);
    // Multiplying by 7 alone would repeat every 256 bytes, and a piece stored 4096 bytes off would
    // look right. The quotient tells the blocks apart: byte 0 is 0, byte 256 is 1 and byte 4096 is
    // 16.
    for (u32 each = 0; each < FILE_SIZE; ++each)
        pattern[each] = u8(each * 7 + each / 256);
    constexpr u32 first_piece = 4096;
    // The pieces are 4096 and 904 bytes, so the size reported after each must be 4096 and then
    // 5000.
    for (u32 offset : {0U, first_piece}) {
        xdr_reader in = server.nfs(procedure::write, [&](xdr_writer& out) {
            out.fixed(file.bytes);
            // Of the three words before the data only the middle one, the offset, counts in this
            // version of the protocol; the other two are still sent because the layout has them.
            out.word(offset);
            out.word(offset);
            out.word(0);
            out.opaque(std::span<const u8>(pattern).subspan(offset).first(
                std::min(first_piece, FILE_SIZE - offset)));
        });
        CHECK_EQ(in.word(), nfs_status::ok);
        // Type, mode, link count, owner and group are skipped to reach the size, the sixth
        // attribute.
        in.fixed(5 * sizeof(u32));
        CHECK_EQ(in.word(), offset + std::min(first_piece, FILE_SIZE - offset), "size");
    }
    // Two READs of 3000 and 2000 bytes; the second crosses offset 4096, where the two WRITEs met.
    CHECK(read_all(server, file, 3000) == pattern);

    // Shrunk, then looked at.
    xdr_reader shrunk = server.nfs(procedure::setattr, [&](xdr_writer& out) {
        out.fixed(file.bytes);
        // Mode and size change in one call, and the GETATTR that follows must show both.
        write_settable(out, 0600, 100);
    });
    CHECK_EQ(shrunk.word(), nfs_status::ok);
    xdr_reader facts = server.nfs(procedure::getattr, handle_of(file));
    CHECK_EQ(facts.word(), nfs_status::ok);
    u32 attributes[ATTRIBUTE_WORDS];
    for (u32& word : attributes)
        word = facts.word();
    CHECK_EQ(attributes[0], 1U, "type");
    // The mode carries the file type's bits as well as the permissions, so the type is told twice,
    // here and in the first word.
    CHECK_EQ(attributes[1], S_IFREG | 0600U, "mode");
    CHECK_EQ(attributes[5], 100U, "size");

    // Names: a link, a symbolic link, a rename, and removals.
    CHECK_EQ(status_only(server.nfs(procedure::link,
                                    [&](xdr_writer& out) {
                                        // The second name keeps the file alive through the rename
                                        // and the first removal below; its handle goes stale only
                                        // when both names are gone.
                                        out.fixed(file.bytes);
                                        directory_name(directory, "second")(out);
                                    })),
             nfs_status::ok);
    // 1024 bytes is the longest path the protocol allows. The text one byte longer must be
    // refused, and because no "link1025" is made, the directory can be emptied further down by
    // removing two names.
    std::string text(1025, 'l');
    for (size_t length : {size_t(1024), size_t(1025)}) {
        CHECK_EQ(status_only(server.nfs(procedure::symlink,
                                        [&](xdr_writer& out) {
                                            directory_name(directory,
                                                           formatted("link%u", length))(out);
                                            out.string(std::string_view(text).substr(0, length));
                                            write_settable(out, 0777);
                                        })),
                 length == 1024 ? nfs_status::ok : nfs_status::nametoolong);
    }
    handle link;
    CHECK_EQ(directory_result(server.nfs(procedure::lookup, directory_name(directory, "link1024")),
                              &link),
             nfs_status::ok);
    xdr_reader link_text = server.nfs(procedure::readlink, handle_of(link));
    CHECK_EQ(link_text.word(), nfs_status::ok);
    CHECK(link_text.string(1024) == std::string_view(text).substr(0, 1024));
    // The rename crosses directories, from the transport's own one to the root, so the old name
    // must be gone from the first.
    CHECK_EQ(status_only(server.nfs(procedure::rename,
                                    [&](xdr_writer& out) {
                                        directory_name(directory, "file")(out);
                                        directory_name(root, "moved")(out);
                                    })),
             nfs_status::ok);
    CHECK_EQ(directory_result(server.nfs(procedure::lookup, directory_name(directory, "file"))),
             nfs_status::noent);
    // "second" and "link1024" are still inside, so this must fail; the same call succeeds once the
    // loop below has removed them.
    CHECK_EQ(status_only(server.nfs(procedure::rmdir, directory_name(root, directory_name_text))),
             nfs_status::notempty);
    CHECK_EQ(status_only(server.nfs(procedure::rmdir, directory_name(root, "moved"))),
             nfs_status::notdir);
    for (const char* name : {"second", "link1024"})
        CHECK_EQ(status_only(server.nfs(procedure::remove, directory_name(directory, name))),
                 nfs_status::ok, "%s", name);
    CHECK_EQ(status_only(server.nfs(procedure::rmdir, directory_name(root, directory_name_text))),
             nfs_status::ok);
    CHECK_EQ(status_only(server.nfs(procedure::remove, directory_name(root, "moved"))),
             nfs_status::ok);
    // "moved" was the file's last name, so the handle kept since its creation no longer leads to
    // anything.
    CHECK_EQ(status_only(server.nfs(procedure::getattr, handle_of(file))), nfs_status::stale);

    // A device, and a name too long.
    constexpr u32 device_number = 0x0501;
    handle device;
    u32 facts_of_device[ATTRIBUTE_WORDS];
    CHECK_EQ(directory_result(server.nfs(procedure::create,
                                         [&](xdr_writer& out) {
                                             directory_name(root, "tty")(out);
                                             // CREATE has no field for a device number, so it
                                             // travels in the place of the size. The reply must
                                             // put it in the device attribute and report a size of
                                             // 0.
                                             write_settable(out, S_IFCHR | 0600, device_number);
                                         }),
                              &device, facts_of_device),
             nfs_status::ok);
    CHECK_EQ(facts_of_device[0], 4U, "type");
    CHECK_EQ(facts_of_device[5], 0U, "size");
    CHECK_EQ(facts_of_device[7], device_number, "device");
    // The run over the other transport creates the same name in the same root, and would be
    // answered `exist` if this one were left.
    CHECK_EQ(status_only(server.nfs(procedure::remove, directory_name(root, "tty"))),
             nfs_status::ok);
    // 256 bytes is one more than a name may have.
    CHECK_EQ(directory_result(
                 server.nfs(procedure::lookup, directory_name(root, std::string(256, 'n')))),
             nfs_status::nametoolong);

    xdr_reader usage = server.nfs(procedure::statfs, handle_of(root));
    CHECK_EQ(usage.word(), nfs_status::ok);
    CHECK_EQ(usage.word(), 8192U, "transfer size");
}

// The names a listing gives in pieces of `count` bytes, from the cookie 0 on.
std::vector<std::string> list(peer& server, const handle& directory, u32 count, unsigned& calls)
{
    // Each call resumes at the cookie of the last entry received, and `calls` tells the caller how
    // many READDIRs it took.
    std::vector<std::string> names;
    u32 cookie = 0;
    for (calls = 1;; ++calls) {
        xdr_reader in = server.nfs(procedure::readdir, [&](xdr_writer& out) {
            out.fixed(directory.bytes);
            out.word(cookie);
            out.word(count);
        });
        REQUIRE_EQ(in.word(), nfs_status::ok);
        // A word of 1 announces another entry and anything else ends the list; the word after that
        // tells whether the directory is finished or only this piece.
        while (in.word() == 1) {
            // The file number is not needed, but it stands before the name and must be consumed.
            in.word();
            names.emplace_back(in.string(nfs::MAX_NAME));
            cookie = in.word();
        }
        const bool at_end = in.word();
        REQUIRE(!in.failed());
        if (at_end)
            return names;
    }
}

} // namespace

TEST_CASE(services_start)
{
    // The cases below need these services running, and the capture module is loaded here, ahead of
    // their calls, so that the capture can hold them.
    start_services();
    REQUIRE_EQ(load_module("lo_capture"), 0);
}

TEST_CASE(portmapper_answers_each_procedure_on_both_transports)
{
    for (bool stream : {false, true}) {
        peer local(stream, INADDR_LOOPBACK, portmap::port, false);
        long accept = -1;
        local.call(portmap::program, portmap::version, portmap::null, nothing, &accept);
        CHECK_EQ(accept, long(accept_status::success));

        // A program number for each transport, so that a mapping left by the first round could not
        // disturb the second.
        const u32 program = stream ? 300001 : 300000;
        auto getport = [&](u32 protocol) {
            return local
                .call(portmap::program, portmap::version, portmap::getport,
                      mapping_of(program, 1, protocol, 0))
                .word();
        };
        // `change` works on the UDP mapping whichever transport carries the call, which is why
        // asking for TCP below still gives 0. SET and UNSET answer 1 when done and 0 when refused.
        auto change = [&](u32 number, u32 port) {
            return local
                .call(portmap::program, portmap::version, number,
                      mapping_of(program, 1, IPPROTO_UDP, port))
                .word();
        };
        CHECK_EQ(getport(IPPROTO_UDP), 0U);
        CHECK_EQ(change(portmap::set, 5000), 1U);
        CHECK_EQ(change(portmap::set, 5001), 0U, "a second mapping of the same version");
        CHECK_EQ(getport(IPPROTO_UDP), 5000U);
        CHECK_EQ(getport(IPPROTO_TCP), 0U);

        xdr_reader dump = local.call(portmap::program, portmap::version, portmap::dump, nothing);
        unsigned listed = 0, ours = 0;
        while (dump.word() == 1) {
            ++listed;
            // A braced list is evaluated from left to right, so the four reads fill program,
            // version, protocol and port in wire order. As arguments of a function call they would
            // have no such guarantee.
            u32 row[4] = {dump.word(), dump.word(), dump.word(), dump.word()};
            // Asking for port 5000 also shows that the refused SET did not replace the first
            // mapping with 5001.
            ours += row[0] == program && row[3] == 5000;
        }
        CHECK(!dump.failed());
        // The count holds because the test server registers with the portmapper on its own
        // address, not with this one.
        CHECK_EQ(listed, 3U, "itself on both transports, and ours");
        CHECK_EQ(ours, 1U);

        CHECK_EQ(change(portmap::unset, 0), 1U);
        CHECK_EQ(change(portmap::unset, 0), 0U);
        CHECK_EQ(getport(IPPROTO_UDP), 0U);

        struct refusal {
            u32 program, version, procedure;
            long accept;
        };
        // One wrong part at a time: the procedure, then the version, then the program. Each
        // expected status differs from the one before, so a value left in `accept` by the previous
        // call would be noticed.
        for (refusal each :
             {refusal{portmap::program, portmap::version, 9, accept_status::procedure_unavailable},
              refusal{portmap::program, 3, portmap::null, accept_status::program_mismatch},
              refusal{7, 1, 0, accept_status::program_unavailable}}) {
            local.call(each.program, each.version, each.procedure, nothing, &accept);
            CHECK_EQ(accept, each.accept, "program %u version %u procedure %u", each.program,
                     each.version, each.procedure);
        }
    }
}

TEST_CASE(portmapper_keeps_reserved_ports_for_reserved_callers)
{
    constexpr u32 program = 300002;
    constexpr u16 reserved = 700;
    constexpr u16 own_reserved = 720;
    // This peer asks for no port of its own, while the privileged one below binds to 720. Ports
    // under 1024 are reserved, and the caller's port is what decides whether it may map one.
    peer ordinary(false, INADDR_LOOPBACK, portmap::port, false);
    CHECK_EQ(ordinary
                 .call(portmap::program, portmap::version, portmap::set,
                       mapping_of(program, 1, IPPROTO_UDP, reserved))
                 .word(),
             0U);
    peer privileged(false, INADDR_LOOPBACK, portmap::port, false, own_reserved);
    CHECK_EQ(privileged
                 .call(portmap::program, portmap::version, portmap::set,
                       mapping_of(program, 1, IPPROTO_UDP, reserved))
                 .word(),
             1U);
    // The ordinary caller must try first: its 0 means refused only while the mapping exists, and
    // the privileged caller's 1 then shows that it was still there.
    for (peer* caller : {&ordinary, &privileged})
        CHECK_EQ(caller
                     ->call(portmap::program, portmap::version, portmap::unset,
                            mapping_of(program, 1, IPPROTO_UDP, 0))
                     .word(),
                 caller == &privileged ? 1U : 0U);
}

TEST_CASE(the_server_registers_with_its_own_portmapper)
{
    // Both portmappers use the same port number on different loopback addresses, so the address
    // alone picks the one that is asked.
    peer portmapper(false, SERVER_ADDRESS, portmap::port, false);
    for (u32 protocol : {u32(IPPROTO_UDP), u32(IPPROTO_TCP)})
        CHECK_EQ(portmapper
                     .call(portmap::program, portmap::version, portmap::getport,
                           mapping_of(nfs::program, nfs::version, protocol, 0))
                     .word(),
                 u32(nfs::port));
    peer local(false, INADDR_LOOPBACK, portmap::port, false);
    CHECK_EQ(local
                 .call(portmap::program, portmap::version, portmap::getport,
                       mapping_of(nfs::program, nfs::version, IPPROTO_UDP, 0))
                 .word(),
             0U, "not with the first");
}

TEST_CASE(every_procedure_over_udp)
{
    every_procedure(false);
}

TEST_CASE(every_procedure_over_tcp)
{
    every_procedure(true);
}

TEST_CASE(a_listing_comes_whole_in_small_pieces)
{
    constexpr unsigned names = 300;
    peer server(false, SERVER_ADDRESS, nfs::port);
    const handle root = export_root(server);
    const handle directory = create(server, root, "many", procedure::mkdir);
    for (unsigned each = 0; each < names; ++each)
        create(server, directory, formatted("name-%010u", each), procedure::create);
    unsigned calls = 0;
    // An entry takes 32 bytes: marker, file number, length, 15 letters padded to 16, and cookie. A
    // 512-byte piece holds 15 of them, the first piece "." and ".." with 14 names, so the 300
    // names take 21 calls. With the 3 for the small directory below, that makes the 24 READDIRs
    // the header expects.
    std::vector<std::string> listed = list(server, directory, 512, calls);
    CHECK_EQ(listed.size(), size_t(names + 2));
    CHECK(calls > 10, "%u calls", calls);
    // Names are expected in the order of their creation, after "." and "..", so one lost or
    // repeated where two pieces meet shifts all that follow.
    for (unsigned each = 0; each < names; ++each)
        CHECK(listed[each + 2] == std::string_view(formatted("name-%010u", each)), "%u", each);

    // Pieces so small that the first holds "." and ".." alone, and each later one two names.
    constexpr u32 dots_only = 52;
    const handle few = create(server, root, "few", procedure::mkdir);
    for (const char* name : {"a", "b", "c"})
        create(server, few, name, procedure::create);
    listed = list(server, few, dots_only, calls);
    CHECK_EQ(calls, 3U);
    CHECK_EQ(listed.size(), 5U);
    CHECK(listed.size() == 5 && listed[2] == "a" && listed[3] == "b" && listed[4] == "c");
}

TEST_CASE(the_log_tells_each_call_and_caller)
{
    // Taken before the first call, so that lines left by earlier cases cannot satisfy the checks.
    const size_t start = log_size();
    peer server(true, SERVER_ADDRESS, nfs::port);
    export_root(server);
    std::string_view logged = log_after(start);
    CHECK_CONTAINS(logged, "tcp port=");
    CHECK_CONTAINS(logged, " auth=1 uid=0 gid=0 groups=2 machine=tester xid=");
    CHECK_CONTAINS(logged, " lookup dir=top '/export' -> 0\n");

    // The last argument leaves the credentials out, which the log shows as auth=0.
    peer anonymous(false, SERVER_ADDRESS, nfs::port, false);
    // An empty handle is what the log calls "top". Looking up "/export" in it works, but it is no
    // file, so asking for its attributes is answered as stale.
    CHECK_EQ(status_only(anonymous.nfs(procedure::getattr, handle_of(handle{}))),
             nfs_status::stale);
    CHECK_CONTAINS(log_after(start), " auth=0 xid=");
    CHECK_CONTAINS(log_after(start), " getattr fh=top -> 70\n");

    // Five bytes of data, padded with zeros and then with letters.
    const handle file = create(server, export_root(server), "padded", procedure::create);
    // The explicit length keeps the three zeros, which a view made from the bare literal would
    // drop.
    for (std::string_view padded :
         {std::string_view("abcde\0\0\0", 8), std::string_view("abcdexyz")})
        CHECK_EQ(status_only(server.nfs(procedure::write,
                                        [&](xdr_writer& out) {
                                            out.fixed(file.bytes);
                                            // The last word is the data's length, 5. The eight
                                            // bytes then go out as they are, because `opaque`
                                            // would add padding of its own and the letters could
                                            // not be sent.
                                            for (u32 word : {0U, 0U, 0U, 5U})
                                                out.word(word);
                                            out.fixed({reinterpret_cast<const u8*>(padded.data()),
                                                       padded.size()});
                                        })),
                 nfs_status::ok);
    logged = log_after(start);
    // The arrow directly after the count shows that the zero padding was not reported; a dirty one
    // is noted between the two.
    CHECK_CONTAINS(logged, " offset=0 count=5 -> 0\n");
    CHECK_CONTAINS(logged, " offset=0 count=5 padding=dirty -> 0\n");
    CHECK_CONTAINS(logged, " ticks=");
}

TEST_CASE(scripted_faults_change_the_replies)
{
    peer datagrams(false, SERVER_ADDRESS, nfs::port);
    peer stream(true, SERVER_ADDRESS, nfs::port);
    const handle root = export_root(datagrams);
    long accept = -1;

    // A reply dropped once: the call sent again gets the same answer, and is not done again.
    fault("create drop");
    // Each rule here spends itself on one call, so the sending that follows the dropped reply is
    // answered normally.
    const size_t start = log_size();
    create(datagrams, root, "once", procedure::create);
    CHECK_CONTAINS(log_after(start), " create dir=2 'once' mode=644 -> 0 [drop]\n");
    CHECK_CONTAINS(log_after(start), " create repeated\n");

    // A status answers in place of the operation, which is not done.
    fault("create status 28");
    CHECK_EQ(directory_result(datagrams.nfs(procedure::create,
                                            [&](xdr_writer& out) {
                                                directory_name(root, "full")(out);
                                                write_settable(out, 0644);
                                            })),
             nfs_status::nospc);
    // Looking the name up shows that the scripted status stood in for the operation and did not
    // merely hide its result.
    CHECK_EQ(directory_result(datagrams.nfs(procedure::lookup, directory_name(root, "full"))),
             nfs_status::noent);

    // Late.
    fault("getattr delay 50");
    const long before = ticks();
    CHECK_EQ(status_only(stream.nfs(procedure::getattr, handle_of(root))), nfs_status::ok);
    // The delay is counted in ticks. The lower bound proves that the reply waited, and ten ticks
    // are allowed for the call itself.
    CHECK_RANGE(ticks() - before, 50L, 60L);

    // Garbage, and refused.
    fault("null garbage");
    datagrams.call(nfs::program, nfs::version, procedure::null, nothing, &accept);
    CHECK_EQ(accept, long(accept_status::garbage_arguments));
    fault("any auth 2");
    datagrams.call(nfs::program, nfs::version, procedure::null, nothing, &accept);
    // A denied call has no accept status, and `call` then stores -1, here over the garbage status
    // left by the check before.
    CHECK_EQ(accept, -1L, "denied");

    // On a stream: three fragments, then a record cut off by the connection's end.
    fault("getattr split 3");
    CHECK_EQ(status_only(stream.nfs(procedure::getattr, handle_of(root))), nfs_status::ok);
    // The peer joins the fragments into one record, so the status above reads as usual and only
    // this count shows the split.
    CHECK_EQ(stream.fragments(), 3U);
    // The first STATFS passes and the second is cut after 20 bytes. With no whole reply there is
    // no status to read, which `status_only` gives as ~0U, and a new connection is needed to go
    // on.
    fault("statfs close 20 after 1");
    CHECK_EQ(status_only(stream.nfs(procedure::statfs, handle_of(root))), nfs_status::ok);
    CHECK_EQ(status_only(stream.nfs(procedure::statfs, handle_of(root))), ~0U);
    CHECK(stream.closed());
    peer again(true, SERVER_ADDRESS, nfs::port);
    CHECK_EQ(status_only(again.nfs(procedure::statfs, handle_of(root))), nfs_status::ok);
    CHECK_CONTAINS(log_after(start), "[close 20]\n");
}

TEST_CASE(mount_asks_the_server_for_the_handle_of_its_path)
{
    const size_t start = log_size();
    // The next case mounts on this directory too, so it is left in place.
    REQUIRE_EQ(sys::mkdir("/mnt/nfs", 0755), 0);
    // "srv" is a second name on its line and stands below a comment, so finding it takes a reader
    // of the file that handles both.
    REQUIRE_EQ(write_file("/etc/hosts", "# the test server\n127.0.0.2\tother srv\n"), 0);
    // No port given: the server's portmapper tells it.
    run_shell("mount -t nfs -o soft,timeo=5 srv:/export /mnt/nfs && umount /mnt/nfs");
    CHECK_CONTAINS(log_after(start), " lookup dir=top '/export' -> 0\n");

    CHECK_EQ(run_shell("mount -t nfs -o addr=127.0.0.2 srv:/nowhere /mnt/nfs 2>/tmp/out"),
             wait_status::exited(1));
    CHECK_CONTAINS(file_text("/tmp/out"), "mount: srv:/nowhere: No such file or directory\n");
    CHECK_EQ(run_shell("mount -t nfs -o addr=127.0.0.2,bogus srv:/export /mnt/nfs 2>/tmp/out"),
             wait_status::exited(1));
    CHECK_CONTAINS(file_text("/tmp/out"), "mount: bogus: Unknown option\n");
    CHECK_EQ(run_shell("mount -t nfs -o retrans=x srv:/export /mnt/nfs 2>/tmp/out"),
             wait_status::exited(1));
    CHECK_CONTAINS(file_text("/tmp/out"), "mount: retrans=x: Invalid argument\n");
    CHECK_EQ(run_shell("mount -t nfs nowhere:/export /mnt/nfs 2>/tmp/out"), wait_status::exited(1));
    CHECK_CONTAINS(file_text("/tmp/out"), "mount: nowhere: Unknown host\n");
}

TEST_CASE(mount_fills_the_record)
{
    REQUIRE_EQ(load_module("nfs_record"), 0);
    peer server(false, SERVER_ADDRESS, nfs::port);
    const handle root = export_root(server);
    // Two hex digits for each byte of the handle, and the closing zero.
    char expected[2 * NFS_FH + 1];
    bounded_writer hex(expected);
    for (u8 byte : root.bytes)
        hex.print("%02x", byte);

    clear_kernel_log();
    CHECK(run_shell("mount -t nfs -o ro,addr=127.0.0.2,port=2049,soft,tcp,nolock,rsize=9000,"
                    "wsize=1000,timeo=5,retrans=4,actimeo=7,acdirmax=60,namlen=255 "
                    "srv:/export /mnt/nfs") != 0);
    std::string_view log = kernel_log();
    // Options apply from left to right: actimeo=7 sets all four times, and the later acdirmax=60
    // replaces the last. The sizes 9000 and 1000 are passed on as given, not rounded.
    CHECK_CONTAINS(log, "nfs record: version 3 flags 241 rsize 9000 wsize 1000 timeo 5 retrans 4 "
                        "times 7 7 7 60\n");
    // The address is in hex: 7f000002 is 127.0.0.2.
    CHECK_CONTAINS(log, "nfs record: family 2 port 2049 address 7f000002 host srv namlen 255 "
                        "bsize 0\n");
    CHECK_CONTAINS(log, formatted("nfs record: handle %s\n", expected));

    // Both mounts print the same handle line, so without clearing the log the last check could be
    // met by the first mount.
    clear_kernel_log();
    // With the handle given as an option the path is not looked up, so "/anything" need not exist.
    // The other values show the defaults, and port 0 means that none was chosen.
    run_shell(formatted("mount -t nfs -o fh=%s 127.0.0.2:/anything /mnt/nfs", expected));
    log = kernel_log();
    CHECK_CONTAINS(log, "nfs record: version 3 flags 0 rsize 4096 wsize 4096 timeo 7 retrans 3 "
                        "times 3 60 30 60\n");
    CHECK_CONTAINS(log, "nfs record: family 2 port 0 address 7f000002 host 127.0.0.2 namlen 0");
    CHECK_CONTAINS(log, formatted("nfs record: handle %s\n", expected));
    CHECK_EQ(unload_module("nfs_record"), 0);
}
