# Stand-in for the rules R's Windows build uses to make a package's DLL
# (compile each object, then link with <pkg>-win.def when src/ has one),
# with the MinGW-w64 cross compiler. Used as
#   make -f Makevars.win -f winshlib.mk SHLIB=quorvel.dll ...
# from src/, so Makevars.win's objects, flags and rules are the ones used.
MINGW ?= x86_64-w64-mingw32
CXX = $(MINGW)-g++
# Extra flags for the compiler and the link, from the caller: a pinned
# braycurtis path (-DQUORVEL_BRAYCURTIS_PATH=...), another C runtime.
EXTRA_FLAGS ?=
CXX17 = $(CXX) $(EXTRA_FLAGS)
CXX17STD = -std=gnu++17
# R for Windows' own compiler flags for packages.
CXXFLAGS = -O2 -Wall -mfpmath=sse -msse2 -mstackrealign
ALL_CPPFLAGS = -I"$(WIN_INCLUDE)" -I"$(R_INCLUDE)" -DNDEBUG $(PKG_CPPFLAGS)
ALL_CXXFLAGS = $(PKG_CXXFLAGS) $(CXXFLAGS)
BASE = quorvel

.PHONY: all
all: $(SHLIB)

%.o: %.cpp
	$(CXX17) $(CXX17STD) $(ALL_CPPFLAGS) $(ALL_CXXFLAGS) -c $< -o $@

$(SHLIB): $(OBJECTS)
	$(CXX17) -shared -s -static-libgcc -o $@ $(BASE)-win.def $(OBJECTS) \
	  $(PKG_LIBS) -L"$(IMPORT_DIR)" -lR
