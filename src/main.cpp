/*
 * Starts the program by handing its arguments to the app's entry point.
 */
#include "app/run_app.h"

int main(int argc, char** argv) { return varnetta::app::app_entry(argc, argv); }
