#pragma once
// The part of the shared settings the frame streamer reads on every frame and the few
// values it writes back (it halves `colors` when it adapts and clears `reset`). The
// settings dialog writes the same values on the GUI thread while the streamer runs, so
// every accessor reads or writes one whole value atomically.
//
// An interface so that the streamer does not depend on how the settings model stores
// its fields: SharedSettingsView reads and writes the program's shared Settings,
// SettingsValues is a plain in-memory version for tools and tests.
#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "settings/settings.h"
#include "sharing/frame_preparation.h"

namespace kv::sharing {

class StreamerSettings {
 public:
  virtual ~StreamerSettings() = default;
  virtual std::optional<int> colors() const = 0;
  virtual void set_colors(std::optional<int> colors) = 0;
  virtual std::optional<std::string> color_mode() const = 0;
  virtual std::optional<std::string> format() const = 0;
  virtual std::optional<bool> safe_mode() const = 0;
  virtual std::optional<bool> auto_adapt() const = 0;
  virtual std::optional<std::string> backend_capture() const = 0;
  virtual bool reset() const = 0;
  virtual void clear_reset() = 0;
  virtual bool editing() const = 0;

  FrameSettings frame_settings() const { return FrameSettings{colors(), color_mode(), format()}; }
};

// The program's shared settings model; the instance must outlive the view.
class SharedSettingsView final : public StreamerSettings {
 public:
  explicit SharedSettingsView(kv::Settings& settings) : s_(settings) {}
  std::optional<int> colors() const override { return s_.colors.get(); }
  void set_colors(std::optional<int> colors) override { s_.colors.set(colors); }
  std::optional<std::string> color_mode() const override { return s_.color_mode.get(); }
  std::optional<std::string> format() const override { return s_.format.get(); }
  std::optional<bool> safe_mode() const override { return s_.safe_mode.get(); }
  std::optional<bool> auto_adapt() const override { return s_.auto_adapt.get(); }
  std::optional<std::string> backend_capture() const override { return s_.backend_capture.get(); }
  bool reset() const override { return s_.reset; }
  void clear_reset() override { s_.reset = false; }
  bool editing() const override { return s_.editing; }

 private:
  kv::Settings& s_;
};

// Every value behind one small lock, flags as atomics; any thread may call anything.
class SettingsValues final : public StreamerSettings {
 public:
  std::optional<int> colors() const override { return get(colors_); }
  void set_colors(std::optional<int> colors) override { set(colors_, colors); }
  std::optional<std::string> color_mode() const override { return get(color_mode_); }
  void set_color_mode(std::optional<std::string> v) { set(color_mode_, std::move(v)); }
  std::optional<std::string> format() const override { return get(format_); }
  void set_format(std::optional<std::string> v) { set(format_, std::move(v)); }
  std::optional<bool> safe_mode() const override { return get(safe_mode_); }
  void set_safe_mode(std::optional<bool> v) { set(safe_mode_, v); }
  std::optional<bool> auto_adapt() const override { return get(auto_adapt_); }
  void set_auto_adapt(std::optional<bool> v) { set(auto_adapt_, v); }
  std::optional<std::string> backend_capture() const override { return get(backend_capture_); }
  void set_backend_capture(std::optional<std::string> v) { set(backend_capture_, std::move(v)); }
  bool reset() const override { return reset_; }
  void set_reset() { reset_ = true; }
  void clear_reset() override { reset_ = false; }
  bool editing() const override { return editing_; }
  void set_editing(bool v) { editing_ = v; }

 private:
  template <class T>
  T get(const T& field) const {
    std::lock_guard lock(mutex_);
    return field;
  }
  template <class T>
  void set(T& field, T value) {
    std::lock_guard lock(mutex_);
    field = std::move(value);
  }

  mutable std::mutex mutex_;
  std::optional<int> colors_;
  std::optional<std::string> color_mode_;
  std::optional<std::string> format_;
  std::optional<bool> safe_mode_;
  std::optional<bool> auto_adapt_;
  std::optional<std::string> backend_capture_;
  std::atomic<bool> reset_{false};
  std::atomic<bool> editing_{false};
};

}  // namespace kv::sharing
