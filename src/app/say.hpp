#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quill::app {

// Status lines of the supervisor loop: a line equal to the last one printed is dropped, so that a state that
// lasts is told once, not every 30 seconds.
class Say {
 public:
  using Printer = std::function<void(std::string_view line)>;

  // `print` writes one line and its line break.
  explicit Say(Printer print);

  void operator()(std::string_view text);
  // Empties lastSaid, so that the next line is printed even if it repeats the last one.
  void forget() { lastSaid_.clear(); }

 private:
  Printer print_;
  std::string lastSaid_;
};

}  // namespace quill::app
