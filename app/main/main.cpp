/*
 * Process entry: calls app_main at once and reads no arguments.
 */
#include "app/lib/start.h"

int main() { orvek::app_main(); }
