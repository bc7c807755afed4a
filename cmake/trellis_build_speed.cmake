# Build-time measures that change no program: precompiled headers and the linker of the
# test builds.
#
# Precompiled headers: the standard library, Qt and GoogleTest headers that nearly every
# unit includes. With clang, a precompiled header (20 to 25 MB, read lazily) takes a
# quarter to a half off the compile time of a unit. GCC's are 100 MB memory images whose
# loading costs about what they save: they are off by default with GCC.
#
# They are off, too, when a compiler cache is in use: a unit compiled with a precompiled
# header is not cached (nor shared between trees), and a warm cache saves more. Sources
# keep including what they use; the build without precompiled headers checks that they
# do.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND NOT CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
  set(trellis_pch_default ON)
else()
  set(trellis_pch_default OFF)
endif()
option(TRELLIS_PRECOMPILED_HEADERS "Precompile the common outside headers" ${trellis_pch_default})

set(TRELLIS_PCH_HEADERS
  <algorithm> <atomic> <chrono> <condition_variable> <deque> <functional> <future> <limits>
  <map> <memory> <mutex> <optional> <set> <thread> <type_traits> <utility> <vector>
  <QtCore/QByteArray> <QtCore/QCoreApplication> <QtCore/QCryptographicHash>
  <QtCore/QDateTime> <QtCore/QDebug> <QtCore/QDir> <QtCore/QElapsedTimer> <QtCore/QFile>
  <QtCore/QFileInfo> <QtCore/QHash> <QtCore/QJsonArray> <QtCore/QJsonDocument>
  <QtCore/QJsonObject> <QtCore/QList> <QtCore/QMap> <QtCore/QMetaType> <QtCore/QMutex>
  <QtCore/QObject> <QtCore/QReadWriteLock> <QtCore/QRegularExpression> <QtCore/QSet>
  <QtCore/QString> <QtCore/QStringList> <QtCore/QThread> <QtCore/QUrl> <QtCore/QUrlQuery>
  <QtCore/QVariant> <QtCore/QWaitCondition> <QtCore/QtEndian>
  <QtSql/QSqlDatabase> <QtSql/QSqlError> <QtSql/QSqlQuery>)

# A library's own precompiled header. Each library makes its own: their export macros
# differ, and clang refuses a header precompiled under other macros.
function(trellis_precompile_headers target)
  if(TRELLIS_PRECOMPILED_HEADERS)
    target_precompile_headers(${target} PRIVATE ${TRELLIS_PCH_HEADERS})
  endif()
endfunction()

# The test programs and their support library share one precompiled header, with
# GoogleTest: the object library test_headers (tests/CMakeLists.txt) makes it and nothing
# else, so that no test program waits for another one to be built.
function(trellis_add_test_headers)
  if(TRELLIS_PRECOMPILED_HEADERS)
    # An empty unit: CMake makes the header only for a target with a source.
    set(unit ${CMAKE_CURRENT_BINARY_DIR}/test_headers.cpp)
    file(CONFIGURE OUTPUT ${unit} CONTENT "// Only the precompiled header of the tests is made here.\n")
    add_library(test_headers OBJECT ${unit})
    target_link_libraries(test_headers PRIVATE trellis GTest::gtest)
    # Nothing to moc, and without it the header need not wait for the libraries' link.
    set_target_properties(test_headers PROPERTIES AUTOMOC OFF)
    target_precompile_headers(test_headers PRIVATE ${TRELLIS_PCH_HEADERS} <QtCore/QTemporaryDir>
      <gtest/gtest.h>)
  endif()
endfunction()

function(trellis_reuse_test_headers target)
  if(TRELLIS_PRECOMPILED_HEADERS)
    target_precompile_headers(${target} REUSE_FROM test_headers)
  endif()
endfunction()

# Unity builds: the sources of a target compiled a batch at a time, so that the outside
# headers are parsed once a batch rather than once a unit. Like the precompiled headers,
# they are off by default when a compiler cache is in use: one change would recompile the
# whole batch, and the cache does better. A unit whose file-local names collide with
# another's stays out of the batches (trellis_keep_out_of_unity_build).
if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
  set(trellis_unity_default OFF)
else()
  set(trellis_unity_default ON)
endif()
option(TRELLIS_UNITY_BUILD "Compile the sources of each target in batches" ${trellis_unity_default})
set(TRELLIS_UNITY_BATCH_SIZE 8 CACHE STRING "Sources in one batch of a unity build")
if(TRELLIS_UNITY_BUILD)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${TRELLIS_UNITY_BATCH_SIZE})
endif()

# Sources (relative to the calling directory) that are compiled on their own in a unity
# build: their file-local names would clash with another unit's in the same batch.
function(trellis_keep_out_of_unity_build)
  list(TRANSFORM ARGN PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# The test builds (Check, Sanitize, Tsan) link with lld when the compiler finds it: it links
# the test programs and libraries in a third of the default linker's time. Packages and
# other builds keep the system's default linker.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld TRELLIS_HAVE_LLD)
if(TRELLIS_HAVE_LLD)
  add_link_options($<$<CONFIG:Check,Sanitize,Tsan>:-fuse-ld=lld>)
endif()
