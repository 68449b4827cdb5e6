// Reading /proc for listeners, their owners and process command lines, on fixture texts.

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "browser/socket_owner.hpp"
#include "nrv/computer/browser_system.hpp"
#include "proc_listeners.hpp"

namespace nrv {
namespace {

// Captured from a machine: a listener on 127.0.0.1:8080 (uid 1000), one on 0.0.0.0:22, an
// established connection, and one listener on 127.0.0.2:8080.
constexpr std::string_view kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
    "timeout inode\n"
    "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 "
    "41235 1 0000000000000000 100 0 0 10 0\n"
    "   1: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
    "18022 1 0000000000000000 100 0 0 10 0\n"
    "   2: 0100007F:1F90 0100007F:D2F0 01 00000000:00000000 00:00000000 00000000  1000        0 "
    "52111 1 0000000000000000 20 4 30 10 -1\n"
    "   3: 0200007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 "
    "41300 1 0000000000000000 100 0 0 10 0\n"
    "   4: garbage\n";

// Checks the /proc readers against fixed texts rather than the live system: listener rows of
// /proc/net/tcp, the owner of a connection found by its two ends, fd link targets, NUL-separated
// command lines, the uid line of a status file, and process titles split again into switches. Each
// test feeds literal text and compares the parsed values, including the empty and malformed inputs
// that must yield nothing.
TEST(ProcInspect, ListenersOfProcNetTcp) {
  auto rows = test::parse_proc_net_tcp(kTcp);
  // Three rows are kept. Row 2 is state 01 (established) and the last row has only two fields, so
  // both are skipped, and rows 0, 1 and 3 keep their order.
  ASSERT_EQ(rows.size(), 3u);
  // "0100007F" read as a hex number is 0x0100007F, which equals htonl(INADDR_LOOPBACK) on a
  // little-endian host.
  EXPECT_EQ(rows[0].address, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(rows[0].port, 8080);
  EXPECT_EQ(rows[0].uid, 1000u);
  EXPECT_EQ(rows[0].inode, 41235u);
  EXPECT_EQ(rows[1].address, 0u);
  EXPECT_EQ(rows[1].port, 22);
  EXPECT_EQ(rows[2].inode, 41300u);
  // Empty text never enters the loop, so there is neither a header nor any row.
  EXPECT_TRUE(test::parse_proc_net_tcp("").empty());
}

TEST(ProcInspect, OwnerOfAConnectionsOtherEnd) {
  // Row 2: the socket at 127.0.0.1:8080 connected to 127.0.0.1:53994, of uid 1000.
  TcpConnection connection;
  connection.source_address = htonl(INADDR_LOOPBACK);
  connection.source_port = 8080;
  connection.destination_address = htonl(INADDR_LOOPBACK);
  // 0xD2F0 is 53994, the remote port printed in row 2. With both ends matching, its uid 1000 is
  // expected, while a port one higher matches no row.
  connection.destination_port = 0xD2F0;
  EXPECT_EQ(owner_in_proc_net_tcp(kTcp, connection), 1000u);
  connection.destination_port = 0xD2F1;
  EXPECT_EQ(owner_in_proc_net_tcp(kTcp, connection), std::nullopt);
  EXPECT_EQ(owner_in_proc_net_tcp("", connection), std::nullopt);
}

TEST(ProcInspect, SocketLinksAndCommandLines) {
  EXPECT_EQ(test::socket_inode("socket:[41235]"), 41235u);
  EXPECT_EQ(test::socket_inode("pipe:[41235]"), std::nullopt);
  // Empty brackets fail because the decimal parse rejects empty text, and "12x" fails because
  // parsing stops before the 'x'.
  EXPECT_EQ(test::socket_inode("socket:[]"), std::nullopt);
  EXPECT_EQ(test::socket_inode("socket:[12x]"), std::nullopt);

  using namespace std::string_view_literals;
  // An empty argument between two NULs is kept, while the final NUL only ends "--d" and adds no
  // empty entry.
  EXPECT_EQ(split_proc_cmdline("/usr/lib/chromium/chromium\0--a=b c\0\0--d\0"sv),
            (std::vector<std::string>{"/usr/lib/chromium/chromium", "--a=b c", "", "--d"}));
  EXPECT_TRUE(split_proc_cmdline("").empty());
}

TEST(ProcInspect, UserIdsOfAProcessStatus) {
  const auto ids = parse_status_uids(
      "Name:\tsleep\nUmask:\t0022\nState:\tS (sleeping)\nUid:\t1000\t1001\t1002\t1003\n"
      "Gid:\t100\t100\t100\t100\n");
  ASSERT_TRUE(ids.has_value());
  // The first two numbers of the Uid line are read as the real and effective ids.
  EXPECT_EQ(ids->real, 1000u);
  EXPECT_EQ(ids->effective, 1001u);
  // A missing Uid line, a non-number in it, and empty text all give no ids.
  EXPECT_FALSE(parse_status_uids("Name:\tsleep\nGid:\t0\t0\t0\t0\n").has_value());
  EXPECT_FALSE(parse_status_uids("Uid:\t1000\tx\n").has_value());
  EXPECT_FALSE(parse_status_uids("").has_value());
}

TEST(ProcInspect, ArgumentsOfARewrittenProcessTitle) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view bytes;
    std::vector<std::string> arguments;
  };
  // The first case has several arguments, so it is left as given even though one holds a blank.
  // "one title" and the /opt path keep the blanks not followed by '-', and "sleep" has no blank at
  // all.
  const std::vector<Case> cases = {
      // Given as they were.
      {"/usr/lib/chromium/chromium\0--user-data-dir=/home/a b/p\0--remote-debugging-port=21000\0"sv,
       {"/usr/lib/chromium/chromium", "--user-data-dir=/home/a b/p",
        "--remote-debugging-port=21000"}},
      // Chromium's own title: one text.
      {"/usr/lib/chromium/chromium --user-data-dir=/home/a b/p --remote-debugging-port=21000 "
       "--no-first-run\0"sv,
       {"/usr/lib/chromium/chromium", "--user-data-dir=/home/a b/p",
        "--remote-debugging-port=21000", "--no-first-run"}},
      {"/opt/my apps/chrome --x\0"sv, {"/opt/my apps/chrome", "--x"}},
      {"/usr/bin/sleep\0"sv, {"/usr/bin/sleep"}},
      {"one title\0"sv, {"one title"}},
  };
  for (const auto& c : cases) {
    // Building a std::string from the view keeps the embedded NULs in the trace printed on
    // failure.
    SCOPED_TRACE(std::string(c.bytes));
    EXPECT_EQ(test::process_arguments(c.bytes), c.arguments);
  }
}

}  // namespace
}  // namespace nrv
