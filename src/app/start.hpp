#pragma once

namespace quill::app {

// The program: parses the command line, prepares the site and the key, then runs until Ctrl+C.
// Returns the exit status.
int start(int argc, char** argv);

}  // namespace quill::app
