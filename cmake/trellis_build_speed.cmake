# Build-time measures that change no program.
#
# The test builds (Check, Sanitize) link with lld when the compiler finds it: it links
# the test programs and libraries in a third of the default linker's time. Packages and
# other builds keep the system's default linker.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld TRELLIS_HAVE_LLD)
if(TRELLIS_HAVE_LLD)
  add_link_options($<$<CONFIG:Check,Sanitize>:-fuse-ld=lld>)
endif()
