#include "service/eventbus/throw_trace.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <typeinfo>

#include <fmt/format.h>

namespace qv::service::eventbus {
namespace {

constexpr int kMaxFrames = 64;

struct ThrowRecord {
  int scopes = 0;
  const void* object = nullptr;  // the thrown object the frames belong to
  int frames = 0;
  void* pcs[kMaxFrames];
};

thread_local ThrowRecord record;

// The thrown object of an exception_ptr (libstdc++ keeps exactly that
// pointer in it).
const void* ThrownObject(const std::exception_ptr& e) {
  static_assert(sizeof(std::exception_ptr) == sizeof(void*));
  const void* object = nullptr;
  std::memcpy(&object, static_cast<const void*>(&e), sizeof object);
  return object;
}

// libbacktrace's state, used only under this lock: its lazy set-up is not
// safe for concurrent callers in every build.
std::mutex symbols_mu;

backtrace_state* Symbols() {
  static backtrace_state* state = backtrace_create_state(nullptr, /*threaded=*/0, nullptr, nullptr);
  return state;
}

std::string Demangled(const char* name) {
  if (name == nullptr) return {};
  int status = 0;
  char* plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = (status == 0 && plain != nullptr) ? plain : name;
  std::free(plain);
  return out;
}

struct FrameText {
  std::string lines;
  int index = 0;
};

void NoError(void*, const char*, int) {}

void AddSymbol(void* data, uintptr_t pc, const char* symbol, uintptr_t, uintptr_t) {
  auto* text = static_cast<FrameText*>(data);
  text->lines += fmt::format("#{} 0x{:x} {}\n", text->index, pc, symbol != nullptr ? Demangled(symbol) : "??");
}

// Function names come from the program's symbol table (static functions
// included), which is quick to read; inlined calls show as their caller.
std::string Symbolise(void* const* pcs, int n) {
  FrameText text;
  std::lock_guard lock(symbols_mu);
  backtrace_state* state = Symbols();
  for (int i = 0; i < n; ++i, ++text.index) {
    // Every frame is a return address, which points after its call; look
    // up the call itself.
    auto pc = reinterpret_cast<uintptr_t>(pcs[i]) - 1;
    if (state == nullptr || backtrace_syminfo(state, pc, AddSymbol, NoError, &text) == 0) {
      text.lines += fmt::format("#{} 0x{:x}\n", text.index, pc);
    }
  }
  return text.lines;
}

using CxaThrow = void (*)(void*, std::type_info*, void (*)(void*));

}  // namespace

ThrowTraceScope::ThrowTraceScope() {
  if (record.scopes++ == 0) record.object = nullptr;
}

ThrowTraceScope::~ThrowTraceScope() { --record.scopes; }

std::string ThrownStack() {
  std::exception_ptr current = std::current_exception();
  if (!current || record.object == nullptr || ThrownObject(current) != record.object) return {};
  // Frame 0 is the recording hook itself.
  return record.frames > 1 ? Symbolise(record.pcs + 1, record.frames - 1) : std::string();
}

std::string CurrentStack() {
  void* pcs[kMaxFrames];
  int n = ::backtrace(pcs, kMaxFrames);
  return n > 1 ? Symbolise(pcs + 1, n - 1) : std::string();
}

}  // namespace qv::service::eventbus

// Every `throw` of the program comes here first. Inside a ThrowTraceScope the
// thrower's frames are recorded; then the C++ runtime's own function runs.
namespace __cxxabiv1 {
extern "C" void __cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  using namespace qv::service::eventbus;
  if (record.scopes > 0) {
    record.object = object;
    record.frames = ::backtrace(record.pcs, kMaxFrames);
  }
  static const CxaThrow real = reinterpret_cast<CxaThrow>(::dlsym(RTLD_NEXT, "__cxa_throw"));
  if (real == nullptr) std::abort();
  real(object, type, destroy);
  __builtin_unreachable();
}
}  // namespace __cxxabiv1
