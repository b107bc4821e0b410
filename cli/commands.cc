// The table of commands. A new command: its file cli/cmd_NAME.cc defining
// `Command NameCommand()`, a declaration below and a line in the table.
#include "cli/command.h"

namespace ctrimg::cli {

Command PullCommand();
Command ImagesCommand();
Command PinCommand();
Command UnpinCommand();
Command RmCommand();
Command TagCommand();
Command InspectCommand();
Command ImportCommand();
Command ExportCommand();
Command DfCommand();
Command PruneCommand();
Command PushCommand();

std::vector<Command> Commands() {
  std::vector<Command> table;
  table.push_back(PullCommand());
  table.push_back(ImagesCommand());
  table.push_back(PinCommand());
  table.push_back(UnpinCommand());
  table.push_back(RmCommand());
  table.push_back(TagCommand());
  table.push_back(InspectCommand());
  table.push_back(ImportCommand());
  table.push_back(ExportCommand());
  table.push_back(DfCommand());
  table.push_back(PruneCommand());
  table.push_back(PushCommand());
  return table;
}

}  // namespace ctrimg::cli
