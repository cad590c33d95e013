#pragma once
// The dispatcher's rows of the result and export commands: the extracted
// arguments handed to result_commands.h and export.h, and their replies.

#include "app/lib/dispatcher.h"

namespace orvek {

Outcome open_job_command(Invocation& inv);
Outcome mark_job_opened_command(Invocation& inv);
Outcome save_job_edits_command(Invocation& inv);
Outcome export_captions_command(Invocation& inv);

}  // namespace orvek
