/* Rconfig.h for building quorvel for 64-bit Windows with MinGW-w64, put
   ahead of the distribution's R headers (whose Rconfig.h describes the
   Linux build). Written for this check: the settings of R's own headers
   that matter on Windows. There is no ELF visibility there; exports come
   from the .def file. */
#ifndef R_RCONFIG_H
#define R_RCONFIG_H

#ifndef R_CONFIG_H
#define HAVE_F77_UNDERSCORE 1
#define IEEE_754 1
#define R_INLINE inline
#define SUPPORT_UTF8 1
#define SUPPORT_MBCS 1
#define ENABLE_NLS 1
#ifdef USE_FC_LEN_T
#define FC_LEN_T size_t
#endif
#define SIZEOF_SIZE_T 8
#define HAVE_UINTPTR_T 1
#endif

#endif
