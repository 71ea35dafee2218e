// velqor-listen: receives the Socket sink's datagrams and network binary
// dumps, and shows them safely.
#include "text.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#ifndef VELQOR_VERSION_TEXT
#define VELQOR_VERSION_TEXT "0.0.0"
#endif

namespace
{

const char usage[] =
    "usage: velqor-listen --port N [--bind ADDR] [--output FILE] [--json]\n"
    "                     [--color auto|always|never] [--count N]\n"
    "                     [--bin-port N --bin-dir DIR] [--source]\n"
    "\n"
    "Receives Velqor's Socket sink (one record a datagram) and shows each record on\n"
    "standard output, with a newline added where it has none. Control bytes and\n"
    "escape sequences other than colours are shown escaped, never written raw.\n"
    "\n"
    "  --port N            UDP port of the text records (required; 0 picks a free one)\n"
    "  --bind ADDR         IPv4 address to listen on; default 0.0.0.0, every interface,\n"
    "                      because the console logs from another machine\n"
    "  --output FILE       also append every record to FILE, escape sequences stripped\n"
    "  --json              one JSON object a record: time, source, level, file, line, text\n"
    "  --color WHEN        auto (colours when standard output is a terminal), always, never\n"
    "  --count N           exit after N records\n"
    "  --bin-port N        UDP port of binary dumps, each saved as a new file in --bin-dir\n"
    "  --bin-dir DIR       where binary dumps go (created if missing)\n"
    "  --source            prefix each record with the sender's ip:port\n"
    "  --help, --version\n";

struct Options {
    int port = -1;
    std::string bind = "0.0.0.0";
    std::string output;
    bool json = false;
    enum { autoColour, always, never } colour = autoColour;
    long long count = 0; // 0: no limit
    int binPort = -1;
    std::string binDir;
    bool source = false;
};

[[noreturn]] void badCommandLine(const std::string &why)
{
    fprintf(stderr, "velqor-listen: %s\n(see velqor-listen --help)\n", why.c_str());
    exit(2);
}

long long parseNumber(const std::string &option, const char *text, long long min, long long max)
{
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(text, &end, 10);
    if (errno || end == text || *end || text[0] == '-' || text[0] == '+' || v < min || v > max)
        badCommandLine(option + " takes a whole number from " + std::to_string(min) + " to " +
                       std::to_string(max) + ", not \"" + text + "\"");
    return v;
}

Options parseOptions(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        if (arg == "--help") {
            fputs(usage, stdout);
            exit(0);
        }
        if (arg == "--version") {
            printf("velqor-listen %s\n", VELQOR_VERSION_TEXT);
            exit(0);
        }
        if (arg == "--json") {
            o.json = true;
            continue;
        }
        if (arg == "--source") {
            o.source = true;
            continue;
        }
        if (arg != "--port" && arg != "--bind" && arg != "--output" && arg != "--color" &&
            arg != "--count" && arg != "--bin-port" && arg != "--bin-dir")
            badCommandLine("unknown option \"" + arg + "\"");
        if (i + 1 >= argc) badCommandLine(arg + " needs a value");
        const char *value = argv[++i];
        if (arg == "--port") {
            o.port = (int)parseNumber(arg, value, 0, 65535);
        } else if (arg == "--bin-port") {
            o.binPort = (int)parseNumber(arg, value, 0, 65535);
        } else if (arg == "--count") {
            o.count = parseNumber(arg, value, 1, 1LL << 62);
        } else if (arg == "--bind") {
            in_addr a;
            if (inet_pton(AF_INET, value, &a) != 1)
                badCommandLine(std::string("--bind takes an IPv4 address, not \"") + value + "\"");
            o.bind = value;
        } else if (arg == "--output") {
            o.output = value;
        } else if (arg == "--bin-dir") {
            o.binDir = value;
        } else {
            const std::string when = value;
            if (when == "auto")
                o.colour = Options::autoColour;
            else if (when == "always")
                o.colour = Options::always;
            else if (when == "never")
                o.colour = Options::never;
            else
                badCommandLine("--color takes auto, always or never, not \"" + when + "\"");
        }
    }
    if (o.port < 0) badCommandLine("--port is required");
    if ((o.binPort < 0) != o.binDir.empty()) badCommandLine("--bin-port and --bin-dir go together");
    return o;
}

// Binds a UDP socket to address:port, or exits 1 saying why.
int bindOrExit(const std::string &address, int port, uint16_t *bound)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    if (fd < 0 || bind(fd, (sockaddr *)&a, sizeof a) != 0) {
        fprintf(stderr, "velqor-listen: port %d on %s: %s\n", port, address.c_str(),
                strerror(errno));
        exit(1);
    }
    int big = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    socklen_t len = sizeof a;
    getsockname(fd, (sockaddr *)&a, &len);
    *bound = ntohs(a.sin_port);
    return fd;
}

std::string sender(const sockaddr_in &from)
{
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(from.sin_port));
}

std::string utcNow()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    tm t;
    gmtime_r(&ts.tv_sec, &t);
    char buf[40];
    size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &t);
    snprintf(buf + n, sizeof buf - n, ".%03ldZ", ts.tv_nsec / 1000000);
    return buf;
}

// Saves binary dumps as DIR/<sequence>-<ip>-<port>.bin. The sequence goes
// on from the highest one already in DIR, and files are created exclusively,
// so an earlier dump is never overwritten.
class DumpDirectory
{
  public:
    explicit DumpDirectory(const std::string &dir) : dir_(dir)
    {
        if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
            fprintf(stderr, "velqor-listen: %s: %s\n", dir.c_str(), strerror(errno));
            exit(1);
        }
        DIR *d = opendir(dir.c_str());
        if (!d) {
            fprintf(stderr, "velqor-listen: %s: %s\n", dir.c_str(), strerror(errno));
            exit(1);
        }
        while (dirent *e = readdir(d)) {
            unsigned long long seq;
            if (sscanf(e->d_name, "%8llu-", &seq) == 1 && seq >= next_) next_ = seq + 1;
        }
        closedir(d);
    }

    void save(const char *data, size_t size, const std::string &from)
    {
        std::string name = from;
        name[name.rfind(':')] = '-';
        for (;; next_++) {
            char seq[24];
            snprintf(seq, sizeof seq, "%08llu-", next_);
            const std::string path = dir_ + "/" + seq + name + ".bin";
            int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (fd < 0 && errno == EEXIST) continue;
            next_++;
            if (fd < 0 || !writeAll(fd, data, size)) {
                fprintf(stderr, "velqor-listen: %s: %s\n", path.c_str(), strerror(errno));
                if (fd >= 0) close(fd);
                return;
            }
            close(fd);
            fprintf(stderr, "velqor-listen: saved %zu bytes from %s to %s\n", size, from.c_str(),
                    path.c_str());
            return;
        }
    }

  private:
    static bool writeAll(int fd, const char *data, size_t size)
    {
        while (size > 0) {
            ssize_t n = write(fd, data, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            data += n;
            size -= (size_t)n;
        }
        return true;
    }

    std::string dir_;
    unsigned long long next_ = 1;
};

class Records
{
  public:
    Records(const Options &o, bool colour, FILE *file) : o_(o), colour_(colour), file_(file) {}

    void show(const std::string &bytes, const std::string &from)
    {
        std::string record = bytes;
        if (record.empty() || record.back() != '\n') record += '\n';
        const std::string prefix = o_.source ? from + " " : "";
        if (o_.json) {
            printJson(bytes, from);
        } else {
            const std::string out = prefix + vqlisten::forTerminal(record, colour_);
            fwrite(out.data(), 1, out.size(), stdout);
        }
        fflush(stdout);
        if (file_) {
            const std::string plain =
                prefix + vqlisten::forTerminal(vqlisten::withoutEscapes(record), false);
            fwrite(plain.data(), 1, plain.size(), file_);
            fflush(file_);
        }
    }

  private:
    void printJson(const std::string &bytes, const std::string &from)
    {
        const std::string text = vqlisten::withoutEscapes(bytes);
        const vqlisten::Decorated d = vqlisten::parseDecorated(text);
        std::string message = d.found ? d.message : text;
        if (!d.found && !message.empty() && message.back() == '\n') message.pop_back();
        std::string line = "{\"time\":\"" + utcNow() + "\",\"source\":\"" + from + "\",";
        if (d.found) {
            line += "\"level\":" + vqlisten::jsonString(d.level) +
                    ",\"file\":" + vqlisten::jsonString(d.file) +
                    ",\"line\":" + std::to_string(d.line) + ",";
        } else {
            line += "\"level\":null,\"file\":null,\"line\":null,";
        }
        line += "\"text\":" + vqlisten::jsonString(message) + "}\n";
        fwrite(line.data(), 1, line.size(), stdout);
    }

    const Options &o_;
    bool colour_;
    FILE *file_;
};

volatile sig_atomic_t stopping = 0;
void onStopSignal(int)
{
    stopping = 1;
}

} // namespace

int main(int argc, char **argv)
{
    const Options o = parseOptions(argc, argv);

    uint16_t port = 0, binPort = 0;
    const int textFd = bindOrExit(o.bind, o.port, &port);
    const int binFd = o.binPort >= 0 ? bindOrExit(o.bind, o.binPort, &binPort) : -1;
    FILE *file = nullptr;
    if (!o.output.empty() && !(file = fopen(o.output.c_str(), "ae"))) {
        fprintf(stderr, "velqor-listen: %s: %s\n", o.output.c_str(), strerror(errno));
        return 1;
    }
    std::optional<DumpDirectory> dumps;
    if (binFd >= 0) dumps.emplace(o.binDir);

    // The stop signals are blocked except inside ppoll, so one that arrives
    // between two records is not lost.
    struct sigaction sa {
    };
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigset_t stops, waiting;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigprocmask(SIG_BLOCK, &stops, &waiting);
    sigdelset(&waiting, SIGINT);
    sigdelset(&waiting, SIGTERM);

    fprintf(stderr, "velqor-listen: text records on %s:%u\n", o.bind.c_str(), (unsigned)port);
    if (binFd >= 0)
        fprintf(stderr, "velqor-listen: binary dumps on %s:%u to %s\n", o.bind.c_str(),
                (unsigned)binPort, o.binDir.c_str());

    const bool colour =
        o.colour == Options::always || (o.colour == Options::autoColour && isatty(1));
    Records records(o, colour, file);
    std::vector<char> buf(65536);
    long long shown = 0;
    pollfd fds[2] = {{textFd, POLLIN, 0}, {binFd, POLLIN, 0}};
    while (!stopping && (o.count == 0 || shown < o.count)) {
        if (ppoll(fds, binFd >= 0 ? 2 : 1, nullptr, &waiting) < 0) {
            if (errno == EINTR) continue;
            perror("velqor-listen: poll");
            return 1;
        }
        for (int k = 0; k < 2; k++) {
            if (fds[k].fd < 0 || !(fds[k].revents & POLLIN)) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(fds[k].fd, buf.data(), buf.size(), 0, (sockaddr *)&from, &len);
            if (n < 0) continue;
            if (k == 1) {
                dumps->save(buf.data(), (size_t)n, sender(from));
            } else if (o.count == 0 || shown < o.count) {
                records.show(std::string(buf.data(), (size_t)n), sender(from));
                shown++;
            }
        }
    }
    if (file) fclose(file);
    fflush(stdout);
    return 0;
}
