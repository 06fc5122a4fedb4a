#include "app/start.hpp"

namespace quill::app {

int start(int, char**) { return 2; }

}  // namespace quill::app
