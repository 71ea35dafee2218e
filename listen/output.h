// The outputs: standard output (text or JSON), the --output file and the
// binary-dump directory.
#ifndef VELQOR_LISTEN_OUTPUT_H
#define VELQOR_LISTEN_OUTPUT_H

#include "options.h"
#include "queue.h"
#include "text.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vqlisten
{

// Saves binary dumps as DIR/<sequence>-<ip>-<port>.bin. The sequence goes
// on from the highest one already in DIR, and files are created exclusively,
// so an earlier dump is never overwritten.
class DumpDirectory
{
  public:
    // Creates DIR when missing; exits 1 saying why when it cannot be read.
    explicit DumpDirectory(const std::string &dir);
    void save(const char *data, size_t size, const sockaddr_in &from);

  private:
    std::string dir_;
    unsigned long long next_ = 1;
};

class Output
{
  public:
    // file: a descriptor open for appending, or -1; syslog: a UDP socket
    // connected to the collector, or -1; dumps may be null.
    Output(const Options &o, bool colour, int file, int syslog, DumpDirectory *dumps);

    // Writes the batches' records to every output, and saves their dumps.
    void write(const std::vector<Batch> &batches);

    // Records and dumps written out so far; read from any thread.
    uint64_t written() const { return written_.load(); }

    // From another thread: stop writing. A write blocked on an output that
    // nobody reads ends when a signal interrupts it.
    void abandon() { abandoned_ = true; }

  private:
    void render(const Datagram &d, std::string_view bytes, const std::string &time);
    void forward(const Datagram &d, const std::string &plain, const Decorated &dec,
                 const std::string &time);
    void flush();
    bool put(int fd, const std::string &text); // false once abandoned

    const Options &o_;
    bool colour_;
    int file_, syslog_;
    DumpDirectory *dumps_;
    std::string out_, plain_; // standard output, the file
    uint64_t pending_ = 0;    // rendered, not yet written
    std::atomic<uint64_t> written_{0};
    std::atomic<bool> abandoned_{false};
};

} // namespace vqlisten

#endif
