#pragma once
// The application object: start, forms, the message loop, and the display of errors.
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "platform/component.h"

class TForm;
class QApplication;

class TApplication : public TComponent {
 public:
  // Creates the Qt application. Without DISPLAY and WAYLAND_DISPLAY (and no platform chosen), it
  // runs on Qt's offscreen platform, so the program works headless instead of aborting.
  TApplication(int& argc, char** argv);
  ~TApplication() override;

  // Makes a form: the variable holds it before its constructor runs (the constructor may use
  // it), and is set back to null when the constructor throws. The first form is the main form.
  // Arguments after the reference go to the form's constructor, after its owner.
  template <class T, class... Args>
  void CreateForm(T*& reference, Args&&... args);

  // Shows the main form and serves messages until it is closed or Terminate is called.
  void Run();
  void Terminate();
  bool Terminated() const { return terminated_; }
  // Serves the messages that wait now (and the threads' hand-overs), then returns.
  void ProcessMessages();

  const std::string& Title() const { return title_; }
  void SetTitle(std::string title) { title_ = std::move(title); }
  TForm* MainForm() const { return main_form_; }

  // The standard error display: the message followed by a full stop, as one line on standard
  // error, and in a box captioned with the title unless the platform has no display. While the
  // message loop runs the box is opened and this returns at once, so the threads' hand-overs
  // (the frames) go on; at most one box per text is open. With no loop running (start-up) the
  // box waits for OK, since the program may end right after.
  void ShowException(const std::exception& error);
  void ShowException(const std::exception_ptr& error);
  // For exceptions that leave event handlers: the same display. Call it inside a catch block.
  void HandleException(TObject* sender);

  // True on a platform with no display (offscreen): no box is shown and nothing waits.
  bool Headless() const;

  // Every message the display shows, for whoever wants to know (tests, the program's log).
  std::function<void(const std::string& text)> OnShowMessage;
  int ShownMessageCount() const { return shown_messages_; }

  // A form going away is no longer the main form.
  void FormDestroyed(TForm* form);

 private:
  void FormCreated(TForm* form);
  void ShowMessageBox(const std::string& text);

  std::unique_ptr<QApplication> qt_;
  std::unique_ptr<class SynchronizeWatcher> watcher_;
  std::unique_ptr<class MessageBoxes> boxes_;
  int argc_;
  std::string title_;
  TForm* main_form_ = nullptr;
  bool terminated_ = false;
  int shown_messages_ = 0;
};

extern TApplication* Application;

// Runs a handler and hands whatever it throws to the application's display.
template <class F>
void GuardedCall(TObject* sender, F&& handler) {
  try {
    handler();
  } catch (...) {
    if (Application) Application->HandleException(sender);
  }
}

template <class T, class... Args>
void TApplication::CreateForm(T*& reference, Args&&... args) {
  void* memory = ::operator new(sizeof(T));
  reference = static_cast<T*>(memory);
  T* form;
  try {
    form = new (memory) T(this, std::forward<Args>(args)...);
  } catch (...) {
    reference = nullptr;
    ::operator delete(memory);
    throw;
  }
  FormCreated(form);
}
