// Every allocation the library makes is failed in turn: each time nothing
// is emitted and nothing the library allocated is left behind.
//
// This program defines malloc, calloc, realloc and free itself, so the
// library's calls land here; allocations made by the C library on its own
// behalf (stdio buffers, fopen) pass through untouched.
#include "support.h"

#include "Velqor.h"

#include <link.h>

#include <cstdint>
#include <cstring>
#include <functional>

extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void __libc_free(void *);

namespace
{

uintptr_t libraryStart, libraryEnd;
bool armed;
int failAt; // which of the library's allocations fails, counting from 1
int made;   // allocations the library asked for while armed
int live;   // library blocks not yet released
// The library's blocks, known by address: a free can come by tail call, so
// its return address need not point into the library.
void *blocks[64];

bool fromLibrary(void *returnAddress)
{
    const uintptr_t a = (uintptr_t)returnAddress;
    return armed && a >= libraryStart && a < libraryEnd;
}

void *track(void *block)
{
    if (!block) return block;
    live++;
    for (void *&slot : blocks)
        if (!slot) {
            slot = block;
            return block;
        }
    ADD_FAILURE() << "more library blocks alive at once than tracked";
    return block;
}

void untrack(void *block)
{
    for (void *&slot : blocks)
        if (block && slot == block) {
            slot = nullptr;
            live--;
            return;
        }
}

int findLibrary(dl_phdr_info *info, size_t, void *)
{
    if (!strstr(info->dlpi_name, "libVelqor")) return 0;
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X)) {
            libraryStart = info->dlpi_addr + ph.p_vaddr;
            libraryEnd = libraryStart + ph.p_memsz;
        }
    }
    return 1;
}

} // namespace

extern "C" void *malloc(size_t n)
{
    if (!fromLibrary(__builtin_return_address(0))) return __libc_malloc(n);
    if (++made == failAt) return nullptr;
    return track(__libc_malloc(n));
}

extern "C" void *calloc(size_t n, size_t size)
{
    if (!fromLibrary(__builtin_return_address(0))) return __libc_calloc(n, size);
    if (++made == failAt) return nullptr;
    return track(__libc_calloc(n, size));
}

extern "C" void *realloc(void *p, size_t n)
{
    if (!fromLibrary(__builtin_return_address(0))) return __libc_realloc(p, n);
    if (++made == failAt) return nullptr;
    void *moved = __libc_realloc(p, n);
    if (moved) untrack(p);
    return track(moved);
}

extern "C" void free(void *p)
{
    untrack(p);
    __libc_free(p);
}

namespace
{

class AllocationFailure : public VelqorTest
{
  protected:
    void SetUp() override
    {
        VelqorTest::SetUp();
        if (!libraryEnd) dl_iterate_phdr(findLibrary, nullptr);
        ASSERT_NE(libraryEnd, 0u) << "libVelqor is not loaded as a shared object";
    }

    // Runs request with its k-th allocation failing, for k = 1, 2, ... until
    // a run makes no more allocations than k - 1; that run must emit.
    void failEachAllocation(const char *what, const std::function<void()> &request,
                            const std::function<bool()> &emitted = nullptr)
    {
        for (int k = 1;; k++) {
            made = live = 0;
            memset(blocks, 0, sizeof blocks);
            failAt = k;
            Delivered d = deliveredBy([&] {
                armed = true;
                request();
                armed = false;
            });
            const bool failed = made >= k;
            const bool any = !d.nothing() || (emitted && emitted());
            EXPECT_EQ(live, 0) << what << ": allocation " << k;
            if (!failed) {
                EXPECT_GT(k, 1) << what << ": the library allocated nothing";
                EXPECT_TRUE(any) << what << ": nothing emitted without a failure";
                return;
            }
            EXPECT_FALSE(any) << what << ": emitted with allocation " << k << " failing";
        }
    }
    // The request allocates nothing and is emitted.
    void expectNoAllocation(const char *what, const std::function<void()> &request)
    {
        made = live = 0;
        failAt = 1;
        Delivered d = deliveredBy([&] {
            armed = true;
            request();
            armed = false;
        });
        EXPECT_EQ(made, 0) << what;
        EXPECT_FALSE(d.nothing()) << what;
    }
};

TEST_F(AllocationFailure, MessagesOnEverySink)
{
    const std::string longText(5000, 'L');
    for (int32_t sink = 0; sink < 4; sink++) {
        for (bool decorate : {false, true}) {
            const std::string what =
                "sink " + std::to_string(sink) + (decorate ? " decorated" : "");
            // A short line is built on the stack: nothing to fail.
            expectNoAllocation(what.c_str(),
                               [&] { _logPrint(4, sink, decorate, "f.c", 1, "short %d", 1); });
            failEachAllocation((what + " long").c_str(), [&] {
                _logPrint(4, sink, decorate, "f.c", 1, "%s", longText.c_str());
            });
            if (decorate) // a file name the stack buffer cannot hold with its line
                failEachAllocation((what + ", long file name").c_str(), [&] {
                    _logPrint(4, sink, decorate, longText.c_str(), 1, "short %d", 1);
                });
        }
    }
}

TEST_F(AllocationFailure, HexDumpsOnEverySink)
{
    const std::string data(100, 'h');
    for (int32_t sink = 0; sink < 4; sink++)
        for (bool decorate : {false, true})
            failEachAllocation("hex dump", [&] {
                _logPrintHex(4, sink, decorate, "f.c", 1, data.data(), (int32_t)data.size());
            });
}

TEST_F(AllocationFailure, BinaryDumps)
{
    TempDir dir;
    const std::string path = dir.path("dump.bin");
    failEachAllocation(
        "file dump", [&] { _logPrintBin(4, LOG_SINK_FILE, path.c_str(), 0, "abc", 3); },
        [&] { return fileExists(path); });

    UdpReceiver receiver;
    failEachAllocation(
        "network dump",
        [&] { _logPrintBin(4, LOG_SINK_SOCKET, "127.0.0.1", receiver.port(), "abc", 3); },
        [&] { return !receiver.drainSent().empty(); });
}

} // namespace
