/*
 * Adapts platform::WebApp to the AppHandle interface, so callers need not know the window's type.
 * Calls pass straight through, except that the flush result is translated from FlushEnd to
 * PageFlush. An emitter wraps a handle as a plain function for code that just sends events.
 */
#include "app/window/app_handle.h"

#include "platform/web_app.h"

namespace orvek {
namespace {

class WebAppHandle final : public AppHandle {
 public:
  explicit WebAppHandle(platform::WebApp& app) : app_(app) {}
  Status<std::string> emit(std::string_view name, std::string_view payload) override {
    return app_.emit(name, payload);
  }
  bool page_live() const override { return app_.page_live(); }
  void flush_page(std::chrono::milliseconds timeout, std::function<void(PageFlush)> done, bool ending) override {
    app_.flush_page(
        timeout,
        [done = std::move(done)](platform::FlushEnd end) {
          // An empty `done` is accepted: the flush still runs and its result is dropped, where a
          // call would throw.
          if (!done) return;
          switch (end) {
            case platform::FlushEnd::Settled:
              done(PageFlush::Saved);
              break;
            case platform::FlushEnd::KeepOpen:
              done(PageFlush::KeepOpen);
              break;
            case platform::FlushEnd::NotAnswered:
              done(PageFlush::NotAnswered);
              break;
          }
        },
        ending);
  }
  void request_exit(int code) override { app_.request_exit(code); }
  void* main_window() const override { return app_.main_window(); }
  bool has_focus() const override { return app_.has_focus(); }
  Status<std::string> allow_asset(const std::filesystem::path& path) override { return app_.allow_asset(path); }

 private:
  platform::WebApp& app_;
};

}  // namespace

std::shared_ptr<AppHandle> web_app_handle(platform::WebApp& app) { return std::make_shared<WebAppHandle>(app); }

EmitEvent event_emitter(std::shared_ptr<AppHandle> app) {
  if (!app) return nullptr;
  // The captured pointer keeps the handle alive as long as the emitter, but not the WebApp, which
  // the handle holds by reference.
  return [app](std::string_view name, std::string_view payload) { (void)app->emit(name, payload); };
}

}  // namespace orvek
