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

# The test builds (Check, Sanitize) link with lld when the compiler finds it: it links
# the test programs and libraries in a third of the default linker's time. Packages and
# other builds keep the system's default linker.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld TRELLIS_HAVE_LLD)
if(TRELLIS_HAVE_LLD)
  add_link_options($<$<CONFIG:Check,Sanitize>:-fuse-ld=lld>)
endif()
