// Hex dumps: sixteen bytes a row, offset, hexadecimal cells and characters,
// rendered into one text and delivered exactly as a "%s" message would be.
#include "internal.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

namespace velqor
{

static constexpr char hexDigits[] = "0123456789ABCDEF";

// "XX " for every byte value, padded to four bytes so a cell is one store.
struct CellTable {
    char cell[256][4];
};
static constexpr CellTable makeCells()
{
    CellTable t{};
    for (int b = 0; b < 256; b++) {
        t.cell[b][0] = hexDigits[b >> 4];
        t.cell[b][1] = hexDigits[b & 15];
        t.cell[b][2] = ' ';
        t.cell[b][3] = ' ';
    }
    return t;
}
static constexpr CellTable cells = makeCells();

int64_t hexRowsLength(int32_t size)
{
    if (size <= 0) return -1;
    int64_t rows = ((int64_t)size + 15) / 16;
    int64_t last = (int64_t)size - (rows - 1) * 16;
    // The dump's buffer (77 bytes a row less the empty character cells, plus
    // a newline and a terminator) must stay a signed 32-bit size.
    int64_t buffer = 77 * rows - (16 - last) + 2;
    if (buffer > INT32_MAX) return -1;
    return buffer - 3;
}

// Writes one row of count (1 to 16) bytes; returns the end of the row.
static char *renderRow(char *dst, uint32_t offset, const uint8_t *row, size_t count)
{
    for (int shift = 28; shift >= 0; shift -= 4)
        *dst++ = hexDigits[(offset >> shift) & 15];
    *dst++ = ':';
    *dst++ = ' ';
    for (size_t i = 0; i < 16; i++) {
        // A cell is three characters; its fourth byte is overwritten next.
        if (i < count)
            memcpy(dst, cells.cell[row[i]], 4); // NOLINT(bugprone-not-null-terminated-result)
        else
            memset(dst, ' ', 3);
        dst += 3;
        if (i == 7) *dst++ = ' ';
    }
    *dst++ = ' ';
    for (size_t i = 0; i < count; i++)
        *dst++ = row[i] >= 0x20 && row[i] <= 0x7E ? (char)row[i] : '.';
    return dst;
}

char *hexRenderRows(char *dst, const uint8_t *data, size_t from, size_t to)
{
    for (size_t offset = from; offset < to; offset += 16) {
        if (offset != 0) *dst++ = '\n';
        size_t count = to - offset < 16 ? to - offset : 16;
        dst = renderRow(dst, (uint32_t)offset, data + offset, count);
    }
    return dst;
}

// Rows rendered per piece when a dump is written to a stream: about 300 KiB
// of text, few writes for a large dump, and a buffer that stays in the
// cache while the kernel copies it out.
static const size_t rowsPerPiece = 4096;

// Print and File take the dump in pieces of rowsPerPiece rows, holding the
// stream's lock throughout: the same bytes in one uninterrupted write as the
// whole text would give, without holding all of it in memory. A severe
// dump is flushed before the lock is let go.
static void streamDump(FILE *stream, uint32_t level, const Decoration *d, const uint8_t *data,
                       size_t size)
{
    const size_t ends = d ? decorationHeadLen(d) + 1 + decorationTailLen(d) : 1;
    const size_t rows = (size + 15) / 16;
    char *buf = (char *)malloc(ends + (rows < rowsPerPiece ? rows : rowsPerPiece) * 77);
    if (!buf) return;
    flockfile(stream);
    char *p = buf;
    if (d) {
        p = decorationWriteHead(d, p);
        *p++ = '\n';
    }
    for (size_t from = 0; from < size; from += rowsPerPiece * 16) {
        const size_t to = size - from > rowsPerPiece * 16 ? from + rowsPerPiece * 16 : size;
        p = hexRenderRows(p, data, from, to);
        if (to == size) {
            if (d)
                p = decorationWriteTail(d, p);
            else
                *p++ = '\n';
        }
        (void)fwrite(buf, 1, (size_t)(p - buf), stream);
        p = buf;
    }
    if (flushedOnDelivery(level)) (void)fflush(stream);
    funlockfile(stream);
    free(buf);
}

// Kernel and Socket take the dump as one text.
static void wholeDump(uint32_t level, int32_t sink, const Decoration *d, const uint8_t *data,
                      size_t size, size_t len)
{
    char *buf = (char *)malloc(len + 1);
    if (!buf) return;
    char *p = buf;
    if (d) {
        p = decorationWriteHead(d, p);
        *p++ = '\n';
        p = hexRenderRows(p, data, 0, size);
        p = decorationWriteTail(d, p);
    } else {
        p = hexRenderRows(p, data, 0, size);
        *p++ = '\n';
    }
    *p = '\0';
    deliver(level, sink, buf, len);
    free(buf);
}

} // namespace velqor

// Decorated, the rows start on a line of their own after the tag; plain, a
// newline follows them. The file name is needed by the message path, so a
// null one drops the dump before it is rendered.
void _logPrintHex(uint32_t level, int32_t sink, bool decorate, const char *file, int32_t line,
                  const void *data, int32_t size)
{
    using namespace velqor;
    if (size <= 0 || !data || !file || !admitted(level, sink)) return;
    int64_t rows = hexRowsLength(size);
    if (rows < 0) return;

    Decoration d;
    size_t len = (size_t)rows + 1;
    if (decorate) {
        decorationInit(&d, level, sink, file, line);
        len += decorationHeadLen(&d) + decorationTailLen(&d);
        // The text stays within what a formatter can report, as a message must.
        if (len > (size_t)INT_MAX) return;
    }
    const Decoration *frame = decorate ? &d : nullptr;
    const uint8_t *bytes = (const uint8_t *)data;
    if (FILE *stream = sinkStream(sink))
        streamDump(stream, level, frame, bytes, (size_t)size);
    else if (sink == LOG_SINK_KERNEL || sink == LOG_SINK_SOCKET)
        wholeDump(level, sink, frame, bytes, (size_t)size, len);
}
