# Libraries from Debian's packages (installed by scripts/setup).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(GTest REQUIRED)
if(QV_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
