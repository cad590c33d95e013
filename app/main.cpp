/*
 * Process entry: hands control to app_main and takes no arguments.
 */
#include "app/shell/start.h"

int main() { orvek::app_main(); }
