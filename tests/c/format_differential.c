/*
 * The formatter against the C library's own snprintf: random printf
 * directives through _logPrint, undecorated, to the File sink, and the
 * file must hold exactly what snprintf gives for each. Plain C with no
 * test framework, so the same program checks the library built against
 * any C library.
 *
 *   velqor-format-differential [DIR [COUNT]]   (default /tmp, 12000)
 */
#include "Velqor.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static uint64_t state = 20261222;

static uint64_t next(void) /* splitmix64 */
{
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

/* One random directive between markers, e.g. "<%-08.3lld>", into dir. */
static char randomDirective(char *dir, size_t size)
{
    static const char *const flags[] = {"", "-", "+", " ", "0", "-+", "+0", " 0", "-0", "+ "};
    static const char *const lengths[] = {"", "hh", "h", "l", "ll", "z", "j", "t"};
    static const char conversions[] = "diuxXocsfFeg";
    const char conv = conversions[next() % (sizeof conversions - 1)];
    char width[8] = "", precision[8] = "";
    const char *length = "";
    /* Now and then wider than the library's first guess at a line. */
    if (next() % 2) snprintf(width, sizeof width, "%u", (unsigned)(next() % 8 ? next() % 25 : 300));
    if (next() % 2)
        snprintf(precision, sizeof precision, ".%u", (unsigned)(next() % (conv == 'f' ? 12 : 25)));
    if (strchr("diuxXo", conv)) length = lengths[next() % 8];
    snprintf(dir, size, "<%%%s%s%s%s%c>", flags[next() % 10], width, precision, length, conv);
    return conv;
}

static double randomDouble(void)
{
    const uint64_t raw = next();
    double v;
    switch (next() % 4) {
    case 0: v = (double)(int64_t)raw / (double)(1ull << (next() % 60)); break;
    case 1: v = (double)(next() % 100000) / 1000.0 - 50; break;
    case 2: v = (double)(next() % 2000) / 8.0 - 125; break; /* exact ties */
    default: memcpy(&v, &raw, sizeof v); break;
    }
    return v;
}

int main(int argc, char **argv)
{
    const char *dirName = argc > 1 ? argv[1] : "/tmp";
    const long count = argc > 2 ? atol(argv[2]) : 12000;
    char path[256], directive[64], text[24];
    size_t total = 0, at = 0;
    char *expected, *got;
    FILE *f;
    long i, failures = 0;

    snprintf(path, sizeof path, "%s/velqor-format-differential.log", dirName);
    remove(path);
    expected = malloc((size_t)count * 1024 + 1);
    got = malloc((size_t)count * 1024 + 1);
    if (!expected || !got || !logFileOpen(path)) {
        printf("FAILED: setup\n");
        return 1;
    }
    for (i = 0; i < count; i++) {
        const char conv = randomDirective(directive, sizeof directive);
        char *out = expected + total;
        int n;
        if (conv == 's') {
            const size_t len = next() % 20;
            memset(text, (char)('a' + next() % 26), len);
            text[len] = 0;
            n = snprintf(out, 1024, directive, text);
            _logPrint(4, LOG_SINK_FILE, false, "d.c", 1, directive, text);
        } else if (conv == 'c') {
            const int c = (int)(next() % 255) + 1; /* a zero would end the message */
            n = snprintf(out, 1024, directive, c);
            _logPrint(4, LOG_SINK_FILE, false, "d.c", 1, directive, c);
        } else if (strchr("fFeg", conv)) {
            const double v = randomDouble();
            n = snprintf(out, 1024, directive, v);
            _logPrint(4, LOG_SINK_FILE, false, "d.c", 1, directive, v);
        } else {
            const unsigned long long v = next() >> (next() % 64);
            const long long sv = (long long)v * (next() % 2 ? 1 : -1);
            n = snprintf(out, 1024, directive, sv);
            _logPrint(4, LOG_SINK_FILE, false, "d.c", 1, directive, sv);
        }
        if (n < 0 || n >= 1024) n = 0; /* not a case this check can compare */
        total += (size_t)n;
    }
    logFileClose();
    f = fopen(path, "rb");
    if (!f) {
        printf("FAILED: no log file\n");
        return 1;
    }
    at = fread(got, 1, (size_t)count * 1024, f);
    fclose(f);
    remove(path);
    if (at != total || memcmp(got, expected, total) != 0) {
        size_t k = 0;
        while (k < at && k < total && got[k] == expected[k])
            k++;
        failures = 1;
        printf("FAILED: the log differs from snprintf at byte %zu of %zu (log has %zu)\n"
               "  log:      %.60s\n  snprintf: %.60s\n",
               k, total, at, got + (k > 20 ? k - 20 : 0), expected + (k > 20 ? k - 20 : 0));
    }
    printf("format differential: %ld directives, %zu bytes\n", count, total);
    printf("%d passed, %d failed\n", failures ? 0 : 1, failures ? 1 : 0);
    free(expected);
    free(got);
    return failures ? 1 : 0;
}
