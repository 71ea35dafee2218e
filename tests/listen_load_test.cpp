// velqor-listen flooded by several senders at the Socket sink's full speed:
// whatever the machine keeps arrives whole and in order for each sender,
// and the exit line accounts for every record sent.
#include "listener.h"

#include "Velqor.h"

#include <cstdio>
#include <map>
#include <sstream>

namespace
{

using ListenLoad = VelqorTest;

TEST_F(ListenLoad, FourSendersAreKeptInOrderAndAccountedFor)
{
    TempDir dir;
    const std::string kept = dir.path("kept.log");
    Listener l(withPort({"--output", kept, "--source", "--color", "never"}));
    ASSERT_TRUE(l.ready());
    const int senders = 4, each = 50000;
    std::vector<pid_t> children;
    for (int s = 0; s < senders; s++) {
        const pid_t pid = fork();
        if (pid == 0) {
            static const char address[] = "127.0.0.1";
            logSocketOpen(address, l.port());
            for (int i = 0; i < each; i++)
                _logPrint(4, LOG_SINK_SOCKET, true, "load.c", 1, "sender %d record %d", s, i);
            _exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children)
        waitpid(pid, nullptr, 0);
    // Quiet for a second: everything sent is written or dropped by then.
    size_t last = 0;
    waitFor([&] {
        const size_t now = readFile(kept).size();
        const bool quiet = now == last && now > 0;
        last = now;
        if (!quiet) std::this_thread::sleep_for(std::chrono::seconds(1));
        return quiet;
    });
    l.signal(SIGTERM);
    EXPECT_EQ(l.exitCode(), 0);
    const auto counts = l.exitCounts();
    ASSERT_TRUE(counts) << l.err();
    EXPECT_EQ(counts->first + counts->second, senders * each);

    // "ip:port [Info ] load.c:1: sender S record N": each sender keeps one
    // source port, and its records come in the order sent.
    std::map<std::string, int> senderOf;
    std::vector<long> next(senders, 0);
    std::istringstream lines(readFile(kept));
    long total = 0;
    for (std::string line; std::getline(lines, line); total++) {
        char from[32];
        int s = -1;
        long n = -1;
        char tail = 0;
        ASSERT_EQ(sscanf(line.c_str(), "%31s [Info ] load.c:1: sender %d record %ld%c", from, &s,
                         &n, &tail),
                  3)
            << line;
        ASSERT_TRUE(s >= 0 && s < senders) << line;
        EXPECT_EQ(senderOf.emplace(from, s).first->second, s) << line;
        ASSERT_GE(n, next[(size_t)s]) << line;
        next[(size_t)s] = n + 1;
    }
    EXPECT_EQ(total, counts->first);
}

} // namespace
