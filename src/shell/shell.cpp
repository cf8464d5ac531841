/*
 * Holds the shared error texts and the AppHandle methods. Each method forwards to ShellServices
 * and fails, or returns false or an empty value, when those services or the needed part are
 * missing. Responder makes sure each command is answered once: the first answer takes the sink,
 * and an unanswered call is rejected when its Responder is overwritten or destroyed.
 */
#include "shell/shell.h"

#include "shell/async_runtime.h"
#include "shell/restart.h"

namespace zarvel::shell {

std::string unknown_command_text(std::string_view command) {
  return "command `" + std::string(command) + "` not found";
}

std::string argument_error_text(std::string_view command, std::string_view key,
                                std::string_view reason) {
  return "invalid argument `" + std::string(key) + "` of command `" + std::string(command) +
         "`: " + std::string(reason);
}

std::string missing_answer_text(std::string_view command) {
  return "command `" + std::string(command) + "` ended without an answer";
}

std::string not_allowed_text(std::string_view operation) {
  return "operation `" + std::string(operation) + "` not allowed";
}

// Both a missing emit and one that returns false read as an application that is no longer running.
Result<void> AppHandle::emit(std::string_view event, const Json& payload) const {
  if (!services_ || !services_->emit) return fail("the application is not running");
  if (!services_->emit(std::string(event), json_text(payload))) {
    return fail("the application is not running");
  }
  return {};
}

std::string AppHandle::package_version() const {
  return services_ ? services_->package_version : std::string();
}

// Running means the backend still points to an application; the GTK backend's tear-down clears
// that pointer.
bool AppHandle::running() const {
  return services_ && services_->backend && services_->backend->get() != nullptr;
}

bool AppHandle::while_running(const std::function<void()>& step) const {
  return services_ && services_->backend && services_->backend->run_while_set(step);
}

// On success restart_process does not return, so any value that comes back is a failure.
Result<void> AppHandle::restart() const {
  if (!running()) return fail("the application is not running");
  return restart_process();
}

Result<void> AppHandle::restart(const std::string& executable) const {
  if (!running()) return fail("the application is not running");
  return restart_process(executable);
}

void AppHandle::close() const {
  if (services_ && services_->close_window) services_->close_window();
}

bool AppHandle::spawn(std::function<void()> task) const {
  return services_ && services_->runtime && services_->runtime->spawn(std::move(task));
}

// A sink still held here belongs to an unanswered call. It is rejected before being replaced so
// that its page promise settles.
Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (sink_) sink_(Answer(fail(missing_answer_text(command_))));
    command_ = std::move(other.command_);
    sink_ = std::move(other.sink_);
    other.sink_ = nullptr;
  }
  return *this;
}

Responder::~Responder() {
  if (sink_) sink_(Answer(fail(missing_answer_text(command_))));
}

void Responder::answer(Answer result) {
  if (!sink_) return;
  // The sink is taken out before it runs, so a second answer or the destructor finds none and does
  // nothing.
  auto sink = std::move(sink_);
  sink_ = nullptr;
  sink(std::move(result));
}

const Json* CommandCall::find_arg(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(std::string(key));
  return it == args_.end() ? nullptr : &*it;
}

void CommandCall::spawn(std::function<void(Responder, AppHandle)> task) {
  // The responder travels inside a shared box: std::function must be copyable.
  auto box = std::make_shared<Responder>(std::move(responder_));
  AppHandle app = app_;
  bool queued = app.spawn([box, app, task = std::move(task)] { task(std::move(*box), app); });
  // If the runtime refuses the task, the box still holds the responder, so the call is rejected
  // here instead.
  if (!queued) box->reject("the application is not running");
}

}  // namespace zarvel::shell
