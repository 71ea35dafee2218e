// velqor-listen: receives the Socket sink's datagrams and network binary
// dumps, and shows them safely. Reading threads drain the sockets into a
// bounded queue and one thread writes the outputs, so a slow output never
// stalls the reading; this thread takes the signals and keeps the count.
#include "options.h"
#include "output.h"
#include "queue.h"
#include "receiver.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

using namespace vqlisten;

namespace
{

double now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// After a stop signal the readers keep what already waits for at most
// drainSeconds, and the whole exit takes at most stopSeconds, whatever the
// outputs do.
const double drainSeconds = 0.5, stopSeconds = 1.8;

// Sockets sharing the text port, each with a reading thread: one thread
// cannot take a flood from several senders at once. A sender always lands
// on the same socket, so its records stay in order. --count reads with one.
const int textReaders = 4;

// What the kernel and the queue dropped, reported at most once a second.
class DropReport
{
  public:
    void update(uint64_t kernel, uint64_t queue)
    {
        const double t = now();
        if (t - last_ < 1.0) return;
        if (kernel > kernel_)
            fprintf(stderr, "velqor-listen: %llu records dropped (receive buffer full)\n",
                    (unsigned long long)(kernel - kernel_));
        if (queue > queue_)
            fprintf(stderr, "velqor-listen: %llu records dropped (queue full)\n",
                    (unsigned long long)(queue - queue_));
        if (kernel > kernel_ || queue > queue_) last_ = t;
        kernel_ = kernel;
        queue_ = queue;
    }

  private:
    double last_ = 0;
    uint64_t kernel_ = 0, queue_ = 0;
};

// A UDP socket connected to the syslog collector at host:port, or exit 1.
int connectSyslog(const std::string &host, const std::string &port)
{
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *found = nullptr;
    const int err = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    int fd = -1;
    if (err == 0) {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
            close(fd);
            fd = -1;
        }
        freeaddrinfo(found);
    }
    if (fd < 0) {
        fprintf(stderr, "velqor-listen: syslog %s:%s: %s\n", host.c_str(), port.c_str(),
                err ? gai_strerror(err) : strerror(errno));
        exit(1);
    }
    return fd;
}

// Consumes one waiting stop signal; answers when it was taken.
double takeSignal(int signals)
{
    signalfd_siginfo info;
    (void)!read(signals, &info, sizeof info);
    return now();
}

bool readable(const pollfd &p)
{
    return p.revents & POLLIN;
}

} // namespace

int main(int argc, char **argv)
{
    const Options o = parseOptions(argc, argv);

    // The stop signals arrive through a descriptor; blocked here, they stay
    // blocked in every thread started below.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigprocmask(SIG_BLOCK, &stops, nullptr);
    const int signals = signalfd(-1, &stops, SFD_CLOEXEC);
    // Only to interrupt a blocked write: no SA_RESTART.
    struct sigaction interrupt = {};
    interrupt.sa_handler = [](int) {};
    sigaction(SIGUSR1, &interrupt, nullptr);

    std::vector<std::unique_ptr<Receiver>> text;
    const int readers = o.count ? 1 : textReaders;
    const int port = readers > 1 ? claimPort(o.bind, o.port) : o.port;
    for (int k = 0; k < readers; k++)
        text.push_back(
            std::make_unique<Receiver>(o.bind, port, o.receiveBuffer, false, readers > 1));
    std::optional<Receiver> bin;
    if (o.binPort >= 0) bin.emplace(o.bind, o.binPort, o.receiveBuffer, true);
    int file = -1;
    if (!o.output.empty() &&
        (file = open(o.output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644)) < 0) {
        fprintf(stderr, "velqor-listen: %s: %s\n", o.output.c_str(), strerror(errno));
        return 1;
    }
    std::optional<DumpDirectory> dumps;
    if (bin) dumps.emplace(o.binDir);
    const int syslog = o.syslogHost.empty() ? -1 : connectSyslog(o.syslogHost, o.syslogPort);

    fprintf(stderr, "velqor-listen: text records on %s:%u\n", o.bind.c_str(),
            (unsigned)text[0]->port());
    if (bin)
        fprintf(stderr, "velqor-listen: binary dumps on %s:%u to %s\n", o.bind.c_str(),
                (unsigned)bin->port(), o.binDir.c_str());

    const bool colour =
        o.colour == Options::always || (o.colour == Options::autoColour && isatty(1));
    Queue queue(o.queueSize);
    Output output(o, colour, file, syslog, dumps ? &*dumps : nullptr);
    const int writerDone = eventfd(0, EFD_CLOEXEC);
    std::thread writer([&] {
        for (std::vector<Batch> taken; !(taken = queue.take(1 << 20)).empty();) {
            output.write(taken);
            queue.release(taken);
        }
        const uint64_t one = 1;
        (void)!write(writerDone, &one, sizeof one);
    });

    Intake in{queue, o.count, eventfd(0, EFD_CLOEXEC), eventfd(0, EFD_CLOEXEC)};
    std::vector<std::thread> reading;
    for (size_t k = 0; k < text.size(); k++) {
        std::vector<Receiver *> sockets = {text[k].get()};
        if (k == 0 && bin) sockets.push_back(&*bin);
        reading.emplace_back(readSockets, sockets, std::ref(in), drainSeconds);
    }
    const auto kernelDrops = [&] {
        uint64_t n = bin ? bin->kernelDrops() : 0;
        for (const auto &r : text)
            n += r->kernelDrops();
        return n;
    };

    // Until a stop signal or the count: report drops.
    DropReport report;
    double stopped = 0; // when a stop signal came; 0 before
    pollfd events[2] = {{signals, POLLIN, 0}, {in.finished, POLLIN, 0}};
    while (!readable(events[1])) {
        if (poll(events, 2, 1000) < 0 && errno != EINTR) break;
        report.update(kernelDrops(), queue.dropped());
        if (readable(events[0])) {
            stopped = takeSignal(signals);
            break;
        }
    }
    const uint64_t one = 1;
    (void)!write(in.stop, &one, sizeof one);
    for (std::thread &t : reading)
        t.join();
    queue.close();

    // Wait for the writer to write out what is queued; after a stop signal
    // only until the bound.
    pollfd wait[2] = {{writerDone, POLLIN, 0}, {signals, POLLIN, 0}};
    while (!readable(wait[0])) {
        const int left = stopped ? (int)((stopSeconds - (now() - stopped)) * 1000) : -1;
        if (stopped && left <= 0) break;
        if (poll(wait, 2, left) < 0 && errno != EINTR) break;
        if (readable(wait[1]) && takeSignal(signals) && !stopped) stopped = now();
    }
    // The writer is stuck on an output nobody reads: interrupt its write
    // (again, in case it was between two writes) until it gives up.
    if (!readable(wait[0])) output.abandon();
    while (!readable(wait[0])) {
        pthread_kill(writer.native_handle(), SIGUSR1);
        poll(wait, 1, 10);
    }
    writer.join();
    const uint64_t written = output.written();
    fprintf(stderr, "velqor-listen: %llu records received, %llu dropped\n",
            (unsigned long long)written,
            (unsigned long long)(kernelDrops() + in.read.load() - written));
    if (file >= 0) close(file);
    if (syslog >= 0) close(syslog);
    return 0;
}
