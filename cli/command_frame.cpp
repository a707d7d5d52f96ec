/*
 * Holds the shared output helpers of the commands: the exit-status text, the error line that ends
 * a command by exception, and indented JSON.
 */
#include "cli/command_frame.h"

#include <iostream>

namespace quarvel::cli {

std::string ExitStatusHelp() {
  return "Exit status: 0 success; 1 a job ran but a source failed; 2 bad command line;\n"
         "3 the command could not run (the error line names the path, profile or folder);\n"
         "130 the job was halted by Ctrl-C.";
}

void FailCommand(std::string_view command, std::string_view message, int status) {
  // Pushes out buffered stdout first, so that on a shared terminal the error line follows the
  // output printed before it.
  std::cout.flush();
  std::cerr << "quarvel " << command << ": " << message << std::endl;
  throw CLI::RuntimeError(status);
}

void PrintJson(const nlohmann::json& value) { std::cout << value.dump(2) << std::endl; }

}  // namespace quarvel::cli
