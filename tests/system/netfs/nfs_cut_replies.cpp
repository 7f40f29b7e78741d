// Replies that the test server cuts short on purpose, which no capture could decode.
// @helper nfs_server

#include "support/nfs_peer.h"

using namespace nfs_test;

TEST_CASE(services_start)
{
    start_services();
}

TEST_CASE(a_cut_reply_arrives_cut_on_either_transport)
{
    constexpr u32 cut = 11;
    for (bool stream : {false, true}) {
        peer server(stream, SERVER_ADDRESS, nfs::port);
        const handle root = export_root(server);
        fault("getattr cut 11");
        CHECK_EQ(status_only(server.nfs(procedure::getattr, handle_of(root))), ~0U);
        CHECK_EQ(server.reply_length(), size_t(cut));
        CHECK_EQ(status_only(server.nfs(procedure::getattr, handle_of(root))), nfs_status::ok);
    }
}
