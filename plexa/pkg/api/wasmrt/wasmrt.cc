// The interpreter's headers build only as C++17 (g++ 12 refuses their
// destructor template-ids in later modes): this file is the only one that
// includes them, in a library of its own.
#include "plexa/pkg/api/wasmrt/wasmrt.h"

#include <sys/random.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

#include "wabt/apply-names.h"
#include "wabt/binary-reader-ir.h"
#include "wabt/binary-reader.h"
#include "wabt/binary-writer.h"
#include "wabt/error-formatter.h"
#include "wabt/generate-names.h"
#include "wabt/interp/binary-reader-interp.h"
#include "wabt/interp/interp.h"
#include "wabt/ir.h"
#include "wabt/resolve-names.h"
#include "wabt/stream.h"
#include "wabt/validator.h"

namespace hullbay::plexa::wasmrt {

namespace {

namespace wi = wabt::interp;

// Instantiate compares import module names with this when it screens a module, and HostFor
// compares them again when it links one, so the two agree on what counts as WASI.
constexpr const char* kWasiModule = "wasi_snapshot_preview1";
// Guest work between two looks at the call's control: at every function
// entry and loop head the fuel goes down by one.
constexpr uint32_t kFuel = 20000;

// WASI errno values.
constexpr uint32_t kSuccess = 0;
// The guest reads these numbers by the WASI numbering, which differs from the host's errno: Linux
// has EBADF as 9 and ENOSYS as 38. A host errno must be translated before it is returned to the
// guest.
constexpr uint32_t kEBADF = 8;
constexpr uint32_t kEFAULT = 21;
constexpr uint32_t kEINVAL = 28;
constexpr uint32_t kENOSYS = 52;

// Joins the messages with "; ", so two errors read "first; second". An empty list still gives a
// text, because callers append the result to a prefix such as "invalid module: ".
std::string ErrorsText(const wabt::Errors& errors) {
  std::string text;
  for (const wabt::Error& e : errors) {
    if (!text.empty()) text += "; ";
    text += e.message;
  }
  return text.empty() ? std::string("invalid module") : text;
}

// The WASI functions that wasi-libc imports: name and signature ('i' i32,
// 'I' i64 parameters; every one returns an errno as i32 but proc_exit).
struct WasiFunc {
  // One character per parameter, in order: "iIi" makes HostFor build the parameters i32, i64, i32.
  const char* name;
  const char* params;
};
// This table decides which WASI imports let a module load. A listed function may still answer
// ENOSYS when called; a name missing here fails the load with "unknown import". The signatures
// must match what guests declare, or linking fails.
constexpr WasiFunc kWasiFuncs[] = {
    {"args_get", "ii"},
    {"args_sizes_get", "ii"},
    {"clock_res_get", "ii"},
    {"clock_time_get", "iIi"},
    {"environ_get", "ii"},
    {"environ_sizes_get", "ii"},
    {"fd_advise", "iIIi"},
    {"fd_allocate", "iII"},
    {"fd_close", "i"},
    {"fd_datasync", "i"},
    {"fd_fdstat_get", "ii"},
    {"fd_fdstat_set_flags", "ii"},
    {"fd_fdstat_set_rights", "iII"},
    {"fd_filestat_get", "ii"},
    {"fd_filestat_set_size", "iI"},
    {"fd_filestat_set_times", "iIIi"},
    {"fd_pread", "iiiIi"},
    {"fd_prestat_dir_name", "iii"},
    {"fd_prestat_get", "ii"},
    {"fd_pwrite", "iiiIi"},
    {"fd_read", "iiii"},
    {"fd_readdir", "iiiIi"},
    {"fd_renumber", "ii"},
    {"fd_seek", "iIii"},
    {"fd_sync", "i"},
    {"fd_tell", "ii"},
    {"fd_write", "iiii"},
    {"path_create_directory", "iii"},
    {"path_filestat_get", "iiiii"},
    {"path_filestat_set_times", "iiiiIIi"},
    {"path_link", "iiiiiii"},
    {"path_open", "iiiiiIIii"},
    {"path_readlink", "iiiiii"},
    {"path_remove_directory", "iii"},
    {"path_rename", "iiiiii"},
    {"path_symlink", "iiiii"},
    {"path_unlink_file", "iii"},
    {"poll_oneoff", "iiii"},
    {"proc_exit", "i"},
    {"random_get", "ii"},
    {"sched_yield", ""},
    {"sock_accept", "iii"},
    {"sock_recv", "iiiiii"},
    {"sock_send", "iiiii"},
    {"sock_shutdown", "ii"},
};

// Returns a pointer into the static table, or null for a name that is not listed. Both the
// screening in Instantiate and the linking in HostFor rely on the null.
const WasiFunc* FindWasi(const std::string& name) {
  for (const WasiFunc& f : kWasiFuncs) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

// Prepends the fuel countdown to `exprs`:
//   (if (i32.eqz (global.get $fuel)) (then (global.set $fuel (call $check))))
//   (global.set $fuel (i32.sub (global.get $fuel) (i32.const 1)))
void PrependCountdown(wabt::ExprList& exprs, wabt::Index fuel, wabt::Index check) {
  using namespace wabt;
  // The expressions are in stack order: the If consumes the result of I32Eqz, and GlobalSet the
  // result of the call. The refill comes before the subtraction, so the fuel cannot wrap below 0.
  // With a refill of 20000 the first pass leaves 19999, and check runs on passes 1, 20001, 40001
  // and so on.
  ExprList seq;
  seq.push_back(std::make_unique<GlobalGetExpr>(Var(fuel, Location())));
  seq.push_back(std::make_unique<ConvertExpr>(Opcode::I32Eqz));
  auto refill = std::make_unique<IfExpr>();
  refill->true_.exprs.push_back(std::make_unique<CallExpr>(Var(check, Location())));
  refill->true_.exprs.push_back(std::make_unique<GlobalSetExpr>(Var(fuel, Location())));
  seq.push_back(std::move(refill));
  seq.push_back(std::make_unique<GlobalGetExpr>(Var(fuel, Location())));
  seq.push_back(std::make_unique<ConstExpr>(Const::I32(1)));
  seq.push_back(std::make_unique<BinaryExpr>(Opcode::I32Sub));
  seq.push_back(std::make_unique<GlobalSetExpr>(Var(fuel, Location())));
  // Splicing links the new nodes in front and moves no existing expression, so the list pointers
  // that Instrument has collected stay valid.
  exprs.splice(exprs.begin(), seq);
}

// Adds the import "hullbay"."check" () -> i32 after the last function
// import, a mutable i32 fuel global, and the countdown at every function
// entry and loop head. Names stand in for every index first, so that the
// new function import shifts nothing.
wabt::Result Instrument(wabt::Module& m, wabt::Errors* errors) {
  using namespace wabt;
  // From here references inside the module go by name. ResolveNamesModule at the end turns them
  // back into indices, by then against the shifted function list.
  if (Failed(GenerateNames(&m)) || Failed(ApplyNames(&m))) return Result::Error;

  // A type of its own is appended for check even if the module already has () -> i32. Duplicate
  // types are legal, and appending leaves existing type indices alone.
  auto type_field = std::make_unique<TypeModuleField>();
  auto type = std::make_unique<FuncType>();
  type->sig.result_types.push_back(Type::I32);
  type_field->type = std::move(type);
  Index type_index = static_cast<Index>(m.types.size());
  m.AppendField(std::move(type_field));

  auto import = std::make_unique<FuncImport>();
  import->module_name = "hullbay";
  import->field_name = "check";
  import->func.decl.has_func_type = true;
  import->func.decl.type_var = Var(type_index, Location());
  import->func.decl.sig.result_types.push_back(Type::I32);
  // These raw pointers are taken before the import moves into its field. The field list owns the
  // object; m.imports and m.funcs below hold the same address without owning it.
  Func* check_func = &import->func;
  Import* import_ptr = import.get();
  auto field = std::make_unique<ImportModuleField>(std::move(import));
  // After the last function import among the fields, else first of all.
  auto pos = m.fields.begin();
  // The scan goes through all fields so that pos ends behind the last function import. It stays at
  // the front if there is none.
  for (auto it = m.fields.begin(); it != m.fields.end(); ++it) {
    if (auto* f = dyn_cast<ImportModuleField>(&*it); f && f->import->kind() == ExternalKind::Func) pos = std::next(it);
  }
  m.fields.insert(pos, std::move(field));
  // Imported functions take the lowest indices, so the old import count is the index of check.
  // With 3 function imports check becomes 3, and the first defined function moves from 3 to 4.
  Index check_index = m.num_func_imports;
  size_t import_pos = 0;
  // The position in m.imports is worked out separately because that list can hold imports of other
  // kinds, which take no function index.
  for (size_t i = 0; i < m.imports.size(); ++i) {
    if (m.imports[i]->kind() == ExternalKind::Func) import_pos = i + 1;
  }
  m.imports.insert(m.imports.begin() + static_cast<std::ptrdiff_t>(import_pos), import_ptr);
  // The insertion is in the middle, so the index lists, the import count and the name bindings are
  // all updated by hand. If one were left out, resolving names or writing the binary would use the
  // old numbering.
  m.funcs.insert(m.funcs.begin() + check_index, check_func);
  ++m.num_func_imports;
  m.func_bindings.clear();
  // The bindings are rebuilt because each defined function has moved up by one. The check import
  // has no name and gets no binding; the countdown calls it by index.
  for (Index i = 0; i < m.funcs.size(); ++i) {
    if (!m.funcs[i]->name.empty()) m.func_bindings.emplace(m.funcs[i]->name, Binding(Location(), i));
  }

  auto global_field = std::make_unique<GlobalModuleField>();
  global_field->global.type = Type::I32;
  global_field->global.mutable_ = true;
  // Fuel starts at 0, so the first instrumented function to run calls check at once. The global is
  // not reset between calls: a later call goes on with whatever the previous one left.
  global_field->global.init_expr.push_back(std::make_unique<ConstExpr>(Const::I32(0)));
  Index fuel_index = static_cast<Index>(m.globals.size());
  m.AppendField(std::move(global_field));

  // The walk keeps its own stack: nesting depth comes from the module.
  std::vector<ExprList*> todo;
  // Imported functions have no body to walk, and num_func_imports already counts check here.
  for (Index i = m.num_func_imports; i < m.funcs.size(); ++i) todo.push_back(&m.funcs[i]->exprs);
  std::vector<ExprList*> loops;
  while (!todo.empty()) {
    ExprList* list = todo.back();
    todo.pop_back();
    for (Expr& e : *list) {
      switch (e.type()) {
        case ExprType::Block:
          todo.push_back(&cast<BlockExpr>(&e)->block.exprs);
          break;
        // A branch to a loop goes back to the head of its body, so a countdown there runs on each
        // iteration. A branch to a block leaves it, so blocks are searched for nested loops but
        // get no countdown.
        case ExprType::Loop:
          todo.push_back(&cast<LoopExpr>(&e)->block.exprs);
          loops.push_back(&cast<LoopExpr>(&e)->block.exprs);
          break;
        case ExprType::If:
          todo.push_back(&cast<IfExpr>(&e)->true_.exprs);
          todo.push_back(&cast<IfExpr>(&e)->false_);
          break;
        case ExprType::Try: {
          auto* t = cast<TryExpr>(&e);
          todo.push_back(&t->block.exprs);
          for (Catch& c : t->catches) todo.push_back(&c.exprs);
          break;
        }
        default:
          break;
      }
    }
  }
  // Countdowns go in after the walk, so the walk sees just the module's own expressions. The entry
  // countdown is needed besides the loop one: recursion can run long without any loop.
  for (ExprList* l : loops) PrependCountdown(*l, fuel_index, check_index);
  for (Index i = m.num_func_imports; i < m.funcs.size(); ++i) PrependCountdown(m.funcs[i]->exprs, fuel_index, check_index);
  return ResolveNamesModule(&m, errors);
}

}  // namespace

// Holds the state behind Runtime. The interpreter objects below live in the store, and the host
// functions made by HostFor capture this struct's address, so it must stay in place for as long as
// the store exists.
struct Runtime::Impl {
  Options opts;
  wabt::Features features;
  // The initializer reads features, so features has to be declared above it.
  std::unique_ptr<wi::Store> store = std::make_unique<wi::Store>(features);
  LogFn log;
  bool log_defined = false;

  const CallControl* control = nullptr;  // of the running call
  // A trap carries just a message, so check and proc_exit record the reason for the stop in these
  // flags, and Finish turns them into a status code.
  bool interrupted = false;
  bool exited = false;
  uint32_t exit_code = 0;
  bool closed = false;
  // Guest calls running, host functions calling back in included. The
  // store is released only once none runs: Close meanwhile just marks it.
  int depth = 0;
  bool close_pending = false;

  wi::Module::Ptr module;
  wi::Instance::Ptr instance;
  wi::Memory::Ptr memory;
  std::vector<wi::Func::Ptr> funcs;  // by handle
  // Maps an export's name to its handle, the position in funcs. Exports that are not functions are
  // left out.
  std::map<std::string, int> exports;

  // Set by the Runtime constructor and passed to the log callback, which can use it to call back
  // into the module.
  Runtime* owner = nullptr;

  wi::Trap::Ptr Trap(const std::string& msg) { return wi::Trap::New(*store, msg); }

  // The memory of the calling instance; the start function runs before
  // Instantiate has kept it.
  wi::Memory* CallerMemory(wi::Thread& thread) {
    // The first lookup is cached for later host calls. It takes memory 0 of the calling instance,
    // the same one Instantiate keeps; null means the caller has no memory.
    if (memory) return memory.get();
    wi::Instance* inst = thread.GetCallerInstance();
    if (inst == nullptr || inst->memories().empty()) return nullptr;
    memory = store->UnsafeGet<wi::Memory>(inst->memories()[0]);
    return memory.get();
  }

  // Returns the errno for the guest. For proc_exit it sets *trap and *exit instead, and the return
  // value is not used.
  uint32_t Wasi(const std::string& name, wi::Thread& thread, const wi::Values& p, wi::Trap::Ptr* trap, bool* exit);
  wi::Extern::Ptr HostFor(const wi::ImportType& import, std::string* err);
  // The status of a finished call; the caller closes the instance for
  // kInterrupted and kExit once it holds no reference into the store.
  Status Finish(wabt::Result r, const wi::Trap::Ptr& trap);
  // Runs a function but does not close the runtime. That is left to the callers, Call and
  // Instantiate, since Invoke itself still holds references into the store.
  Status Invoke(int func, const std::vector<uint64_t>& args, std::vector<uint64_t>* results,
                const CallControl& call_control);
};

namespace {

// Compares by subtraction, so no sum of addr and len can wrap. With 65536 bytes, address 65533 and
// length 4 fail because 3 bytes remain; address 65536 with length 0 passes. A null memory fails.
bool InRange(wi::Memory* m, uint64_t addr, uint64_t len) {
  return m != nullptr && addr <= m->ByteSize() && len <= m->ByteSize() - addr;
}
bool Put32(wi::Memory* m, uint64_t addr, uint32_t v) {
  if (!InRange(m, addr, 4)) return false;
  // Guest addresses need not be aligned, hence the byte copy rather than a store through a
  // pointer.
  std::memcpy(m->UnsafeData() + addr, &v, 4);
  return true;
}
bool Put64(wi::Memory* m, uint64_t addr, uint64_t v) {
  if (!InRange(m, addr, 8)) return false;
  std::memcpy(m->UnsafeData() + addr, &v, 8);
  return true;
}

}  // namespace

uint32_t Runtime::Impl::Wasi(const std::string& name, wi::Thread& thread, const wi::Values& p, wi::Trap::Ptr* trap,
                             bool* exit) {
  // Reads parameter i as i32. It must not be used on a parameter marked 'I' in kWasiFuncs.
  auto u32 = [&](size_t i) { return p[i].Get<uint32_t>(); };
  wi::Memory* mem = CallerMemory(thread);
  if (name == "proc_exit") {
    // The guest must not run on after proc_exit, so the call ends as a trap. The flag and code let
    // Finish report it as kExit rather than as a failure.
    exited = true;
    exit_code = u32(0);
    *exit = true;
    *trap = Trap("exit");
    return 0;
  }
  if (name == "args_sizes_get" || name == "environ_sizes_get") {
    // Both count and buffer size are reported as 0, which is why args_get and environ_get below
    // can succeed without writing anything.
    return Put32(mem, u32(0), 0) && Put32(mem, u32(1), 0) ? kSuccess : kEFAULT;
  }
  if (name == "args_get" || name == "environ_get") return kSuccess;
  if (name == "clock_time_get" || name == "clock_res_get") {
    clockid_t id;
    switch (u32(0)) {
      case 0: id = CLOCK_REALTIME; break;
      case 1: id = CLOCK_MONOTONIC; break;
      case 2: id = CLOCK_PROCESS_CPUTIME_ID; break;
      case 3: id = CLOCK_THREAD_CPUTIME_ID; break;
      default: return kEINVAL;
    }
    timespec ts{};
    if ((name == "clock_time_get" ? ::clock_gettime(id, &ts) : ::clock_getres(id, &ts)) != 0) return kEINVAL;
    // For example 2 s and 5 ns give 2000000005.
    uint64_t ns = static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
    // The result address is parameter 2 for clock_time_get, whose parameter 1 is the requested
    // precision and is ignored here. It is parameter 1 for clock_res_get.
    return Put64(mem, u32(name == "clock_time_get" ? 2 : 1), ns) ? kSuccess : kEFAULT;
  }
  if (name == "random_get") {
    uint64_t buf = u32(0), len = u32(1);
    // The whole range is checked before the first byte is written, so a bad range leaves guest
    // memory unchanged.
    if (!InRange(mem, buf, len)) return kEFAULT;
    for (uint64_t done = 0; done < len;) {
      // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
      // continues from done until the buffer is full.
      ssize_t n = ::getrandom(mem->UnsafeData() + buf + done, len - done, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return kENOSYS;
      done += static_cast<uint64_t>(n);
    }
    return kSuccess;
  }
  if (name == "sched_yield") return kSuccess;
  // Descriptors: 0 to 2 only. No preopened directories (fd_prestat_get
  // answers EBADF, which ends libc's search).
  bool takes_fd = name.rfind("fd_", 0) == 0 || name.rfind("sock_", 0) == 0 ||
                  (name.rfind("path_", 0) == 0 && name != "path_symlink");
  // What passes this test has a descriptor as parameter 0, which the next line reads. path_symlink
  // starts with a string address instead, so it is answered here, as is poll_oneoff.
  if (!takes_fd) return kENOSYS;
  uint32_t fd = u32(0);
  if (fd > 2 || name == "fd_prestat_get" || name == "fd_prestat_dir_name") return kEBADF;
  if (name == "fd_read") return Put32(mem, u32(3), 0) ? kSuccess : kEFAULT;  // end of file
  if (name == "fd_write") {
    uint64_t iovs = u32(1), n = u32(2), total = 0;
    // Each entry takes 8 bytes, an address and then a length. The count is held in 64 bits, so n *
    // 8 cannot wrap for a 32-bit n.
    if (!InRange(mem, iovs, n * 8)) return kEFAULT;
    for (uint64_t i = 0; i < n; ++i) {
      uint32_t len;
      // Just the length at offset 4 is read, since the output is dropped. Entries of 5 and 3 bytes
      // report 8 written, so the guest does not retry.
      std::memcpy(&len, mem->UnsafeData() + iovs + i * 8 + 4, 4);
      total += len;
    }
    return Put32(mem, u32(3), static_cast<uint32_t>(total)) ? kSuccess : kEFAULT;
  }
  if (name == "fd_fdstat_get") {
    uint64_t at = u32(1);
    if (!InRange(mem, at, 24)) return kEFAULT;
    // Clearing all 24 bytes sets the flags and the inheriting rights to 0; the file type at 0 and
    // the base rights at 8 are then filled in.
    std::memset(mem->UnsafeData() + at, 0, 24);
    mem->UnsafeData()[at] = 2;  // character device
    uint64_t rights = (1u << 1) | (1u << 6);  // fd_read, fd_write
    std::memcpy(mem->UnsafeData() + at + 8, &rights, 8);
    return kSuccess;
  }
  // No descriptor state is kept, so a closed descriptor goes on answering as before.
  if (name == "fd_close") return kSuccess;
  return kENOSYS;
}

// Makes the host function for one import, or returns null with *err set. The function gets the
// type the host expects; a guest that declares another type is refused when the instance is
// linked.
wi::Extern::Ptr Runtime::Impl::HostFor(const wi::ImportType& import, std::string* err) {
  auto unknown = [&] {
    *err = "unknown import \"" + import.module + "\".\"" + import.name + "\"";
    return wi::Extern::Ptr();
  };
  if (import.type->kind != wi::ExternKind::Func) return unknown();
  using VT = wi::ValueType;
  if (import.module == "env" && import.name == "log" && log_defined) {
    wi::FuncType type({VT::I32, VT::I32}, {VT::I64});
    return wi::HostFunc::New(*store, type,
                             [this](wi::Thread& thread, const wi::Values& p, wi::Values& r, wi::Trap::Ptr* trap) {
                               // Called for its side effect: a start function can log before
                               // Instantiate has kept the memory, and the callback reaches the
                               // message through MemoryData.
                               CallerMemory(thread);
                               uint64_t out = 0;
                               // An error from the callback traps the guest, and its text becomes
                               // the text of the failed call. If a nested call was interrupted,
                               // the flag is still set and Finish reports that instead.
                               Status s = log(*owner, p[0].Get<uint32_t>(), p[1].Get<uint32_t>(), &out);
                               if (!s.ok()) {
                                 *trap = Trap(s.text);
                                 return wabt::Result::Error;
                               }
                               r[0] = wi::Value::Make(out);
                               return wabt::Result::Ok;
                             });
  }
  if (import.module == "hullbay" && import.name == "check") {
    // Only the rewrite adds this import; a module of its own asking for it
    // was refused before.
    wi::FuncType type({}, {VT::I32});
    return wi::HostFunc::New(*store, type, [this](wi::Thread&, const wi::Values&, wi::Values& r, wi::Trap::Ptr* trap) {
      // control belongs to the innermost running call, so a nested call is measured against its
      // own deadline.
      if (control != nullptr) {
        bool cancelled = control->cancelled != nullptr && control->cancelled->load();
        bool late = control->deadline && std::chrono::steady_clock::now() >= *control->deadline;
        if (cancelled || late) {
          interrupted = true;
          *trap = Trap("interrupted");
          return wabt::Result::Error;
        }
      }
      // The guest stores this value as its new fuel, so this is the longest stretch of countdowns
      // before the next look at control.
      r[0] = wi::Value::Make(kFuel);
      return wabt::Result::Ok;
    });
  }
  if (import.module != kWasiModule) return unknown();
  const WasiFunc* f = FindWasi(import.name);
  if (f == nullptr) return unknown();
  wi::ValueTypes params;
  for (const char* c = f->params; *c != 0; ++c) params.push_back(*c == 'I' ? VT::I64 : VT::I32);
  std::string name = f->name;
  bool is_exit = name == "proc_exit";
  // proc_exit has no result, so r must not be written for it.
  wi::FuncType type(params, is_exit ? wi::ValueTypes{} : wi::ValueTypes{VT::I32});
  return wi::HostFunc::New(*store, type,
                           [this, name, is_exit](wi::Thread& thread, const wi::Values& p, wi::Values& r,
                                                 wi::Trap::Ptr* trap) {
                             bool exit = false;
                             uint32_t errno_value = Wasi(name, thread, p, trap, &exit);
                             if (exit) return wabt::Result::Error;
                             if (!is_exit) r[0] = wi::Value::Make(errno_value);
                             return wabt::Result::Ok;
                           });
}

// The flags are tested before the trap text because an interrupt or exit also arrives as a trap.
// Callers lower depth first, so that 0 here means the outermost call has ended.
Status Runtime::Impl::Finish(wabt::Result r, const wi::Trap::Ptr& trap) {
  if (wabt::Succeeded(r)) return Status{};
  Status s;
  if (interrupted) {
    s = Status{Status::kInterrupted, "interrupted", 0};
  } else if (exited) {
    s = Status{Status::kExit, "exit", exit_code};
  } else {
    s = Status::Failed(trap ? trap->message() : std::string("call failed"));
  }
  // A nested call's end stays visible to the call around it.
  if (depth == 0) {
    // Cleared so that the next call does not inherit this one's ending. At depth 1, say for a
    // malloc called from inside the log callback, they stay set for the outer call to report.
    interrupted = false;
    exited = false;
  }
  return s;
}

Runtime::Runtime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->owner = this; }

Runtime::~Runtime() { Close(); }

std::unique_ptr<Runtime> Runtime::New(Options opts) {
  auto impl = std::make_unique<Impl>();
  impl->opts = opts;
  return std::unique_ptr<Runtime>(new Runtime(std::move(impl)));
}

// Has to come before Instantiate, which refuses a module importing "env"."log" while no callback
// is defined.
Status Runtime::DefineLog(LogFn fn) {
  impl_->log = std::move(fn);
  impl_->log_defined = true;
  return Status{};
}

// Parses the module, screens imports and memory, adds countdowns if asked, validates, re-encodes,
// links and then runs the named start functions. The order matters: screening must see the module
// before the countdown import is added, and validation must see the result.
Status Runtime::Instantiate(const uint8_t* data, size_t size, const std::vector<std::string>& start,
                            const CallControl& control) {
  Impl& m = *impl_;
  // A runtime takes one module; a second call after a successful one gets kClosed too.
  if (m.closed || m.instance) return Status{Status::kClosed, "runtime closed", 0};
  wabt::Errors errors;
  wabt::ReadBinaryOptions read_opts(m.features, nullptr, false, true, false);
  wabt::Module ir;
  if (wabt::Failed(wabt::ReadBinaryIr("module", data, size, read_opts, &errors, &ir))) {
    return Status::Failed("invalid module: " + ErrorsText(errors));
  }
  // Runs before Instrument, so a module that itself imports "hullbay"."check" is refused. Just
  // names are compared here; a wrong signature shows up at linking.
  for (const wabt::Import* imp : ir.imports) {
    bool known = imp->kind() == wabt::ExternalKind::Func &&
                 ((imp->module_name == kWasiModule && FindWasi(imp->field_name) != nullptr) ||
                  (imp->module_name == "env" && imp->field_name == "log" && m.log_defined));
    if (!known) return Status::Failed("unknown import \"" + imp->module_name + "\".\"" + imp->field_name + "\"");
  }
  for (wabt::Memory* mem : ir.memories) {
    if (mem->page_limits.is_64) return Status::Failed("64-bit memory is not supported");
    if (mem->page_limits.initial > kMaxMemoryPages) {
      return Status::Failed("memory of " + std::to_string(mem->page_limits.initial) + " pages exceeds the limit of " +
                            std::to_string(kMaxMemoryPages));
    }
    // A missing or larger maximum is lowered to the limit, and a smaller one is kept. The
    // interpreter then enforces it: with a limit of 2048 pages, memory.grow by 1 at 2048 answers
    // -1.
    if (!mem->page_limits.has_max || mem->page_limits.max > kMaxMemoryPages) {
      mem->page_limits.has_max = true;
      mem->page_limits.max = kMaxMemoryPages;
    }
  }
  // The countdowns are what makes guest code look at control; without them a deadline or
  // cancellation does not stop a running loop.
  if (m.opts.interruptible && wabt::Failed(Instrument(ir, &errors))) {
    return Status::Failed("invalid module: " + ErrorsText(errors));
  }
  wabt::ValidateOptions validate_opts(m.features);
  if (wabt::Failed(wabt::ValidateModule(&ir, &errors, validate_opts))) {
    return Status::Failed("invalid module: " + ErrorsText(errors));
  }
  // The interpreter loads from bytes, so the edited module is encoded again. Passing the original
  // data on would lose the memory cap and the countdowns.
  wabt::MemoryStream out;
  wabt::WriteBinaryOptions write_opts(m.features, true, false, false);
  if (wabt::Failed(wabt::WriteBinaryModule(&out, &ir, write_opts))) return Status::Failed("invalid module");
  const std::vector<uint8_t>& bytes = out.output_buffer().data;

  wi::ModuleDesc desc;
  if (wabt::Failed(wi::ReadBinaryInterp("module", bytes.data(), bytes.size(), read_opts, &errors, &desc))) {
    return Status::Failed("invalid module: " + ErrorsText(errors));
  }
  m.module = wi::Module::New(*m.store, std::move(desc));
  wi::RefVec imports;
  // imports holds bare references, which do not keep an object alive in the garbage-collected
  // store. These pointers do so until the instance exists.
  std::vector<wi::Extern::Ptr> keep;
  // Imports are matched by position, so they must be pushed in the module's own order.
  for (const wi::ImportType& it : m.module->import_types()) {
    std::string err;
    wi::Extern::Ptr e = m.HostFor(it, &err);
    if (!e) return Status::Failed(err);
    imports.push_back(e.ref());
    keep.push_back(std::move(e));
  }
  wi::Trap::Ptr trap;
  m.control = &control;
  // The module's start section runs inside Instantiate and can reach host functions. The raised
  // depth makes a Close from there just mark the runtime.
  ++m.depth;
  m.instance = wi::Instance::Instantiate(*m.store, m.module.ref(), imports, &trap);
  --m.depth;
  m.control = nullptr;
  if (!m.instance) {
    Status s = m.Finish(wabt::Result::Error, trap);
    // Linking errors and traps get the prefix; an interrupt or exit keeps its code and text so
    // that the caller can tell it apart.
    if (s.code == Status::kOk || s.code == Status::kFailed) s = Status::Failed("instantiate: " + s.text);
    return s;
  }
  if (m.close_pending) {  // a host function's call back in ended it
    // Both hold references into the store, which Close is about to release.
    trap.reset();
    keep.clear();
    Close();
    return Status{Status::kClosed, "module closed", 0};
  }
  if (!m.instance->memories().empty()) m.memory = m.store->UnsafeGet<wi::Memory>(m.instance->memories()[0]);
  const auto& export_types = m.module->export_types();
  for (size_t i = 0; i < export_types.size(); ++i) {
    // Handles count function exports alone, while i counts all of them. Exports memory, malloc,
    // free give malloc handle 0 and free handle 1.
    if (export_types[i].type->kind != wi::ExternKind::Func) continue;
    m.exports[export_types[i].name] = static_cast<int>(m.funcs.size());
    m.funcs.push_back(m.store->UnsafeGet<wi::Func>(m.instance->exports()[i]));
  }
  for (const std::string& name : start) {
    // Start functions are optional: a name the module does not export is skipped, and the others
    // run in the order given.
    int fn = Lookup(name);
    if (fn < 0) continue;
    std::vector<uint64_t> results;
    // Uses Invoke rather than Call, because Call would close the runtime on any exit, including
    // exit code 0.
    Status s = m.Invoke(fn, {}, &results, control);
    // A start function that exits with 0 has done its work.
    if (s.code == Status::kExit && s.exit_code == 0) continue;
    if (s.code == Status::kInterrupted || s.code == Status::kExit) Close();
    if (!s.ok()) return s;
  }
  return Status{};
}

// Returns -1 for an unknown name, and for every name once Close has emptied the map.
int Runtime::Lookup(const std::string& name) const {
  auto it = impl_->exports.find(name);
  return it == impl_->exports.end() ? -1 : it->second;
}

Status Runtime::Impl::Invoke(int func, const std::vector<uint64_t>& args, std::vector<uint64_t>* results,
                             const CallControl& call_control) {
  // A pending close already refuses new calls, although the outer guest call is still unwinding.
  if (closed || close_pending || !instance) return Status{Status::kClosed, "module closed", 0};
  if (func < 0 || static_cast<size_t>(func) >= funcs.size()) return Status::Failed("no such function");
  wi::Func::Ptr f = funcs[static_cast<size_t>(func)];
  const wi::FuncType& type = f->type();
  if (args.size() != type.params.size()) {
    return Status::Failed("function takes " + std::to_string(type.params.size()) + " arguments, given " +
                          std::to_string(args.size()));
  }
  wi::Values params;
  for (size_t i = 0; i < args.size(); ++i) {
    switch (type.params[i]) {
      // Keeps the low 32 bits: 0x100000005 arrives as 5.
      case wabt::Type::I32: params.push_back(wi::Value::Make(static_cast<uint32_t>(args[i]))); break;
      case wabt::Type::I64: params.push_back(wi::Value::Make(static_cast<uint64_t>(args[i]))); break;
      default: return Status::Failed("unsupported parameter type");
    }
  }
  wi::Values out;
  wi::Trap::Ptr trap;
  // A host function may call back in while a guest call runs. The outer control is put back
  // afterwards, so the outer call's own deadline applies again.
  const CallControl* outer = control;
  control = &call_control;
  ++depth;
  wabt::Result r = f->Call(*store, params, out, &trap);
  --depth;
  control = outer;
  Status s = Finish(r, trap);
  // On failure *results is left as the caller passed it.
  if (!s.ok()) return s;
  results->clear();
  for (size_t i = 0; i < out.size() && i < type.results.size(); ++i) {
    switch (type.results[i]) {
      // An i32 is widened without sign: -1 comes back as 4294967295.
      case wabt::Type::I32: results->push_back(out[i].Get<uint32_t>()); break;
      case wabt::Type::I64: results->push_back(out[i].Get<uint64_t>()); break;
      // Results of other types become 0, so the remaining ones keep their positions.
      default: results->push_back(0); break;
    }
  }
  return s;
}

Status Runtime::Call(int func, const std::vector<uint64_t>& args, std::vector<uint64_t>* results,
                     const CallControl& control) {
  Status s = impl_->Invoke(func, args, results, control);
  // By now Invoke has dropped its function and trap pointers, so the store can go. In a nested
  // call Close just marks the runtime, and the outermost Call sees close_pending here and finishes
  // the job.
  if (s.code == Status::kInterrupted || s.code == Status::kExit || impl_->close_pending) Close();
  return s;
}

// Fetch this again after guest code has run: memory.grow can move the data. Null means no module,
// no memory or a closed runtime.
uint8_t* Runtime::MemoryData() { return impl_->memory ? impl_->memory->UnsafeData() : nullptr; }

uint64_t Runtime::MemorySize() { return impl_->memory ? impl_->memory->ByteSize() : 0; }

// True from the moment a close is requested, even while an outer guest call still holds the store.
bool Runtime::Closed() const { return impl_->closed || impl_->close_pending; }

// May be called repeatedly and from inside a host function.
void Runtime::Close() {
  Impl& m = *impl_;
  if (m.closed) return;
  // Releasing the store now would pull it from under the running interpreter. Call closes for real
  // once the outermost guest call has returned.
  if (m.depth > 0) {
    m.close_pending = true;
    return;
  }
  m.closed = true;
  // References into the store go before the store.
  m.exports.clear();
  m.funcs.clear();
  m.memory.reset();
  m.instance.reset();
  m.module.reset();
  m.store.reset();
}

}  // namespace hullbay::plexa::wasmrt
