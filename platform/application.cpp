#include "platform/application.h"

#include <unistd.h>
#include <QApplication>
#include <QFont>
#include <QMessageBox>
#include <QPointer>
#include <QSocketNotifier>
#include <QThread>

#include <cstdlib>
#include <map>

#include "platform/controls.h"
#include "platform/exception.h"
#include "platform/log.h"
#include "platform/thread.h"

TApplication* Application = nullptr;

// Serves the threads' hand-overs from the event loop whenever one waits.
class SynchronizeWatcher {
 public:
  SynchronizeWatcher() : notifier_(TThread::SynchronizeEventFd(), QSocketNotifier::Read) {
    QObject::connect(&notifier_, &QSocketNotifier::activated, [] { TThread::CheckSynchronize(0); });
  }

 private:
  QSocketNotifier notifier_;
};

// The message boxes open now, by text. A message repeated while its box is open (a failure on
// every frame or every click) adds nothing to read, and boxes must not pile up.
class MessageBoxes {
 public:
  MessageBoxes() = default;
  MessageBoxes(const MessageBoxes&) = delete;
  MessageBoxes& operator=(const MessageBoxes&) = delete;
  // Boxes without a parent are still open when the application goes; those of a form went with
  // it (QPointer knows).
  ~MessageBoxes() {
    for (auto& entry : open_) delete entry.second.data();
  }

  bool IsOpen(const std::string& text) const {
    const auto it = open_.find(text);
    return it != open_.end() && it->second && it->second->isVisible();
  }
  void Add(const std::string& text, QMessageBox* box) {
    std::erase_if(open_, [](const auto& entry) { return entry.second.isNull(); });
    open_[text] = box;
  }

 private:
  std::map<std::string, QPointer<QMessageBox>> open_;
};

namespace {

bool NoDisplay() {
  auto unset = [](const char* name) {
    const char* value = std::getenv(name);
    return !value || !*value;
  };
  return unset("DISPLAY") && unset("WAYLAND_DISPLAY") && unset("QT_QPA_PLATFORM");
}

// Fonts the window asks for, and what stands in for them on a Linux desktop: metric-compatible
// faces first, then look-alikes of the same kind.
void SubstituteFonts() {
  QFont::insertSubstitutions("MS Sans Serif", {"Liberation Sans", "DejaVu Sans", "Sans Serif"});
  QFont::insertSubstitutions("Arial", {"Liberation Sans", "DejaVu Sans", "Sans Serif"});
  QFont::insertSubstitutions("Arial Black", {"Liberation Sans", "DejaVu Sans", "Sans Serif"});
  QFont::insertSubstitutions("Arial Rounded MT Bold",
                             {"Liberation Sans", "DejaVu Sans", "Sans Serif"});
}

// Qt's own warnings, under the journal, as lines with their priority like every other message.
void QtMessageToJournal(QtMsgType type, const QMessageLogContext&, const QString& message) {
  const LogPriority priority = type == QtCriticalMsg || type == QtFatalMsg ? LogPriority::Error
                               : type == QtWarningMsg                      ? LogPriority::Warning
                                                                           : LogPriority::Info;
  LogMessage(priority, message.toStdString());
  if (type == QtFatalMsg) std::abort();
}

std::string OneLine(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

}  // namespace

TApplication::TApplication(int& argc, char** argv) : TComponent(nullptr), argc_(argc) {
  if (NoDisplay()) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  if (IsJournalStream(STDERR_FILENO)) qInstallMessageHandler(QtMessageToJournal);
  qt_ = std::make_unique<QApplication>(argc_, argv);
  TThread::SetMainThread();
  SubstituteFonts();
  title_ = QCoreApplication::applicationName().toStdString();
  watcher_ = std::make_unique<SynchronizeWatcher>();
  boxes_ = std::make_unique<MessageBoxes>();
  Application = this;
  TThread::SetExceptionReporter([](std::exception_ptr error) {
    if (Application) Application->ShowException(error);
  });
}

TApplication::~TApplication() {
  DestroyComponents();
  // Threads still waiting for the main thread are let go; none may outlive the event loop.
  TThread::ReleaseAndWaitForAll(5000);
  TThread::SetExceptionReporter(nullptr);
  TThread::CheckSynchronize(0);  // queued reports go nowhere now; drop them with their captures
  boxes_.reset();
  watcher_.reset();
  Application = nullptr;
  qt_.reset();
}

void TApplication::FormCreated(TForm* form) {
  form->DoCreate();
  if (!main_form_) main_form_ = form;
}

void TApplication::FormDestroyed(TForm* form) {
  if (main_form_ == form) main_form_ = nullptr;
}

void TApplication::Run() {
  if (terminated_) return;
  if (main_form_) main_form_->Show();
  QApplication::exec();
  terminated_ = true;
}

void TApplication::Terminate() {
  terminated_ = true;
  QCoreApplication::quit();
}

void TApplication::ProcessMessages() {
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  TThread::CheckSynchronize(0);
}

bool TApplication::Headless() const {
  const QString platform = QGuiApplication::platformName();
  return platform == "offscreen" || platform == "minimal";
}

void TApplication::ShowException(const std::exception& error) {
  // The display adds its own full stop, also after a message that ends in one.
  const std::string text = OneLine(error.what()) + ".";
  ++shown_messages_;
  LogMessage(LogPriority::Error, text);
  if (OnShowMessage) OnShowMessage(text);
  // Under systemd the journal is where it is read; a box there would wait for nobody.
  if (Headless() || IsJournalStream(STDERR_FILENO)) return;
  ShowMessageBox(text);
}

void TApplication::ShowMessageBox(const std::string& text) {
  if (boxes_->IsOpen(text)) return;
  QWidget* parent = main_form_ ? main_form_->Widget() : nullptr;
  auto* box = new QMessageBox(QMessageBox::Critical, QString::fromStdString(title_),
                              QString::fromStdString(text), QMessageBox::Ok, parent);
  box->setAttribute(Qt::WA_DeleteOnClose);
  boxes_->Add(text, box);
  // Not a modal loop of its own: this often runs inside a hand-over (a frame, a read error), and
  // the thread that handed it over, and every other, would wait until OK. Opened, the box blocks
  // only input to the window, and the handler that raised finishes before the next frame.
  if (QThread::currentThread()->loopLevel() > 0) {
    box->open();
    return;
  }
  // No loop runs yet (a start-up failure, and the program ends next): wait, or it is never seen.
  box->exec();
}

void TApplication::ShowException(const std::exception_ptr& error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    ShowException(e);
  } catch (...) {
    ShowException(Exception("Unknown exception"));
  }
}

void TApplication::HandleException(TObject*) {
  ShowException(std::current_exception());
}
