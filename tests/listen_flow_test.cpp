// velqor-listen when its outputs are slow or the machine drops records: the
// accounting of what was kept and dropped, and the way out on a stop signal.
#include "listener.h"

#include "Velqor.h"

#include <sched.h>
#include <sys/ioctl.h>

#include <sstream>

namespace
{

using ListenFlow = VelqorTest;

// Sends "record 0" ... through the Socket sink, decorated. A yield now and
// then lets the kernel's receive path keep up, so that every record that
// is lost is lost at the receiving socket, where it is counted.
void sendNumbered(uint16_t port, int count)
{
    static const char address[] = "127.0.0.1";
    ASSERT_TRUE(logSocketOpen(address, port));
    for (int i = 0; i < count; i++) {
        _logPrint(4, LOG_SINK_SOCKET, true, "load.c", 1, "record %d", i);
        if (i % 256 == 255) sched_yield();
    }
    logSocketClose();
}

// The number of "[Info ] load.c:1: record N" lines, each whole and each
// after the one before it; -1 at the first line that is not.
long wholeAndInOrder(const std::string &text)
{
    std::istringstream lines(text);
    long kept = 0, last = -1;
    for (std::string line; std::getline(lines, line); kept++) {
        long n = -1;
        size_t end = 0;
        const std::string head = "[Info ] load.c:1: record ";
        if (line.compare(0, head.size(), head) == 0) n = std::stol(line.substr(head.size()), &end);
        if (n <= last || head.size() + end != line.size()) return -1;
        last = n;
    }
    return kept;
}

size_t pipeHolds(int fd)
{
    int n = 0;
    return ioctl(fd, FIONREAD, &n) == 0 ? (size_t)n : 0;
}

TEST_F(ListenFlow, StoppedUnderLoadItCountsEveryRecordKeptOrDropped)
{
    TempDir dir;
    const std::string kept = dir.path("kept.log");
    Listener l(withPort({"--receive-buffer", "64K", "--color", "never", "-o", kept}));
    ASSERT_TRUE(l.ready());
    const int sent = 20000;
    l.signal(SIGSTOP);
    sendNumbered(l.port(), sent);
    l.signal(SIGCONT);
    ASSERT_TRUE(waitFor([&] {
        return l.err().find(" records dropped (receive buffer full)\n") != std::string::npos;
    })) << l.err();
    l.signal(SIGTERM);
    EXPECT_EQ(l.exitCode(), 0);

    const auto counts = l.exitCounts();
    ASSERT_TRUE(counts) << l.err();
    EXPECT_EQ(counts->first + counts->second, sent);
    EXPECT_GT(counts->second, 0);
    EXPECT_EQ(wholeAndInOrder(readFile(kept)), counts->first);
    EXPECT_EQ(l.out(), readFile(kept));
}

TEST_F(ListenFlow, AQuietRecordShowsAtOnce)
{
    Listener l(withPort({}));
    ASSERT_TRUE(l.ready());
    sendRaw(l.port(), "one record on a quiet line");
    // The process keeps running: nothing but the record itself brings it out.
    EXPECT_TRUE(waitFor([&] { return l.out() == "one record on a quiet line\n"; })) << l.out();
    l.signal(SIGINT);
    EXPECT_EQ(l.exitCode(), 0);
    EXPECT_EQ(l.exitCounts(), std::make_pair(1L, 0L));
}

TEST_F(ListenFlow, AStopSignalWritesOutWhatIsQueued)
{
    Listener l(withPort({"--color", "never"}), true);
    ASSERT_TRUE(l.ready());
    const int sent = 3000; // far more than the pipe holds
    sendNumbered(l.port(), sent);
    // Writing has begun; it cannot end before the pipe is read.
    ASSERT_TRUE(waitFor([&] { return pipeHolds(l.pipeFd()) >= 4096; }));
    l.signal(SIGTERM);
    const std::string shown = l.readPipe();
    EXPECT_EQ(l.exitCode(), 0);
    EXPECT_EQ(wholeAndInOrder(shown), sent);
    EXPECT_EQ(l.exitCounts(), std::make_pair(long(sent), 0L)) << l.err();
}

// Standard output a pipe that nobody reads: the queue fills to its bound and
// drops, and a stop signal still ends the process, counting what it could
// not write as dropped.
TEST_F(ListenFlow, AStopSignalEndsItWhileStandardOutputIsStuck)
{
    Listener l(withPort({"--queue-size", "64K"}), true);
    ASSERT_TRUE(l.ready());
    const std::string controls(60000, '\x01'); // 240,000 bytes once escaped
    sendRaw(l.port(), controls);
    // The writer holds the first record, which fills the pipe and more.
    ASSERT_TRUE(waitFor([&] { return pipeHolds(l.pipeFd()) >= 4096; }));
    for (int i = 0; i < 3; i++)
        sendRaw(l.port(), controls);
    ASSERT_TRUE(waitFor([&] {
        return std::regex_search(l.err(), std::regex("[0-9]+ records dropped \\(queue full\\)\n"));
    })) << l.err();
    l.signal(SIGTERM);
    EXPECT_EQ(l.exitCode(), 0);
    EXPECT_EQ(l.exitCounts(), std::make_pair(0L, 4L)) << l.err();
}

} // namespace
