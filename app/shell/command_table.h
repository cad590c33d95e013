#pragma once
// The window's commands: the one ordered table of the 39 names with their
// arguments in extraction order and their handlers.

#include <vector>

#include "app/shell/dispatcher.h"

namespace orvek {

// The 39 commands with their handlers.
std::vector<CommandRow> command_table();

// The rows of the result and export commands: the extracted arguments handed
// to result_commands.h and export.h, and their replies.
Outcome open_job_command(Invocation& inv);
Outcome mark_job_opened_command(Invocation& inv);
Outcome save_job_edits_command(Invocation& inv);
Outcome export_captions_command(Invocation& inv);

}  // namespace orvek
