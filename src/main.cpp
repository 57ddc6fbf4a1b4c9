#include "startup.hpp"

int main(int argc, char** argv) { return tarquen::run_command_line(argc, argv); }
