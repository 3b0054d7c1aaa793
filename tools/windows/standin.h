/* The object model of the stand-in R.dll (standin.c) and the interface
 * through which the driver (driver.c) builds arguments and makes calls.
 *
 * The stand-in exports exactly the R API names in R.def, nothing else.
 * The driver reaches the rest through one table: the driver's executable
 * exports a pointer variable `standin_link`, and the stand-in fills it in
 * when Windows loads it (as a dependency of quorvel.dll).
 *
 * Include after R's headers (Rinternals.h), which declare SEXP as a
 * pointer to an incomplete struct SEXPREC; this header completes it. */
#ifndef QUORVEL_STANDIN_H
#define QUORVEL_STANDIN_H

#include <stddef.h>

/* One host object: a type code (R's SEXPTYPE numbers), a length, an
 * optional pair of matrix dimensions and a payload: doubles (REALSXP),
 * ints (INTSXP, LGLSXP), object pointers (VECSXP), C strings with NULL for
 * NA (STRSXP), or the name (SYMSXP). Every payload sits between two guard
 * zones and starts 8 bytes past a 16-byte boundary, so an aligned vector
 * access to it faults. */
struct SEXPREC {
    int type;
    int from_call;   /* made by the host during the current call */
    int dead;        /* reclaimed by the collector: it was not protected */
    int marked;      /* scratch for the collector */
    int has_dim;
    int nrow, ncol;
    R_xlen_t length;
    void *data;
    unsigned char *block;   /* guard | padding | payload | guard */
    size_t bytes;           /* payload bytes */
    long serial;            /* order of allocation */
    struct SEXPREC *next;   /* every live object, newest first */
};

/* The pattern that fills every new object and every R_alloc block: a
 * signalling NaN that no case uses. A cell that still holds it (or its
 * quiet form) after a call was never written, or was computed from cells
 * that were never written. */
#define STANDIN_FILL 0x7FF0DEADBEEF5A5AULL
#define STANDIN_QUIET_BIT 0x0008000000000000ULL

/* How the next call is to behave. */
struct standin_script {
    const double *draws;   /* what unif_rand returns, in order */
    long long ndraws;
    int fail_load;         /* the GetRNGstate after this many loads raises */
    const char *fail_message;
    int probe;             /* record which braycurtis path is running */
};

struct standin_host {
    int version;
    SEXP nil;
    /* Objects owned by the caller (the driver), payload zeroed. */
    SEXP (*alloc)(int type, R_xlen_t length);
    void (*set_dim)(SEXP x, int nrow, int ncol);
    void (*set_element)(SEXP list, R_xlen_t i, SEXP value);
    void (*set_string)(SEXP x, R_xlen_t i, const char *s, int len); /* s NULL: NA */
    SEXP (*symbol)(const char *name);
    /* A call as .Call makes it: the protection stack, the R_alloc memory
     * and the collector are set up for it and checked after it. The result
     * is NULL when the call raised an error; error_message() then says
     * what. */
    void (*script)(const struct standin_script *script);
    SEXP (*call)(void *fn, int nargs, SEXP *args);
    /* shuffle(n, result, pool, column) with the same set-up; 0 when it
     * returned, 1 when it raised an error. */
    int (*call_shuffle)(void *fn, int n, double *result, double *pool,
                        int column);
    const char *(*error_message)(void);
    /* Usage checks that fired during the last call, one per line ("" if
     * none), and the counters of the last call. */
    const char *(*problems)(void);
    long long (*draws_used)(void);
    int (*deepest_protection)(void);
    long long (*ralloc_blocks)(void);
    long long (*collections)(void);
    const char *(*probe_result)(void);
    /* Frees every object. */
    void (*release)(void);
};

#define STANDIN_VERSION 1

#endif
