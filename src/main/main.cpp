// The program's entry point: the last-resort guard around the whole run of
// the main thread.
#include <malloc.h>

#include <cstdlib>
#include <cstring>

#include "app/program.h"
#include "base/guard.h"

namespace {

// Every thread that allocates would get a heap arena of its own (up to eight
// per core), each keeping what was freed in it; every recording starts and
// ends dozens of threads, so the resident size grew with each recording and
// stayed. Two arenas keep it flat. MALLOC_ARENA_MAX (or the glibc tunable)
// still decides when set.
void LimitHeapArenas() {
  if (std::getenv("MALLOC_ARENA_MAX")) return;
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (tunables && std::strstr(tunables, "arena_max")) return;
  ::mallopt(M_ARENA_MAX, 2);
}

}  // namespace

int main(int argc, char** argv) {
  LimitHeapArenas();
  try {
    return qv::app::RunProgram(argc, argv);
  } catch (...) {
    qv::app::FatalPanic(qv::CurrentExceptionText());
  }
}
