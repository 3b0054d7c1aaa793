/* Runs quorvel.dll's entry points on a table of cases and compares every
 * result with the one the natively built package gave in R, bit for bit.
 *
 *   driver.exe CASES LABEL
 *
 * CASES is the file that cases.R writes: per case the entry point, the
 * arguments, the draws R's generator gave, and R's result or the message
 * of R's error. The driver loads quorvel.dll with LoadLibrary (Windows
 * loads the stand-in R.dll, standin.c, beside it), finds the five exports
 * with GetProcAddress, makes each call through the stand-in and compares:
 * the outcome (result or error), the message, the result's type, length,
 * dimensions and every cell's bits, the number of draws taken, the
 * arguments (unchanged), and the stand-in's usage checks (none may fire).
 * The last line is
 *   RESULT LABEL cases=N cells=N messages=N draws=N differed=N problems=N
 * and the exit status is 0 only when nothing differed and no check fired. */
#include <windows.h>

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <R.h>
#include <Rinternals.h>

#include "standin.h"

/* Starts as NULL and is exported from the executable so that code in a loaded DLL can find it and
   fill it in. The const applies to the table it points at, not to the pointer. main reads it after
   LoadLibraryA and takes NULL to mean that no host was linked. */
__declspec(dllexport) const struct standin_host *standin_link = NULL;

/* Set once in main, before the case file is opened. read_object builds its objects through this
   table, so it must not run earlier. */
static const struct standin_host *host;

/* --- reading the case file -------------------------------------------------- */

struct reader {
    /* p is the next unread byte and end is one past the last. broken is sticky: a failed read sets
       it and nothing clears it, so callers can make several reads and test it once afterwards. */
    const unsigned char *p, *end;
    int broken;
};

/* Fields that follow a string can start at any byte offset, so the value is copied out with
   memcpy, in the machine's own byte order. A short read returns 0 and leaves p where it was. */
static int32_t read_i32(struct reader *r) {
    int32_t v = 0;
    if (r->end - r->p < 4) { r->broken = 1; return 0; }
    memcpy(&v, r->p, 4);
    r->p += 4;
    return v;
}

/* Returns a pointer into the loaded file, not a copy, so the file buffer has to outlive it and the
   bytes may be unaligned for int or double. A count of -1 turned into size_t becomes the largest
   value and fails the range test here. */
static const unsigned char *read_bytes(struct reader *r, size_t n) {
    if ((size_t) (r->end - r->p) < n) { r->broken = 1; return NULL; }
    const unsigned char *p = r->p;
    r->p += n;
    return p;
}

/* A string: its length (-1 for NA) and bytes. */
static const char *read_string(struct reader *r, int32_t *len) {
    *len = read_i32(r);
    /* NA gives NULL without marking the reader broken, while an empty string gives a non-NULL
       pointer with length 0. The string comparison in compare_object relies on that difference. */
    if (*len < 0) return NULL;
    return (const char *) read_bytes(r, (size_t) *len);
}

/* Strings in the file carry no terminator, so this makes a terminated heap copy, which the caller
   frees. NA and the empty string both come out as an empty string. */
static char *copy_string(struct reader *r) {
    int32_t len;
    const char *s = read_string(r, &len);
    char *out = malloc(len > 0 ? (size_t) len + 1 : 1);
    if (s && len > 0) memcpy(out, s, (size_t) len);
    out[len > 0 ? len : 0] = '\0';
    return out;
}

/* An object: type, length, dimensions (0 or 2 of them), payload. */
static SEXP read_object(struct reader *r) {
    /* The header order (type, length, number of dimensions, then two extents if that number is 2)
       is also coded in skip_object and compare_object. A change to the layout has to be made in
       all three. */
    int32_t type = read_i32(r);
    int32_t length = read_i32(r);
    int32_t ndim = read_i32(r);
    int32_t nrow = 0, ncol = 0;
    if (ndim == 2) { nrow = read_i32(r); ncol = read_i32(r); }
    if (r->broken || length < 0) { r->broken = 1; return host->nil; }
    SEXP x;
    switch (type) {
    case NILSXP: return host->nil;
    case SYMSXP: {
        char *name = copy_string(r);
        x = host->symbol(name);
        free(name);
        return x;
    }
    case LGLSXP:
    case INTSXP:
    case REALSXP: {
        /* R stores logicals as int, so they take 4 bytes per element like integers; doubles take
           8. The cast to size_t below keeps the byte count out of 32-bit arithmetic. */
        size_t size = type == REALSXP ? 8 : 4;
        const unsigned char *p = read_bytes(r, size * (size_t) length);
        x = host->alloc(type, length);
        if (p) memcpy(x->data, p, size * (size_t) length);
        break;
    }
    case STRSXP:
        x = host->alloc(type, length);
        for (int32_t i = 0; i < length; ++i) {
            int32_t len;
            const char *s = read_string(r, &len);
            host->set_string(x, i, s, len);
        }
        break;
    case VECSXP:
        x = host->alloc(type, length);
        /* List elements follow one another, each with its own header, so the recursion reads them
           depth first in file order. */
        for (int32_t i = 0; i < length; ++i) host->set_element(x, i, read_object(r));
        break;
    default:
        /* The payload size of an unknown type is unknown, so the next field cannot be found and
           the rest of the file has to be given up. */
        r->broken = 1;
        return host->nil;
    }
    if (ndim == 2) host->set_dim(x, nrow, ncol);
    return x;
}

/* Steps over a serialised object. */
static void skip_object(struct reader *r) {
    /* Moves the reader exactly as far as read_object would, but allocates nothing. It serves where
       an expected object has nothing to be compared with. */
    int32_t type = read_i32(r);
    int32_t length = read_i32(r);
    int32_t ndim = read_i32(r);
    if (ndim == 2) { read_i32(r); read_i32(r); }
    if (r->broken || length < 0) { r->broken = 1; return; }
    int32_t len;
    switch (type) {
    case NILSXP: break;
    case SYMSXP: read_string(r, &len); break;
    case LGLSXP:
    case INTSXP: read_bytes(r, 4 * (size_t) length); break;
    case REALSXP: read_bytes(r, 8 * (size_t) length); break;
    case STRSXP:
        for (int32_t i = 0; i < length; ++i) read_string(r, &len);
        break;
    case VECSXP:
        for (int32_t i = 0; i < length; ++i) skip_object(r);
        break;
    default: r->broken = 1;
    }
}

/* --- comparing -------------------------------------------------------------- */

static int report_budget;   /* lines of detail left for this case */

/* Once the budget is spent, calls print nothing, but the callers go on counting: a result with 100
   differing cells shows 8 lines and is still reported as 100. */
static void detail(const char *fmt, ...) {
    if (report_budget-- <= 0) return;
    va_list ap;
    va_start(ap, fmt);
    fputs("    ", stdout);
    vprintf(fmt, ap);
    va_end(ap);
    fputc('\n', stdout);
}

static long long nan_either_cells;   /* NaN cells whose payloads differ */

/* A NaN has all exponent bits set and a nonzero fraction; a zero fraction is an infinity, so
   0x7FF0000000000000 gives 0 and 0x7FF8000000000000 gives 1. The sign bit is ignored. */
static int is_nan_bits(uint64_t b) {
    return (b & 0x7FF0000000000000ULL) == 0x7FF0000000000000ULL &&
           (b & 0x000FFFFFFFFFFFFFULL) != 0;
}

/* Compares object x with the serialised object at r; counts differing
 * cells. `nan_either`: a cell that is NaN on both sides may carry either
 * NaN (the case mixes NaN sources). */
static long long compare_object(SEXP x, struct reader *r, int nan_either,
                                long long *cells, const char *what) {
    int32_t type = read_i32(r);
    int32_t length = read_i32(r);
    int32_t ndim = read_i32(r);
    int32_t nrow = 0, ncol = 0;
    if (ndim == 2) { nrow = read_i32(r); ncol = read_i32(r); }
    long long differ = 0;
    /* The loops below index x->data by the file's type and length, so they may touch it only when
       both agree. A mismatch in the header sets differ to 1, which stops them and makes the whole
       object count as one difference. */
    if (x->type != type) {
        detail("%s: type %d, R has %d", what, x->type, type);
        differ = 1;
    } else if (x->length != length) {
        detail("%s: length %lld, R has %d", what, (long long) x->length, length);
        differ = 1;
    } else if ((ndim == 2) != (x->has_dim != 0) ||
               (ndim == 2 && (x->nrow != nrow || x->ncol != ncol))) {
        detail("%s: dimensions %d x %d (%s), R has %d x %d (%s)", what, x->nrow,
               x->ncol, x->has_dim ? "matrix" : "no dim", nrow, ncol,
               ndim == 2 ? "matrix" : "no dim");
        differ = 1;
    }
    /* The payload is read in any case, to stay in step with the file. */
    switch (type) {
    case NILSXP: break;
    case SYMSXP: {
        char *name = copy_string(r);
        if (!differ && strcmp(name, x->data) != 0) differ = 1;
        free(name);
        break;
    }
    case LGLSXP:
    case INTSXP: {
        const unsigned char *p = read_bytes(r, 4 * (size_t) length);
        /* The reader has already moved past the payload here, so leaving early keeps it in step.
           Cells that were not compared are not added to the count. */
        if (differ || !p) break;
        for (int32_t i = 0; i < length; ++i) {
            int32_t want;
            memcpy(&want, p + 4 * (size_t) i, 4);
            if (((int *) x->data)[i] != want) ++differ;
        }
        *cells += length;
        break;
    }
    case REALSXP: {
        const unsigned char *p = read_bytes(r, 8 * (size_t) length);
        if (differ || !p) break;
        /* Comparing doubles as 64-bit integers makes the test exact: 0.0 and -0.0 differ, and a
           NaN equals a NaN with the same bits, which a floating-point == would deny. */
        const uint64_t *got = x->data;
        for (int32_t i = 0; i < length; ++i) {
            uint64_t want;
            memcpy(&want, p + 8 * (size_t) i, 8);
            if (got[i] == want) continue;
            if (nan_either && is_nan_bits(got[i]) && is_nan_bits(want)) {
                ++nan_either_cells;
                continue;
            }
            ++differ;
            /* Turns the column-major index into R's 1-based row and column: with nrow = 3, i = 4
               is row 4 % 3 + 1 = 2, column 4 / 3 + 1 = 2. */
            if (ndim == 2 && nrow > 0)
                detail("%s[%d, %d]: %016llx, R has %016llx", what, i % nrow + 1,
                       i / nrow + 1, (unsigned long long) got[i],
                       (unsigned long long) want);
            else
                detail("%s[%d]: %016llx, R has %016llx", what, i + 1,
                       (unsigned long long) got[i], (unsigned long long) want);
        }
        *cells += length;
        break;
    }
    case STRSXP:
        for (int32_t i = 0; i < length; ++i) {
            int32_t len;
            const char *s = read_string(r, &len);
            if (differ) continue;
            const char *have = ((char **) x->data)[i];
            /* One side being NA counts as a difference. Otherwise the lengths are compared first,
               so memcmp does not run past the end of a shorter string. */
            if ((s == NULL) != (have == NULL) ||
                (s && (strlen(have) != (size_t) len || memcmp(have, s, (size_t) len))))
                ++differ;
        }
        break;
    case VECSXP:
        for (int32_t i = 0; i < length; ++i) {
            /* After the first differing element the rest are stepped over, so the count for a list
               covers the elements up to and including that one. */
            if (differ) {
                skip_object(r);
                continue;
            }
            char name[96];
            snprintf(name, sizeof name, "%s[[%d]]", what, i + 1);
            differ += compare_object(((SEXP *) x->data)[i], r, nan_either, cells,
                                     name);
        }
        break;
    default:
        r->broken = 1;
    }
    return differ;
}

/* Compares addresses, not contents, and descends into lists. A result found this way is an
   argument itself, or part of one, rather than a new object. */
static int reaches(SEXP arg, SEXP x) {
    if (arg == x) return 1;
    if (arg->type == VECSXP)
        for (R_xlen_t i = 0; i < arg->length; ++i)
            if (reaches(((SEXP *) arg->data)[i], x)) return 1;
    return 0;
}

/* --- running ---------------------------------------------------------------- */

static const char *const entries[] = {"braycurtis", "columnPermuter",
                                      "computeAverage", "computeTestStatistic",
                                      "shuffle"};
/* Protections an entry point holds at once, at most. */
static const int protections[] = {2, 2, 2, 3, 0};

/* Sets up the DLL, the host table and the five function pointers, then takes the cases in file
   order: read, call, compare, release. Status 2 means the run could not be completed, and 1 that
   it finished with differences or fired checks. */
int main(int argc, char **argv) {
    /* Without buffering, lines already printed survive if a call into the DLL crashes the process. */
    setvbuf(stdout, NULL, _IONBF, 0);
    if (argc != 3) {
        fprintf(stderr, "usage: driver.exe CASES LABEL\n");
        return 2;
    }
    const char *label = argv[2];

    HMODULE dll = LoadLibraryA("quorvel.dll");
    if (dll == NULL) {
        printf("%s: LoadLibrary(quorvel.dll) failed, error %lu\n", label,
               (unsigned long) GetLastError());
        return 2;
    }
    host = standin_link;
    /* The version is checked before any function pointer in the table is used, since a table of
       another version could be laid out differently. */
    if (host == NULL || host->version != STANDIN_VERSION) {
        printf("%s: quorvel.dll did not load the stand-in R.dll\n", label);
        return 2;
    }
    void *fn[5];
    for (int e = 0; e < 5; ++e) {
        fn[e] = (void *) GetProcAddress(dll, entries[e]);
        if (fn[e] == NULL) {
            printf("%s: quorvel.dll exports no %s\n", label, entries[e]);
            return 2;
        }
    }
    printf("%s: the processor %s AVX2 (as quorvel.dll's dispatch sees it)\n",
           label, __builtin_cpu_supports("avx2") ? "has" : "lacks");

    /* Binary mode matters on Windows: text mode would turn CR LF pairs into LF and could stop at a
       Ctrl-Z byte, which would corrupt the payloads. */
    FILE *f = fopen(argv[1], "rb");
    if (f == NULL) {
        printf("%s: cannot open %s\n", label, argv[1]);
        return 2;
    }
    fseek(f, 0, SEEK_END);
    long size = ftell(f);
    fseek(f, 0, SEEK_SET);
    /* Kept until the process ends, because the readers hand out pointers into it. */
    unsigned char *file = malloc((size_t) size);
    if (fread(file, 1, (size_t) size, f) != (size_t) size) {
        printf("%s: cannot read %s\n", label, argv[1]);
        return 2;
    }
    fclose(f);
    struct reader r = {file, file + size, 0};
    const unsigned char *magic = read_bytes(&r, 8);
    if (!magic || memcmp(magic, "QVCASES1", 8) != 0) {
        printf("%s: %s is not a case file\n", label, argv[1]);
        return 2;
    }
    const int32_t ncases = read_i32(&r);

    long long cells = 0, messages = 0, draws_checked = 0, differed = 0,
              problems = 0, nan_either_cases = 0, ralloc = 0, collections = 0;
    const char *probe = NULL;
    static char probe_text[200];
    for (int32_t c = 0; c < ncases && !r.broken; ++c) {
        char *name = copy_string(&r);
        char *entry_name = copy_string(&r);
        /* Bit 1 lets a cell that is NaN on both sides carry either NaN; bit 2 marks a probe case,
           whose finding is printed after the loop. */
        const int32_t flags = read_i32(&r);
        int e = 0;
        while (e < 5 && strcmp(entries[e], entry_name) != 0) ++e;
        if (e == 5) {
            printf("%s: case %d names no entry point: %s\n", label, c + 1, entry_name);
            return 2;
        }
        const int32_t nargs = read_i32(&r);
        SEXP args[8];
        /* Remembers where the arguments start, so that after the call they can be compared with
           the same bytes they were built from. */
        const unsigned char *args_at = r.p;
        for (int32_t a = 0; a < nargs && a < 8; ++a) args[a] = read_object(&r);
        const int32_t ndraws = read_i32(&r);
        const double *draws = (const double *) read_bytes(&r, 8 * (size_t) ndraws);
        /* The draws may lie unaligned in the file, so they are copied into memory aligned for
           double. Room for at least one element avoids a zero-size malloc. */
        double *draw_copy = malloc(8 * (size_t) (ndraws > 0 ? ndraws : 1));
        if (draws) memcpy(draw_copy, draws, 8 * (size_t) ndraws);
        const int32_t consumed = read_i32(&r);
        const int32_t fail_load = read_i32(&r);
        char *fail_message = copy_string(&r);
        /* 1 means that an error message follows, any other value a serialised object. Whichever it
           is must be consumed below, or the next case would start at the wrong byte. */
        const int32_t outcome = read_i32(&r);
        if (r.broken || nargs > 8) {
            printf("%s: the case file breaks off in case %d\n", label, c + 1);
            return 2;
        }

        /* The script points at draw_copy and fail_message, which are freed only after
           host->release() at the end of the case. */
        struct standin_script script = {draw_copy, ndraws, fail_load, fail_message,
                                        (flags & 2) != 0};
        host->script(&script);
        SEXP result = NULL;
        int failed;
        if (e == 4) {
            /* shuffle(n, result, pool, column): the buffer holds column
             * `column` of the result matrix; the matrix's start is formed
             * from it in 64 bits and never touched. */
            const int n = ((int *) args[0]->data)[0];
            const int column = ((int *) args[3]->data)[0];
            /* shuffle adds n * column elements to the pointer it gets, so the same distance is
               taken off first: for n = 3 and column = 2, 48 bytes are subtracted here and
               shuffle's 6 doubles lead back to the start of the buffer. */
            double *base = (double *) ((uintptr_t) args[1]->data -
                                       (uintptr_t) ((uint64_t) n * (uint64_t) column * 8u));
            failed = host->call_shuffle(fn[e], n, base, args[2]->data, column);
            if (!failed) result = args[1];
        } else {
            result = host->call(fn[e], nargs, args);
            failed = result == NULL;
        }

        /* One allowance per case, shared by the comparison of the result and the later check of
           the arguments. */
        report_budget = 8;
        /* Set to 1 however many comparisons fail, so differed counts cases, not cells. */
        int bad = 0;
        long long case_cells = 0;
        if (outcome == 1) {
            int32_t len;
            const char *want = read_string(&r, &len);
            ++messages;
            if (!failed) {
                printf("FAIL %s case %d (%s): returned a result; R raised: %.*s\n",
                       label, c + 1, name, len, want);
                bad = 1;
            } else if (strlen(host->error_message()) != (size_t) len ||
                       memcmp(host->error_message(), want, (size_t) len) != 0) {
                printf("FAIL %s case %d (%s): the message differs\n    here: %s\n"
                       "    R:    %.*s\n",
                       label, c + 1, name, host->error_message(), len, want);
                bad = 1;
            }
        } else {
            if (failed) {
                printf("FAIL %s case %d (%s): raised an error, R returned a value: %s\n",
                       label, c + 1, name, host->error_message());
                bad = 1;
                /* There is no result to compare, but the expected object still has to be passed
                   over to reach the next case. */
                skip_object(&r);
            } else {
                long long d = compare_object(result, &r, (flags & 1) != 0,
                                             &case_cells, "result");
                if (d) {
                    printf("FAIL %s case %d (%s): %lld cell%s of the result differ%s\n",
                           label, c + 1, name, d, d == 1 ? "" : "s", d == 1 ? "s" : "");
                    bad = 1;
                }
                /* shuffle is left out because its result is args[1] by construction. */
                if (e != 4) {
                    for (int32_t a = 0; a < nargs; ++a) {
                        if (reaches(args[a], result)) {
                            printf("FAIL %s case %d (%s): the result is argument %d\n",
                                   label, c + 1, name, a + 1);
                            bad = 1;
                        }
                    }
                }
            }
            if (flags & 1) ++nan_either_cases;
        }
        cells += case_cells;

        /* The arguments are unchanged (shuffle's buffer and pool are its
         * output and scratch). */
        if (e != 4) {
            /* A second reader goes over the argument bytes again while r keeps its place. The NaN
               allowance is off here: an argument must keep its exact bits, and its cells do not
               enter the totals. */
            struct reader again = {args_at, r.end, 0};
            for (int32_t a = 0; a < nargs; ++a) {
                long long ignored = 0;
                char what[32];
                snprintf(what, sizeof what, "argument %d", a + 1);
                if (compare_object(args[a], &again, 0, &ignored, what)) {
                    printf("FAIL %s case %d (%s): argument %d was changed\n", label,
                           c + 1, name, a + 1);
                    bad = 1;
                }
            }
        }
        /* A negative count means the case records no number of draws, so nothing is checked. */
        if (consumed >= 0) {
            ++draws_checked;
            if (host->draws_used() != consumed) {
                printf("FAIL %s case %d (%s): %lld draws taken, R took %d\n", label,
                       c + 1, name, host->draws_used(), consumed);
                bad = 1;
            }
        }
        /* The limits follow the PROTECT calls in the entry points: computeTestStatistic, for
           example, holds values, mean and result, which makes 3, and shuffle holds none. */
        if (host->deepest_protection() > protections[e]) {
            printf("FAIL %s case %d (%s): %d protections held at once, at most %d "
                   "expected\n", label, c + 1, name, host->deepest_protection(),
                   protections[e]);
            ++problems;
        }
        if (host->problems()[0]) {
            printf("FAIL %s case %d (%s): the stand-in's checks fired:\n%s", label,
                   c + 1, name, host->problems());
            ++problems;
        }
        if (flags & 2) {
            /* Copied into a static buffer because it is printed after the loop, when this case has
               been released. With several probe cases the last one is shown. */
            snprintf(probe_text, sizeof probe_text, "%s", host->probe_result());
            probe = probe_text;
        }
        ralloc += host->ralloc_blocks();
        collections += host->collections();
        differed += bad;
        /* Comes after the last use of the result, the arguments and the host's per-case counters. */
        host->release();
        free(name);
        free(entry_name);
        free(fail_message);
        free(draw_copy);
    }
    /* Also catches damage in the last case, which ends the loop like a normal finish. No RESULT
       line is printed then. */
    if (r.broken) {
        printf("%s: the case file is damaged\n", label);
        return 2;
    }
    if (probe) printf("%s: braycurtis path seen part-way through the probe case: %s\n",
                      label, probe);
    printf("%s: %lld R_alloc blocks, guards intact, reclaimed as each call ended; "
           "the collector ran %lld times; "
           "%lld cases allow either NaN where two NaNs meet, %lld cells took the "
           "other one\n",
           label, ralloc, collections, nan_either_cases, nan_either_cells);
    printf("RESULT %s cases=%d cells=%lld messages=%lld draws=%lld differed=%lld "
           "problems=%lld\n",
           label, ncases, cells, messages, draws_checked, differed, problems);
    return differed || problems ? 1 : 0;
}
