/*
 * Binds the command-line flags to an options object and narrows the connection count.
 */
#include "app/options.hpp"

#include <algorithm>

namespace quill::app {

// Clamping in 64 bits before the cast matters for huge values: 4294967297 gives 4, not 1.
int Options::connectionCount() const { return static_cast<int>(std::clamp<std::int64_t>(connections, 1, 4)); }

void defineFlags(FlagSet& flags, Options& options) {
  flags.defineString("key", &options.keyPath, "",
                     "the key file to use (default: one per domain in this computer's settings folder)");
  flags.defineBool("quiet", &options.quiet, false, "don't print each visit");
  flags.defineInt("connections", &options.connections, 2,
                  "connections to keep open to each gateway of the Quillmere web (1 to 4)");
}

}  // namespace quill::app
