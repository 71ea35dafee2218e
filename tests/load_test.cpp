// A million requests per sink and hex dumps up to 16 MiB: neither the heap
// nor the set of open descriptors may grow.
#include "support.h"

#include "Velqor.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

namespace
{

using Load = VelqorTest;

// The allocator keeps some freed blocks cached and counts them as in use, so
// growth is judged against a slack far below what a leak of one block per
// request would add up to.
const size_t slack = 64 * 1024;

size_t heapInUse()
{
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

size_t openDescriptors()
{
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd");
         it != std::filesystem::directory_iterator(); ++it)
        n++;
    return n;
}

// Standard output and error go to /dev/null while the load runs.
class Quiet
{
  public:
    Quiet()
    {
        fflush(nullptr);
        savedOut_ = dup(1);
        savedErr_ = dup(2);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        close(null);
    }
    ~Quiet()
    {
        fflush(nullptr);
        dup2(savedOut_, 1);
        dup2(savedErr_, 2);
        close(savedOut_);
        close(savedErr_);
    }

  private:
    int savedOut_, savedErr_;
};

TEST_F(Load, MillionRequestsPerSink)
{
    TempDir dir;
    const std::string log = dir.path("load.log");
    UdpReceiver receiver;
    ASSERT_TRUE(logSocketOpen("127.0.0.1", receiver.port()));
    ASSERT_TRUE(logFileOpen(log.c_str()));
    Quiet quiet;
    for (int32_t sink = 0; sink < 4; sink++) {
        for (int i = 0; i < 1000; i++) // warm up stdio buffers and the heap
            _logPrint(4, sink, true, "load.c", i, "request %d took %.2f ms", i, i * 0.25);
        const size_t heap = heapInUse(), fds = openDescriptors();
        for (int i = 0; i < 1000000; i++)
            _logPrint(4, sink, i & 1, "load.c", i, "request %d took %.2f ms", i, i * 0.25);
        EXPECT_LT(heapInUse(), heap + slack) << "sink " << sink;
        EXPECT_EQ(openDescriptors(), fds) << "sink " << sink;
    }
    EXPECT_TRUE(logFileClose());
    EXPECT_TRUE(logSocketClose());
}

TEST_F(Load, HexDumpsUpTo16MiB)
{
    TempDir dir;
    const std::string log = dir.path("hex.log");
    std::vector<unsigned char> data(16u << 20);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (unsigned char)(i * 7);
    const size_t heap = heapInUse(), fds = openDescriptors();
    for (size_t size = 1; size <= data.size(); size *= 4) {
        // Enough repeats that a leaked dump buffer would pass the slack.
        const size_t repeats = std::max<size_t>(3, std::min<size_t>(10000, (4u << 20) / size));
        ASSERT_TRUE(logFileOpen(log.c_str()));
        for (size_t i = 0; i < repeats; i++)
            _logPrintHex(4, LOG_SINK_FILE, true, "load.c", 1, data.data(), (int32_t)size);
        EXPECT_TRUE(logFileClose());
        EXPECT_GT(std::filesystem::file_size(log), repeats * size * 4) << size;
        std::filesystem::remove(log);
        EXPECT_LT(heapInUse(), heap + slack) << size;
        EXPECT_EQ(openDescriptors(), fds) << size;
    }
}

} // namespace
