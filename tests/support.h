// Test helpers: real descriptors, real sockets, real files.
#ifndef VELQOR_TEST_SUPPORT_H
#define VELQOR_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Points a descriptor (1 or 2) at a temporary file until take() or the end
// of the object, so whatever reaches it, through stdio or not, is caught.
class CapturedFd
{
  public:
    explicit CapturedFd(int fd);
    ~CapturedFd();
    CapturedFd(const CapturedFd &) = delete;
    CapturedFd &operator=(const CapturedFd &) = delete;
    // Restores the descriptor and returns everything written to it.
    std::string take();

  private:
    int fd_, saved_, file_;
};

// A UDP socket bound to a loopback address and an ephemeral port.
class UdpReceiver
{
  public:
    explicit UdpReceiver(const char *ip = "127.0.0.1", uint16_t port = 0);
    ~UdpReceiver();
    UdpReceiver(const UdpReceiver &) = delete;
    UdpReceiver &operator=(const UdpReceiver &) = delete;
    uint16_t port() const { return port_; }
    // The next datagram, or nothing when none arrives within timeoutMs (a
    // bound for a loaded machine; a datagram that is there returns at once).
    std::optional<std::string> receive(int timeoutMs = 10000);
    // Every datagram sent to it so far: a marker sent after them from this
    // thread arrives behind them on loopback, so no quiet period is needed,
    // and an empty answer means nothing was sent.
    std::vector<std::string> drainSent();

  private:
    int fd_;
    uint16_t port_;
    sockaddr_in address_;
};

// A fresh temporary directory, removed with everything in it.
class TempDir
{
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string path(const std::string &name) const { return dir_ + "/" + name; }

  private:
    std::string dir_;
};

std::string readFile(const std::string &path);
void writeFile(const std::string &path, const std::string &contents);
bool fileExists(const std::string &path);

// Address texts of every shape the check refuses (null aside).
extern const std::vector<const char *> refusedAddresses;

// Puts every variable back to its load value, closing what tests opened.
void restoreLoadState();

// Every test of the library starts and ends from the load values.
class VelqorTest : public ::testing::Test
{
  protected:
    void SetUp() override { restoreLoadState(); }
    void TearDown() override { restoreLoadState(); }
};

// What each sink received while a piece of code ran.
struct Delivered {
    std::string print, kernel, file;
    std::vector<std::string> datagrams;
    bool nothing() const
    {
        return print.empty() && kernel.empty() && file.empty() && datagrams.empty();
    }
};

// Opens the Socket sink to a loopback receiver and the File sink on a fresh
// file, captures standard output and error, runs fn, closes both sinks again
// and returns what reached each one.
template <typename Fn> Delivered deliveredBy(Fn &&fn);

namespace detail
{
struct SinkHarness {
    SinkHarness();
    Delivered finish();
    TempDir dir;
    std::string logPath;
    UdpReceiver receiver;
    CapturedFd out{1}, err{2};
};
} // namespace detail

template <typename Fn> Delivered deliveredBy(Fn &&fn)
{
    detail::SinkHarness harness;
    fn();
    return harness.finish();
}

#endif
