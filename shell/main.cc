/*
 * Hands control to CTesselApp::Run, whose result becomes the exit code.
 */
#include "shell/tessel_app.h"

int main(int argc, char **argv) { return CTesselApp::Run(argc, argv); }
