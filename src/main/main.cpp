// The program's entry point: the last-resort guard around the whole run of
// the main thread.
#include "app/program.h"
#include "base/guard.h"

int main(int argc, char** argv) {
  try {
    return qv::app::RunProgram(argc, argv);
  } catch (...) {
    qv::app::FatalPanic(qv::CurrentExceptionText());
  }
}
