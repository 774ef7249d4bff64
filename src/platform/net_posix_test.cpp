// Look-ups against a DNS server that never answers, in a network namespace
// of their own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "platform/net.h"
#include "platform/posix/fd.h"
#include "platform/process.h"
#include "support/tempdir.h"

namespace kryvane::platform {
namespace {

// Runs inside the namespace that SilentDNSServer below makes: its only DNS
// server is a socket on loopback that takes the queries and never answers,
// so the system resolver waits its whole time-out (10 s there).
TEST(LookupHost, StopEndsALookupThatNeverGetsAnAnswer) {
  if (std::getenv("KRYVANE_SILENT_DNS") == nullptr) {  // NOLINT(concurrency-mt-unsafe)
    GTEST_SKIP() << "runs inside LookupHost.SilentDNSServer's namespace";
  }
  Fd server(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(server);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(53);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(server.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);

  auto [ctx, cancel] = withCancel(Context::background());
  std::thread stopper([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    c();
  });
  const auto start = Clock::now();
  auto r = lookupHost(ctx, "repo.kryvane.test");
  const auto took = Clock::now() - start;
  stopper.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().isStop()) << r.error();
  EXPECT_LT(took, std::chrono::seconds(3)) << "the stop waited for the resolver";
  char query[512];
  EXPECT_GT(::recv(server.get(), query, sizeof query, MSG_DONTWAIT), 0) << "the resolver never asked the server";
}

// Gives the test above a network and mount namespace of its own, where
// /etc/resolv.conf names the silent server (root only: namespaces).
TEST(LookupHost, SilentDNSServer) {
  if (::geteuid() != 0 || std::getenv("KRYVANE_SILENT_DNS") != nullptr) {  // NOLINT(concurrency-mt-unsafe)
    GTEST_SKIP() << "needs root for namespaces";
  }
  // The tools run by their full paths, so those are what must be there.
  for (const char* tool : {"/usr/bin/unshare", "/usr/sbin/ip", "/usr/bin/mount"}) {
    if (::access(tool, X_OK) != 0) {
      GTEST_SKIP() << tool << " is not installed";
    }
  }
  testsupport::TempDir dir;
  testsupport::writeFile(dir.path() / "resolv.conf", "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n");
  testsupport::writeFile(dir.path() / "nsswitch.conf", "hosts: files dns\n");
  auto self = executablePath();
  ASSERT_TRUE(self.ok()) << self.error();
  const std::string script =
      "/usr/sbin/ip link set lo up && /usr/bin/mount --bind \"$1/resolv.conf\" /etc/resolv.conf && "
      "/usr/bin/mount --bind \"$1/nsswitch.conf\" /etc/nsswitch.conf && KRYVANE_SILENT_DNS=1 exec \"$2\" "
      "--gtest_filter=LookupHost.StopEndsALookupThatNeverGetsAnAnswer";
  auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::seconds(60));
  auto out = runCombinedOutput(ctx, "/usr/bin/unshare",
                               {"--net", "--mount", "/bin/sh", "-c", script, "sh", dir.path().string(), *self}, "");
  EXPECT_FALSE(out.err) << out.err << "\n" << out.output;
  EXPECT_NE(out.output.find("[  PASSED  ] 1 test"), std::string::npos) << out.output;
}

}  // namespace
}  // namespace kryvane::platform
