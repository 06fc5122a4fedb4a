#pragma once

namespace quill::platform {

// Windows only: what the program does with one console control event (CTRL_C_EVENT, CTRL_BREAK_EVENT,
// CTRL_CLOSE_EVENT, ...), as the console's handler thread calls it. True when the event was taken (an interrupt
// while an InterruptWatch lives); false lets the system's default handler end the process.
bool handleConsoleControl(unsigned long event);

}  // namespace quill::platform
