/* A stand-in for R.dll, for running quorvel.dll under wine: the R API
 * functions that quorvel imports (R.def), over a small object model of our
 * own (standin.h), written from the names and documented behaviour of R's
 * C API. No file of R for Windows is used.
 *
 * Besides doing what R does (coercions with R's NA rules, Rf_error
 * formatting the message and leaving by longjmp, R_alloc memory reclaimed
 * at the end of the call, a protection stack) it checks how the library
 * uses its host and reports every breach as a "problem":
 *   - protections not balanced when an entry point returns, or more
 *     released than taken;
 *   - unif_rand outside GetRNGstate ... PutRNGstate, a load without a
 *     store, a store without a load;
 *   - an object that was not protected across a call that may allocate
 *     (the collector runs at every such call and reclaims every object
 *     made during the call that neither a protection nor an argument
 *     reaches; its payload is overwritten) and is used afterwards;
 *   - a result cell never written (new objects are filled with a
 *     signalling NaN, see STANDIN_FILL);
 *   - a write outside an object's payload or an R_alloc block (guard
 *     zones around each);
 *   - REAL, VECTOR_ELT or XLENGTH on an object of the wrong type, an index
 *     out of range.
 * Built with MinGW-w64 as R.dll and loaded by Windows as quorvel.dll's
 * dependency; the driver (driver.c) reaches the rest of this file through
 * the table in standin.h. */
#include <windows.h>

#include <limits.h>
#include <math.h>
#include <setjmp.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <R.h>
#include <Rinternals.h>
#include <R_ext/Random.h>
#include <R_ext/Utils.h>

#include "standin.h"

/* --- state ---------------------------------------------------------------- */

#define GUARD 64                    /* bytes before and after each payload */
#define GUARD_BYTE 0xA5
#define PROTECT_LIMIT 50000         /* R's default protection stack */
#define ALLOC_LIMIT (1ULL << 32)    /* larger requests are refused */
#define MESSAGE_SIZE 8192           /* R's error buffer */

int R_NaInt = INT_MIN;

static struct SEXPREC nil_object = {NILSXP, 0, 0, 0, 0, 0, 0, 0, NULL,
                                    NULL, 0, 0, NULL};
static struct SEXPREC *objects = NULL;      /* every object but nil */
static long serial = 0;

static SEXP protect_stack[PROTECT_LIMIT];
static int protect_depth = 0;
static int deepest = 0;

static struct {
    int active;                  /* a call is running */
    jmp_buf top;                 /* where Rf_error returns to */
    char message[MESSAGE_SIZE];  /* the last error */
    struct standin_script script;
    long long next_draw;
    int loads;
    int rng_loaded;
    long long collections;
    char problems[16384];
    size_t problems_used;
    int nproblems;
    char probe[160];
} run;

struct ralloc_block {
    unsigned char *block;
    size_t bytes;
    struct ralloc_block *next;
};
static struct ralloc_block *ralloc_blocks = NULL;
static long long ralloc_count = 0;

/* --- problems --------------------------------------------------------------- */

static void problem(const char *fmt, ...) {
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    ++run.nproblems;
    if (run.problems_used + strlen(line) + 2 < sizeof run.problems) {
        memcpy(run.problems + run.problems_used, line, strlen(line));
        run.problems_used += strlen(line);
        run.problems[run.problems_used++] = '\n';
        run.problems[run.problems_used] = '\0';
    }
}

/* --- Rf_error --------------------------------------------------------------- */

/* Formats the message as R does and returns to the start of the call by
 * longjmp. On Win64, MinGW's setjmp records the frame, and the C runtime's
 * longjmp unwinds to it through the library's frames by their unwind
 * tables, so a frame without proper unwind data would fail here. */

void Rf_error(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(run.message, sizeof run.message, fmt, ap);
    va_end(ap);
    if (!run.active) {
        fprintf(stderr, "stand-in R: error outside a call: %s\n", run.message);
        exit(3);
    }
    longjmp(run.top, 1);
}

/* --- objects ---------------------------------------------------------------- */

static const char *type_name(int type) {
    switch (type) {
    case NILSXP: return "NULL";
    case SYMSXP: return "symbol";
    case LISTSXP: return "pairlist";
    case CLOSXP: return "closure";
    case ENVSXP: return "environment";
    case PROMSXP: return "promise";
    case LANGSXP: return "language";
    case SPECIALSXP: return "special";
    case BUILTINSXP: return "builtin";
    case CHARSXP: return "char";
    case LGLSXP: return "logical";
    case INTSXP: return "integer";
    case REALSXP: return "double";
    case CPLXSXP: return "complex";
    case STRSXP: return "character";
    case DOTSXP: return "...";
    case ANYSXP: return "any";
    case VECSXP: return "list";
    case EXPRSXP: return "expression";
    case BCODESXP: return "bytecode";
    case EXTPTRSXP: return "externalptr";
    case WEAKREFSXP: return "weakref";
    case RAWSXP: return "raw";
    case S4SXP: return "S4";
    default: return NULL;
    }
}

static size_t element_size(int type) {
    switch (type) {
    case REALSXP: return sizeof(double);
    case INTSXP:
    case LGLSXP: return sizeof(int);
    case VECSXP: return sizeof(SEXP);
    case STRSXP: return sizeof(char *);
    default: return 0;
    }
}

static int is_vector(int type) {
    return type == LGLSXP || type == INTSXP || type == REALSXP ||
           type == STRSXP || type == VECSXP;
}

static void fill_doubles(void *p, size_t count) {
    uint64_t fill = STANDIN_FILL;
    unsigned char *bytes = p;
    for (size_t i = 0; i < count; ++i) memcpy(bytes + i * 8, &fill, 8);
}

/* A guarded block for `bytes` bytes of payload, the payload 8 bytes past a
 * 16-byte boundary. Returns the payload. */
static void *guarded(size_t bytes, unsigned char **block_out) {
    unsigned char *block = malloc(GUARD + 8 + bytes + GUARD);
    if (block == NULL) return NULL;
    memset(block, GUARD_BYTE, GUARD + 8);
    memset(block + GUARD + 8 + bytes, GUARD_BYTE, GUARD);
    *block_out = block;
    return block + GUARD + 8;
}

static int guards_intact(const unsigned char *block, size_t bytes) {
    for (size_t i = 0; i < GUARD + 8; ++i)
        if (block[i] != GUARD_BYTE) return 0;
    for (size_t i = 0; i < GUARD; ++i)
        if (block[GUARD + 8 + bytes + i] != GUARD_BYTE) return 0;
    return 1;
}

/* R's message when an allocation cannot be had. */
static void refuse_allocation(double bytes) {
    double kb = bytes / 1024.0;
    if (kb > 1024.0 * 1024.0)
        Rf_error("cannot allocate vector of size %0.1f Gb", kb / 1024.0 / 1024.0);
    if (kb > 1024.0) Rf_error("cannot allocate vector of size %0.1f Mb", kb / 1024.0);
    Rf_error("cannot allocate vector of size %0.f Kb", kb);
}

static SEXP new_object(int type, R_xlen_t length, int from_call) {
    size_t size = element_size(type);
    if (length < 0) Rf_error("negative length vectors are not allowed");
    if ((double) length * (double) size > (double) ALLOC_LIMIT)
        refuse_allocation((double) length * (double) size);
    struct SEXPREC *x = calloc(1, sizeof *x);
    if (x == NULL) refuse_allocation((double) sizeof *x);
    x->type = type;
    x->length = length;
    x->bytes = (size_t) length * size;
    x->data = guarded(x->bytes, &x->block);
    if (x->data == NULL) {
        free(x);
        refuse_allocation((double) length * (double) size);
    }
    if (type == REALSXP) {
        fill_doubles(x->data, (size_t) length);
    } else {
        memset(x->data, 0, x->bytes);
    }
    x->from_call = from_call;
    x->serial = ++serial;
    x->next = objects;
    objects = x;
    return x;
}

static void free_object(struct SEXPREC *x) {
    if (x->type == STRSXP) {
        char **s = x->data;
        for (R_xlen_t i = 0; i < x->length; ++i) free(s[i]);
    } else if (x->type == SYMSXP) {
        free(x->data);
    }
    free(x->block);
    free(x);
}

/* Checks that an object the library touches is still alive. */
static void live(SEXP x, const char *what) {
    if (x == NULL) {
        problem("%s on a null pointer", what);
        Rf_error("%s on a null pointer", what);
    }
    if (x->dead)
        problem("%s on an object reclaimed by the collector (made during the "
                "call and not protected across a call that may allocate)",
                what);
}

/* --- the collector ------------------------------------------------------------ */

static void mark(SEXP x) {
    if (x == NULL || x == &nil_object || x->marked) return;
    x->marked = 1;
    if (x->type == VECSXP) {
        SEXP *elements = x->data;
        for (R_xlen_t i = 0; i < x->length; ++i) mark(elements[i]);
    }
}

/* Runs at every host call that may allocate in R: every object made during
 * the call that no protection reaches is reclaimed, its payload
 * overwritten. The arguments belong to the caller and stay. */
static void collect(void) {
    if (!run.active) return;
    ++run.collections;
    for (struct SEXPREC *x = objects; x; x = x->next) x->marked = 0;
    for (struct SEXPREC *x = objects; x; x = x->next)
        if (!x->from_call) mark(x);
    for (int i = 0; i < protect_depth; ++i) mark(protect_stack[i]);
    for (struct SEXPREC *x = objects; x; x = x->next) {
        if (x->from_call && !x->marked && !x->dead) {
            x->dead = 1;
            if (x->type == REALSXP) {
                fill_doubles(x->data, (size_t) x->length);
            } else if (x->type == INTSXP || x->type == LGLSXP) {
                memset(x->data, 0x5A, x->bytes);
            }
        }
    }
}

/* --- conversions as R makes them --------------------------------------------- */

static double na_real(void) {
    uint64_t bits = 0x7FF00000000007A2ULL;  /* R's NA_real_ */
    double d;
    memcpy(&d, &bits, 8);
    return d;
}

static int blank(const char *s) {
    for (; *s; ++s)
        if (*s != ' ' && *s != '\t' && *s != '\n' && *s != '\r') return 0;
    return 1;
}

/* A string read as a number: NA unless the whole string is one. */
static double real_from_string(const char *s) {
    if (s == NULL || blank(s)) return na_real();
    char *end;
    double d = strtod(s, &end);
    return blank(end) && end != s ? d : na_real();
}

static int int_from_real(double d) {
    if (isnan(d) || d >= INT_MAX + 1.0 || d <= INT_MIN) return NA_INTEGER;
    return (int) d;
}

static double real_from_int(int i) { return i == NA_INTEGER ? na_real() : (double) i; }

/* Element i of an atomic vector as a double. */
static double real_element(SEXP x, R_xlen_t i) {
    switch (x->type) {
    case LGLSXP:
    case INTSXP: return real_from_int(((int *) x->data)[i]);
    case REALSXP: return ((double *) x->data)[i];
    case STRSXP: return real_from_string(((char **) x->data)[i]);
    default: return na_real();
    }
}

int Rf_asInteger(SEXP x) {
    collect();
    live(x, "Rf_asInteger");
    if (is_vector(x->type) && x->type != VECSXP && x->length >= 1) {
        switch (x->type) {
        case LGLSXP:
        case INTSXP: return ((int *) x->data)[0];
        case REALSXP: return int_from_real(((double *) x->data)[0]);
        case STRSXP: return int_from_real(real_from_string(((char **) x->data)[0]));
        }
    }
    return NA_INTEGER;
}

double Rf_asReal(SEXP x) {
    collect();
    live(x, "Rf_asReal");
    if (is_vector(x->type) && x->type != VECSXP && x->length >= 1)
        return real_element(x, 0);
    return na_real();
}

SEXP Rf_coerceVector(SEXP x, SEXPTYPE type) {
    collect();
    live(x, "Rf_coerceVector");
    if (type != REALSXP) {
        problem("Rf_coerceVector to type %u, which the stand-in does not model",
                (unsigned) type);
        Rf_error("cannot coerce to type %u", (unsigned) type);
    }
    if (x->type == REALSXP) return x;
    SEXP out;
    switch (x->type) {
    case NILSXP:
        return new_object(REALSXP, 0, 1);
    case SYMSXP:
        /* R warns and hands back NULL. */
        return &nil_object;
    case LGLSXP:
    case INTSXP:
    case STRSXP:
        out = new_object(REALSXP, x->length, 1);
        for (R_xlen_t i = 0; i < x->length; ++i)
            ((double *) out->data)[i] = real_element(x, i);
        return out;
    case VECSXP: {
        SEXP *elements = x->data;
        for (R_xlen_t i = 0; i < x->length; ++i) {
            SEXP e = elements[i];
            if (!is_vector(e->type) || e->length != 1)
                Rf_error("'%s' object cannot be coerced to type '%s'", "list",
                         "double");
        }
        out = new_object(REALSXP, x->length, 1);
        for (R_xlen_t i = 0; i < x->length; ++i) {
            SEXP e = elements[i];
            ((double *) out->data)[i] =
                e->type == VECSXP ? na_real() : real_element(e, 0);
        }
        return out;
    }
    default:
        Rf_error("cannot coerce type '%s' to vector of type '%s'",
                 type_name(x->type), "double");
    }
}

/* --- the R API, one by one ------------------------------------------------------ */

SEXP Rf_allocVector(SEXPTYPE type, R_xlen_t length) {
    collect();
    if (type != REALSXP)
        problem("Rf_allocVector of type %s", type_name((int) type));
    return new_object((int) type, length, 1);
}

SEXP Rf_allocMatrix(SEXPTYPE type, int nrow, int ncol) {
    collect();
    if (type != REALSXP)
        problem("Rf_allocMatrix of type %s", type_name((int) type));
    if (nrow < 0 || ncol < 0) Rf_error("negative extents to matrix");
    SEXP x = new_object((int) type, (R_xlen_t) nrow * ncol, 1);
    x->has_dim = 1;
    x->nrow = nrow;
    x->ncol = ncol;
    return x;
}

double *(REAL)(SEXP x) {
    live(x, "REAL");
    if (x->type != REALSXP) {
        problem("REAL on a %s", type_name(x->type));
        Rf_error("REAL() can only be applied to a 'numeric', not a '%s'",
                 type_name(x->type));
    }
    return x->data;
}

int (TYPEOF)(SEXP x) {
    live(x, "TYPEOF");
    return x->type;
}

R_xlen_t (XLENGTH)(SEXP x) {
    live(x, "XLENGTH");
    if (!is_vector(x->type)) {
        problem("XLENGTH on a %s", type_name(x->type));
        return 0;
    }
    return x->length;
}

R_xlen_t Rf_xlength(SEXP x) {
    live(x, "Rf_xlength");
    if (x->type == NILSXP) return 0;
    return is_vector(x->type) ? x->length : 1;
}

SEXP (VECTOR_ELT)(SEXP x, R_xlen_t i) {
    live(x, "VECTOR_ELT");
    if (x->type != VECSXP) {
        problem("VECTOR_ELT on a %s", type_name(x->type));
        Rf_error("VECTOR_ELT() can only be applied to a 'list', not a '%s'",
                 type_name(x->type));
    }
    if (i < 0 || i >= x->length) {
        problem("VECTOR_ELT index %lld of a list of %lld", (long long) i,
                (long long) x->length);
        Rf_error("attempt access index %lld/%lld in VECTOR_ELT", (long long) i,
                 (long long) x->length);
    }
    return ((SEXP *) x->data)[i];
}

const char *Rf_type2char(SEXPTYPE type) {
    const char *name = type_name((int) type);
    return name ? name : "unknown type";
}

SEXP Rf_protect(SEXP x) {
    if (x != &nil_object) live(x, "Rf_protect");
    if (protect_depth >= PROTECT_LIMIT) {
        problem("protection stack overflow");
        Rf_error("protect(): protection stack overflow");
    }
    protect_stack[protect_depth++] = x;
    if (protect_depth > deepest) deepest = protect_depth;
    return x;
}

void Rf_unprotect(int n) {
    if (n < 0 || n > protect_depth) {
        problem("Rf_unprotect(%d) with %d protections held", n, protect_depth);
        Rf_error("unprotect(): only %d protected items", protect_depth);
    }
    protect_depth -= n;
}

char *R_alloc(size_t nelem, int eltsize) {
    collect();
    double bytes = (double) nelem * (double) eltsize;
    if (eltsize < 0 || bytes > (double) ALLOC_LIMIT)
        Rf_error("cannot allocate memory block of size %0.1f Gb",
                 bytes / 1024.0 / 1024.0 / 1024.0);
    if (bytes == 0) return NULL;
    struct ralloc_block *b = malloc(sizeof *b);
    unsigned char *block;
    void *p = guarded((size_t) bytes, &block);
    if (b == NULL || p == NULL)
        Rf_error("cannot allocate memory block of size %0.1f Gb",
                 bytes / 1024.0 / 1024.0 / 1024.0);
    /* Scratch starts as signalling NaNs, never as zeros. */
    fill_doubles(p, (size_t) bytes / 8);
    memset((unsigned char *) p + ((size_t) bytes / 8) * 8, 0x5A, (size_t) bytes % 8);
    b->block = block;
    b->bytes = (size_t) bytes;
    b->next = ralloc_blocks;
    ralloc_blocks = b;
    ++ralloc_count;
    return p;
}

void R_CheckUserInterrupt(void) {
    collect();
    if (!run.script.probe || run.probe[0]) return;
    /* Which braycurtis path is running, from the state of its result (the
     * newest square matrix) part-way through: the AVX2 path keeps running
     * sums above the diagonal, the scalar path clears each column's part
     * above the diagonal as it goes, the SSE2 path leaves it untouched
     * until the end. Cells within 4 rows of the diagonal are ignored (the
     * vector blocks' lanes reach there). */
    SEXP result = NULL;
    for (struct SEXPREC *x = objects; x; x = x->next) {
        if (x->from_call && x->has_dim && x->nrow == x->ncol && x->nrow > 8) {
            result = x;
            break;
        }
    }
    if (result == NULL) {
        snprintf(run.probe, sizeof run.probe, "unknown (no result yet)");
        return;
    }
    const uint64_t *cells = result->data;
    long long fill = 0, zero = 0, other = 0;
    const long long n = result->nrow;
    for (long long j = 0; j < n; ++j) {
        for (long long i = 0; i + 4 <= j; ++i) {
            uint64_t b = cells[i + j * n];
            if (b == STANDIN_FILL) ++fill;
            else if (b == 0) ++zero;
            else ++other;
        }
    }
    const char *path = other > 0 ? "avx2" : zero > 0 ? "scalar" : "sse2";
    snprintf(run.probe, sizeof run.probe,
             "%s (above the diagonal part-way: %lld untouched, %lld zero, "
             "%lld other)", path, fill, zero, other);
}

void GetRNGstate(void) {
    collect();
    if (run.rng_loaded) problem("GetRNGstate twice without PutRNGstate");
    if (run.script.fail_load >= 0 && run.loads >= run.script.fail_load)
        Rf_error("%s", run.script.fail_message);
    ++run.loads;
    run.rng_loaded = 1;
}

void PutRNGstate(void) {
    collect();
    if (!run.rng_loaded) problem("PutRNGstate without GetRNGstate");
    run.rng_loaded = 0;
}

double unif_rand(void) {
    if (!run.rng_loaded) problem("unif_rand outside GetRNGstate ... PutRNGstate");
    long long i = run.next_draw++;
    return i < run.script.ndraws ? run.script.draws[i] : 0.5;
}

/* --- calls -------------------------------------------------------------------- */

static void host_script(const struct standin_script *script) {
    run.script = *script;
}

static void start_call(void) {
    run.active = 1;
    run.message[0] = '\0';
    run.problems[0] = '\0';
    run.problems_used = 0;
    run.nproblems = 0;
    run.next_draw = 0;
    run.loads = 0;
    run.rng_loaded = 0;
    run.collections = 0;
    run.probe[0] = '\0';
    protect_depth = 0;
    deepest = 0;
    ralloc_count = 0;
}

/* What R does when .Call ends by either path, plus the checks. */
static void end_call(SEXP result, int failed) {
    run.active = 0;
    if (!failed) {
        if (protect_depth != 0)
            problem("%d protection%s still held at return", protect_depth,
                    protect_depth == 1 ? "" : "s");
        if (run.rng_loaded) problem("GetRNGstate without PutRNGstate at return");
    }
    protect_depth = 0;
    run.rng_loaded = 0;
    while (ralloc_blocks) {
        struct ralloc_block *b = ralloc_blocks;
        ralloc_blocks = b->next;
        if (!guards_intact(b->block, b->bytes))
            problem("a write outside an R_alloc block of %zu bytes", b->bytes);
        free(b->block);
        free(b);
    }
    for (struct SEXPREC *x = objects; x; x = x->next) {
        if (!guards_intact(x->block, x->bytes))
            problem("a write outside the payload of a %s of length %lld",
                    type_name(x->type), (long long) x->length);
    }
    if (result != NULL) {
        if (result->dead) problem("the result was reclaimed by the collector");
        if (result->from_call && result->type == REALSXP) {
            const uint64_t *cells = result->data;
            long long unwritten = 0, first = -1;
            for (R_xlen_t i = 0; i < result->length; ++i) {
                if ((cells[i] | STANDIN_QUIET_BIT) ==
                    (STANDIN_FILL | STANDIN_QUIET_BIT)) {
                    if (first < 0) first = i;
                    ++unwritten;
                }
            }
            if (unwritten)
                problem("%lld result cell%s never written (the first at %lld)",
                        unwritten, unwritten == 1 ? "" : "s", first);
        }
    }
    /* Objects made during the call are garbage now, except the result,
     * which passes to the caller. */
    struct SEXPREC **link = &objects;
    while (*link) {
        struct SEXPREC *x = *link;
        if (x->from_call && x != result) {
            *link = x->next;
            free_object(x);
        } else {
            x->from_call = 0;
            link = &x->next;
        }
    }
}

typedef SEXP (*call2)(SEXP, SEXP);
typedef SEXP (*call3)(SEXP, SEXP, SEXP);
typedef SEXP (*call4)(SEXP, SEXP, SEXP, SEXP);
typedef void (*shuffle_fn)(int, double *, double *, int);

static SEXP host_call(void *fn, int nargs, SEXP *args) {
    start_call();
    SEXP volatile result = NULL;
    if (setjmp(run.top) == 0) {
        switch (nargs) {
        case 2: result = ((call2) fn)(args[0], args[1]); break;
        case 3: result = ((call3) fn)(args[0], args[1], args[2]); break;
        case 4: result = ((call4) fn)(args[0], args[1], args[2], args[3]); break;
        default: Rf_error("no call with %d arguments", nargs);
        }
        if (result == NULL) problem("the entry point returned a null pointer");
        end_call(result, 0);
        return result;
    }
    end_call(NULL, 1);
    return NULL;
}

static int host_call_shuffle(void *fn, int n, double *out, double *pool,
                             int column) {
    start_call();
    if (setjmp(run.top) == 0) {
        ((shuffle_fn) fn)(n, out, pool, column);
        end_call(NULL, 0);
        return 0;
    }
    end_call(NULL, 1);
    return 1;
}

/* --- the driver's side ------------------------------------------------------- */

static SEXP host_alloc(int type, R_xlen_t length) {
    SEXP x = new_object(type, length, 0);
    if (type == REALSXP) memset(x->data, 0, x->bytes);
    return x;
}

static void host_set_dim(SEXP x, int nrow, int ncol) {
    x->has_dim = 1;
    x->nrow = nrow;
    x->ncol = ncol;
}

static void host_set_element(SEXP list, R_xlen_t i, SEXP value) {
    ((SEXP *) list->data)[i] = value;
}

static void host_set_string(SEXP x, R_xlen_t i, const char *s, int len) {
    char *copy = NULL;
    if (s != NULL) {
        copy = malloc((size_t) len + 1);
        memcpy(copy, s, (size_t) len);
        copy[len] = '\0';
    }
    ((char **) x->data)[i] = copy;
}

static SEXP host_symbol(const char *name) {
    struct SEXPREC *x = calloc(1, sizeof *x);
    x->type = SYMSXP;
    x->length = 1;
    x->data = strdup(name);
    x->block = malloc(GUARD + 8 + GUARD);
    memset(x->block, GUARD_BYTE, GUARD + 8 + GUARD);
    x->serial = ++serial;
    x->next = objects;
    objects = x;
    return x;
}

static const char *host_error_message(void) { return run.message; }
static const char *host_problems(void) { return run.problems; }
static long long host_draws_used(void) { return run.next_draw; }
static int host_deepest(void) { return deepest; }
static long long host_ralloc_blocks(void) { return ralloc_count; }
static long long host_collections(void) { return run.collections; }
static const char *host_probe(void) { return run.probe; }

static void host_release(void) {
    while (objects) {
        struct SEXPREC *x = objects;
        objects = x->next;
        free_object(x);
    }
}

static const struct standin_host host = {
    STANDIN_VERSION,  &nil_object,         host_alloc,
    host_set_dim,     host_set_element,    host_set_string,
    host_symbol,      host_script,         host_call,
    host_call_shuffle, host_error_message, host_problems,
    host_draws_used,  host_deepest,        host_ralloc_blocks,
    host_collections, host_probe,          host_release,
};

/* When Windows loads this DLL, hand the table to the driver through the
 * pointer variable its executable exports. */
BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void) instance;
    (void) reserved;
    if (reason == DLL_PROCESS_ATTACH) {
        const struct standin_host **link = (const struct standin_host **)
            GetProcAddress(GetModuleHandleA(NULL), "standin_link");
        if (link != NULL) *link = &host;
    }
    return TRUE;
}
