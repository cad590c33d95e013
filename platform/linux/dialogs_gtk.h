#pragma once
// The GTK filter of a FileFilter, for the dialogs and their tests.

#include <gtk/gtk.h>

#include "platform/dialogs.h"

namespace orvek::platform {

GtkFileFilter* make_file_filter(const FileFilter& filter);  // floating

}  // namespace orvek::platform
