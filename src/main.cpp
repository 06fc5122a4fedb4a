/*
 * Hands the command line to the application and returns its exit status.
 */
#include "app/start.hpp"

int main(int argc, char** argv) { return quill::app::start(argc, argv); }
