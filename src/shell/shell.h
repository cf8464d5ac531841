// The desktop web-view shell, as the back end sees it: an application builder
// (plugins, one managed state, a start-up hook, a command handler) that builds
// the application and runs its event loop on the main thread; command calls
// from the page, run one at a time on the shell's command thread; an
// asynchronous runtime for commands that answer later; and an application
// handle that any thread may use.
//
// This header is the whole contract between the program and a shell backend.
// It names no toolkit: the backend (shell/gtk on Linux) defines
// Builder::build_and_run and lends each call and handle its services through
// ShellServices. Everything here is plain C++ and lives in the core library.
#pragma once

#include <any>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace zarvel {
struct AppContext;
}

namespace zarvel::shell {

class AsyncRuntime;

// ---- Texts of the shell's own errors ------------------------------------
std::string unknown_command_text(std::string_view command);
std::string argument_error_text(std::string_view command, std::string_view key,
                                std::string_view reason);
std::string missing_answer_text(std::string_view command);
std::string not_allowed_text(std::string_view operation);

// ---- Services a running backend lends to handles and calls --------------
// The backend's own state while the application runs, for that backend's
// tools and tests. The backend clears it before build_and_run returns, so a
// handle kept longer finds null instead of freed memory. Any thread.
class BackendState {
 public:
  explicit BackendState(void* state) : state_(state) {}
  // Null once the application has ended.
  void* get() const {
    std::lock_guard lock(mutex_);
    return state_;
  }
  // Waits for a step of run_while_set under way.
  void clear() {
    std::lock_guard lock(mutex_);
    state_ = nullptr;
  }
  // Runs `step` unless cleared; clearing waits until it is done. False, and
  // nothing run, once cleared. `step` must not use this object.
  bool run_while_set(const std::function<void()>& step) {
    std::lock_guard lock(mutex_);
    if (!state_) return false;
    step();
    return true;
  }

 private:
  mutable std::mutex mutex_;
  void* state_;
};

// Every member may be called from any thread and after the application has
// ended (it then does nothing and reports failure).
struct ShellServices {
  // Queues a named event (payload as compact JSON text) for the page; keeps
  // the order of each emitting thread. False when it cannot be delivered.
  std::function<bool(std::string name, std::string payload)> emit;
  // Closes the window, which ends the event loop as if the user had.
  std::function<void()> close_window;
  std::string package_version;
  std::shared_ptr<AsyncRuntime> runtime;
  // Shared with the backend, which clears it when the application ends.
  std::shared_ptr<BackendState> backend;
};

// ---- Application handle --------------------------------------------------
// Copyable; usable from any thread, also after the application has ended:
// then emissions, restarts and while_running fail, closing and spawning do
// nothing, and only the version (a fixed value of the build) still answers.
class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<const ShellServices> services)
      : services_(std::move(services)) {}

  // Sends `payload` to every listener of `event` in the page. Marshalled to
  // the main loop; events of one emitting thread arrive in emission order.
  Result<void> emit(std::string_view event, const Json& payload) const;

  // The package version of the configuration (the project's, set in CMake).
  std::string package_version() const;

  // Whether the application still runs (its event loop has not ended).
  bool running() const;

  // Runs `step` only while the application runs, and the application cannot
  // end until `step` is done: for a step that must never happen after the
  // window has closed. False, and nothing run, once it has ended. Keep `step`
  // short; it must not use this handle.
  bool while_running(const std::function<void()>& step) const;

  // Starts the installed application again and ends this process; returns
  // only with a failure: the application has ended (or never ran), or the
  // new process cannot be started (this one then goes on).
  Result<void> restart() const;
  // The same, starting `executable` (the new bundle's, after an update).
  Result<void> restart(const std::string& executable) const;

  // Closes the window; the event loop ends.
  void close() const;

  // Runs `task` on the asynchronous runtime; false when the runtime is gone.
  bool spawn(std::function<void()> task) const;

  const ShellServices* services() const { return services_.get(); }

 private:
  std::shared_ptr<const ShellServices> services_;
};

// ---- Answering a call ----------------------------------------------------
using Answer = Result<Json>;
// Delivers one answer to the page. Provided by the backend; thread-safe.
using AnswerSink = std::function<void(Answer)>;

// Answers one call, once. Move-only; may travel to another thread. One that is
// dropped unanswered rejects the call, so that no page promise waits forever.
class Responder {
 public:
  Responder(std::string command, AnswerSink sink)
      : command_(std::move(command)), sink_(std::move(sink)) {}
  Responder(Responder&& other) noexcept
      : command_(std::move(other.command_)), sink_(std::move(other.sink_)) {
    other.sink_ = nullptr;
  }
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void resolve(Json value) { answer(Answer(std::move(value))); }
  void reject(std::string text) { answer(Answer(fail(std::move(text)))); }
  // Later answers after the first are ignored.
  void answer(Answer result);
  bool answered() const { return !sink_; }
  const std::string& command() const { return command_; }

 private:
  std::string command_;
  AnswerSink sink_;
};

// ---- Decoding arguments --------------------------------------------------
// How an argument value becomes a T, with the strict readers of common/json.h.
// Types of the program provide `ReadError read_json(const Json&, T&)`, found by
// argument-dependent lookup.
template <class T>
struct ArgReader {
  static ReadError read(const Json& value, T& out) { return read_json(value, out); }
};
template <>
struct ArgReader<std::string> {
  static ReadError read(const Json& v, std::string& out) { return read_string(v, out); }
};
template <>
struct ArgReader<bool> {
  static ReadError read(const Json& v, bool& out) { return read_bool(v, out); }
};
template <>
struct ArgReader<std::uint32_t> {
  static ReadError read(const Json& v, std::uint32_t& out) { return read_u32(v, out); }
};
template <>
struct ArgReader<std::uint64_t> {
  static ReadError read(const Json& v, std::uint64_t& out) { return read_u64(v, out); }
};
template <>
struct ArgReader<double> {
  static ReadError read(const Json& v, double& out) { return read_f64(v, out); }
};
template <>
struct ArgReader<float> {
  static ReadError read(const Json& v, float& out) { return read_f32(v, out); }
};
template <>
struct ArgReader<Json> {
  static ReadError read(const Json& v, Json& out) {
    out = v;
    return std::nullopt;
  }
};

// ---- A command call from the page ----------------------------------------
// Delivered on the shell's command thread (shell/command_queue.h), one at a
// time and in the order the page made them, never on the main thread: the
// window goes on painting while a command runs. The handler either answers it
// before returning, hands its responder to a task, or reports it unhandled.
class CommandCall {
 public:
  CommandCall(std::string name, Json args, Responder responder, AppHandle app, std::any state)
      : name_(std::move(name)),
        args_(std::move(args)),
        responder_(std::move(responder)),
        app_(std::move(app)),
        state_(std::move(state)) {}

  const std::string& name() const { return name_; }
  const Json& args() const { return args_; }
  const AppHandle& app() const { return app_; }

  // The managed state, or null when none of type S was registered.
  template <class S>
  std::shared_ptr<S> state() const {
    auto* held = std::any_cast<std::shared_ptr<S>>(&state_);
    return held ? *held : nullptr;
  }

  // The argument `key` decoded into T. A missing key or a value that does not
  // read answers the call with the shell's error text and yields nothing; the
  // handler then returns true without running the body.
  template <class T>
  std::optional<T> arg(std::string_view key) {
    const Json* value = find_arg(key);
    if (value == nullptr) {
      reject(argument_error_text(name_, key, "missing required key `" + std::string(key) + "`"));
      return std::nullopt;
    }
    T out{};
    if (ReadError error = ArgReader<T>::read(*value, out)) {
      reject(argument_error_text(name_, key, *error));
      return std::nullopt;
    }
    return out;
  }

  void resolve(Json value) { responder_.resolve(std::move(value)); }
  void reject(std::string text) { responder_.reject(std::move(text)); }
  void answer(Answer result) { responder_.answer(std::move(result)); }
  bool answered() const { return responder_.answered(); }

  // Takes the responder, to answer later (from any thread); the call itself
  // then answers nothing more.
  Responder take_responder() { return std::move(responder_); }

  // Hands the call to a task of the asynchronous runtime, which answers it
  // through the responder it receives. If the runtime is gone the call is
  // rejected.
  void spawn(std::function<void(Responder, AppHandle)> task);

 private:
  const Json* find_arg(std::string_view key) const;

  std::string name_;
  Json args_;
  Responder responder_;
  AppHandle app_;
  std::any state_;
};

// Returns true when the call was the program's (answered now or later).
using CommandHandler = std::function<bool(CommandCall&)>;
using SetupHook = std::function<Result<void>(const AppHandle&)>;

// Plugins of the shell: each brings its own page operations and settings.
enum class Plugin { dialog, updater };

// ---- Application builder -------------------------------------------------
// Used on the main thread only.
class Builder {
 public:
  Builder& plugin(Plugin plugin) {
    plugins_.push_back(plugin);
    return *this;
  }
  // The one managed state; every command that asks receives a shared reference.
  template <class S>
  Builder& manage(std::shared_ptr<S> state) {
    state_ = std::move(state);
    return *this;
  }
  Builder& setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
  }
  Builder& handler(CommandHandler handler) {
    handler_ = std::move(handler);
    return *this;
  }

  // Builds the application from `context` (window, page files, permission
  // grant) and runs the event loop on this thread until the window closes.
  // Fails with the shell's error text when the window cannot be made (no
  // display) or the start-up hook fails. Defined by the platform backend.
  Result<void> build_and_run(const AppContext& context) &&;

  const std::vector<Plugin>& plugins() const { return plugins_; }
  const std::any& state() const { return state_; }
  const SetupHook& setup_hook() const { return setup_; }
  const CommandHandler& command_handler() const { return handler_; }

 private:
  std::vector<Plugin> plugins_;
  std::any state_;
  SetupHook setup_;
  CommandHandler handler_;
};

}  // namespace zarvel::shell
