// What the device manager and the device loop need of the desktop window:
// its native handle (the driver's system reference) and the page calls they
// make. A run without a window uses HeadlessWebView.
// Thread contract: any thread; Eval hands the script to the window's own
// thread and returns at once.
#pragma once

#include <string>

namespace trel::devices {

class WebView {
 public:
  virtual ~WebView() = default;
  // Null while there is no window.
  virtual void* NativeHandle() const = 0;
  virtual void Eval(const std::string& script) = 0;
};

// No window: a handle that is a non-null token and page calls that do
// nothing.
class HeadlessWebView : public WebView {
 public:
  void* NativeHandle() const override { return const_cast<char*>(&token_); }
  void Eval(const std::string&) override {}

 private:
  char token_ = 0;
};

}  // namespace trel::devices
