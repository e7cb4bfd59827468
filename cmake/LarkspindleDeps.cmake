# Third-party dependencies, all from the system (scripts/setup.sh installs them).
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(PkgConfig REQUIRED)

# Standalone Asio is header-only; its implementation is compiled once in lk_base
# (ASIO_SEPARATE_COMPILATION) so that each translation unit stays light.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(lk_asio INTERFACE)
target_include_directories(lk_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
# A thread keeps up to 16 freed task frames (and as many handlers) for reuse instead of Asio's 2:
# a pass through a session nests about ten frames, all freed and made again frame after frame.
target_compile_definitions(lk_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED
                                             ASIO_SEPARATE_COMPILATION
                                             ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=16)
target_link_libraries(lk_asio INTERFACE Threads::Threads)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # Asio 1.22 looks for clang's coroutines in their old experimental form only.
  target_compile_definitions(lk_asio INTERFACE ASIO_HAS_CO_AWAIT=1)
endif()

# The folders' test-support libraries (signal generators and the like) also serve the benchmarks.
if(LK_BUILD_TESTS OR LK_BUILD_BENCH)
  find_package(GTest REQUIRED)
endif()

# FFmpeg for the video nodes: codecs (libavcodec), image helpers (libavutil), scaling and pixel
# format conversion (libswscale).
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavcodec libavutil libswscale)
