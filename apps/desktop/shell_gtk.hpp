// The web-view shell over GTK 3 and WebKitGTK: one frameless window showing the embedded
// pages, the bridge that lets them call the App, and the window operations the App asks for.
// GTK lives on the main thread; page calls run on tracked worker threads and answer through
// the main loop.
#pragma once

#include <atomic>
#include <optional>
#include <utility>
#include <string>

#include "apps/desktop/app.hpp"
#include "apps/desktop/shell.hpp"
#include "internal/base/context.hpp"
#include "internal/base/task.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace torvane::desktop {

struct WindowOptions {
  std::string title = "Torvane Network";
  int width = 960;
  int height = 600;
  int minWidth = 860;
  int minHeight = 540;
};

// Shows the start-up failure box (when a display can be opened) and waits for OK.
void showAlertBox(const std::string& title, const std::string& text);

class GtkShell final : public Shell {
 public:
  explicit GtkShell(App& app, WindowOptions opts = {});
  ~GtkShell() override;

  // Builds the hidden window, runs the start-up hook and the loop until Quit; then runs the
  // shutdown hook. Fails when GTK cannot start (no display).
  Status run();

  void show() override;
  void hide() override;
  void setAlwaysOnTop(bool onTop) override;
  void runScript(const std::string& script) override;
  void quit() override;
  Result<std::string> saveFileDialog(const SaveDialogOptions& opts) override;
  Status setClipboardText(const std::string& text) override;

  // Called on the main thread by the page-message signal.
  void handlePageCall(const std::string& message, void* reply, void* jsContext);

 private:
  void buildWindow();
  // Moves the window with the pointer while the first button stays down (the pages' title
  // bar, pressed at a place on the screen); through the window manager where there is one,
  // by the toolkit itself otherwise.
  void beginMove(std::optional<std::pair<int, int>> pressedAt);
  // Answers a page call on the main thread.
  void answer(void* reply, void* jsContext, const std::string& text);
  Result<json::Json> shellCall(const std::string& method, const json::Json& args);

  App& app_;
  WindowOptions opts_;
  GtkWidget* window_ = nullptr;  // main thread only
  WebKitWebView* view_ = nullptr;
  std::pair<Context, CancelFunc> life_ = withCancel(Context::background());
  std::atomic<bool> looping_{false};
  TaskGroup calls_;
};

}  // namespace torvane::desktop
